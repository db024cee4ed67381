// The snapshot devices' request paths. virt_request is the request function of every clone
// device: it finds the session behind the device, applies the rules of a session that is no
// longer valid (the agent gets EIO; other processes never see an error, their writes go to a
// small cache of the session or are dropped), records writes for change tracking, cuts a
// request at a chunk boundary, decides under session_work_lock what state each touched chunk
// is in, and serves each piece:
//  - a read: from the origin disk (a chunk neither preserved nor in flight, registered in the
//    read/write interlock so that origin writes wait for it), from the pages of a chunk in
//    flight, or from the backing file through an IO thread;
//  - a write: captured with the chunk's old contents and merged (a chunk not preserved),
//    merged into the pages of a chunk in flight, or written into the backing file.
// A write never reaches the origin. Once the session is no longer valid, origin writes are not
// held back for it any more, so the agent's reads fail with EIO on every path: refused before
// preparation, failed by the handlers, and failed at completion when the session ended while
// they were under way.
#pragma once

#include "kernel/bio.h"
#include "kernel/blkdev.h"

struct block_device;
struct chunk_list;
struct cow_session;
struct file_copy;
struct saved_info;

// The parameter block of one handler call, on the dispatcher's stack.
struct handle_io {
  struct cow_session *cs;
  struct chunk_list *cl;      // the prepared piece (one chunk)
  struct block_device *bdev;  // the origin disk to read from (the whole disk)
  make_request_fn *mrf;       // its request function from before the hook
  struct bio *bio;            // the piece of the request in cl
};

// Process context; may sleep. Always 0: the request is completed or handed on.
int virt_request(request_queue_t *q, struct bio *bio);
int __virt_request(request_queue_t *q, struct bio *bio);

// The session's fallback cache, keyed by the exact start sector: 1 when the one-page request
// was served from or into it (the caller completes it with status 0), 0 when it is not for the
// cache. Process context; may sleep (GFP_NOIO).
int cached_io(struct cow_session *cs, struct bio *bio, int rw);
// The caller holds session_work_lock. Records the state of cl->chunk in cl with the references
// and registrations the handlers need; a read's cl->rbwl is a registration made before the
// lock, or null. Always 0; a shortage of memory is only logged.
int prep_chunk_list(struct cow_session *cs, struct chunk_list *cl, int rw);
// Process context; sleep on virt_lock and in the chunk copy. The bytes copied in memory (0
// when the piece was handed on), or -1 when the piece was neither completed nor handed on;
// what the preparation took for it that is not handed on is then still taken.
int handle_virt_read(struct handle_io *hio);
int handle_virt_write(struct handle_io *hio);

// Completions: of a read redirected to the origin (interrupt context), and of a clone-device
// transfer with the backing file (the IO thread's context).
int vrt_bio_endIO(struct bio *bio, unsigned int size, int err);
void virt_fc_end_io(struct file_copy *fc, int err);

void save_info(struct bio *bio, struct saved_info *si);
void restore_info(struct saved_info *si, struct bio *bio);
