// The IO threads' service of snapshot requests on preserved chunks (anonymous records, one
// unit each). The records a pass takes are served in backing-file order, so that requests of
// many readers, interleaved in the queue, meet the agent's buffer in the order of the file,
// beginning with what the window holds (the lower records go last, as in an elevator's sweep);
// where a read finds its bytes outside the window, the window is filled once for it and for
// every following read the buffer can hold, instead of a whole buffer from the first one.
// Runs in the IO thread that owns ub; the caller holds no lock; may sleep.
#pragma once

#include "kernel/atomic.h"
#include "kernel/list.h"

struct cow_session;
struct user_buffer;
struct file;

// Serves every record of batch (linked by submit_list; left empty) through do_ic_io, taking one
// from *pending for each. Returns how many were served.
long serve_anon_batch(struct cow_session *cs, struct list_head *batch, struct user_buffer *ub, struct file *file,
                      atomic_t *pending);
