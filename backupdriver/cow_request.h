// The origin write path: cow_request replaces the request function of a disk under snapshot.
// For each write it finds, per session covering the disk, the chunks the write is about to
// change that the session has not preserved, has their old contents captured (one device read
// per chunk, shared between the sessions of a partition), waits for captures other requests
// have under way and for snapshot reads of its chunks served from the origin, records the write
// for change tracking and only then hands the bio to the disk's own request function. Reads
// wait only for chunks in flight; everything else passes straight through.
//
// The read/write interlock: a snapshot read of an unpreserved chunk registers in the session's
// write_locks tree (reads); a write that meets the registration counts itself in writes and,
// before its data goes to the disk, waits until the last read raises done.
#pragma once

#include "kernel/bio.h"
#include "kernel/blkdev.h"
#include "kernel/list.h"
#include "kernel/semaphore.h"

struct cow_session;
struct rb_wl;

// A write decides which sessions it takes part in, captures, and reaches the disk later. A
// session listed in between would miss it, so a start lists a session only with
// session_start_sem held for writing, while writes hold it for reading around the moment they
// reach the disk; session_list_gen (under session_list_lock) counts listings (and the unload's
// unlinking of tracking records), and a write that finds it changed since its decision decides
// again. So every write is on the disk before the session is listed, or takes part in it.
extern struct rw_semaphore session_start_sem;
extern unsigned long session_list_gen;

// Process context; may sleep (the session semaphores, real_lock, the chunk copies, the
// interlock). Returns what the disk's own request function returned, or 0 when the bio was
// ended here.
int cow_request(request_queue_t *q, struct bio *bio);
int __cow_request(request_queue_t *q, struct bio *bio);

// The caller holds session_work_lock. Appends the request's entries for cs to
// chunk_list_head and returns how many; 0 when cs is in error, the bio empty or an allocation
// failed (cs is then invalidated, and the entries already made stay on the list). A write to a
// preserved chunk that a snapshot read is reading from the origin gets an entry without an
// in-flight record, which holds the read's interlock node only.
int get_affected_chunks(struct cow_session *cs, struct bio *bio, struct list_head *chunk_list_head);
// 1 when the calling thread is a registered IO thread; the arguments are not consulted.
int is_cow_file_for_any_session(struct list_head *session_list_head, struct bio *bio);

// finish_read: any context. wait_for_read: sleeps until done is raised.
void finish_read(struct rb_wl *rbwl);
void wait_for_read(struct rb_wl *rbwl);
