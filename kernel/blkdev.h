// Request queues and bio submission.
//
// A queue carries its driver's entry points and the limits every bio sent to it obeys.
//  - make_request-based (blk_alloc_queue + blk_queue_make_request): generic_make_request hands
//    each bio to make_request_fn. Such a queue has no queue_lock unless its driver sets one.
//  - request-based (blk_init_queue): bios are gathered into requests (contiguous ones merged)
//    while the queue is plugged; an unplug (generic_unplug_device, enough queued requests, a
//    sync bio, or the unplug timer after unplug_delay ticks) calls request_fn with queue_lock
//    held, and the driver takes requests with elv_next_request/blkdev_dequeue_request.
// generic_make_request moves a partition's bio onto its whole disk (bi_sector += start_sect,
// bi_bdev = the disk's block device) before calling the disk queue's make_request_fn, and calls
// again while that returns non-zero (the function remapped the bio to another device). A bio
// past the end of its device, larger than the queue allows or for a dead queue completes with
// -EIO and a log line, as the kernel does; a bio for a device that is not open is a bug.
// The block layer is brought up by blk_dev_init and torn down by blk_dev_exit.
#pragma once

#include "kernel/bio.h"
#include "kernel/list.h"
#include "kernel/spinlock.h"
#include "kernel/wait.h"

struct request_queue;
typedef struct request_queue request_queue_t;
struct request;

typedef int(make_request_fn)(request_queue_t *q, struct bio *bio);
typedef void(request_fn_proc)(request_queue_t *q);
typedef void(unplug_fn)(request_queue_t *q);

#define MAX_PHYS_SEGMENTS 128
#define MAX_HW_SEGMENTS 128
#define MAX_SECTORS 255
#define MAX_SEGMENT_SIZE 65536
#define BLK_DEFAULT_SEG_BOUNDARY 0xffffffffUL

// Highest page frames of the machine (no high memory: both are the same). A bounce limit at or
// above the highest frame means no page is ever bounced.
extern unsigned long blk_max_low_pfn, blk_max_pfn;
#define BLK_BOUNCE_HIGH ((u64)blk_max_low_pfn << PAGE_SHIFT)
#define BLK_BOUNCE_ANY ((u64)blk_max_pfn << PAGE_SHIFT)

// queue_flags bits
#define QUEUE_FLAG_CLUSTER 0
#define QUEUE_FLAG_STOPPED 2
#define QUEUE_FLAG_DEAD 5     // blk_cleanup_queue ran: every new bio fails
#define QUEUE_FLAG_PLUGGED 7  // requests are held back until the next unplug

struct request {
  struct list_head queuelist;
  unsigned long flags;  // bit 0: write
  sector_t sector;      // next sector to complete
  unsigned long nr_sectors;
  unsigned short nr_phys_segments;
  struct bio *bio, *biotail;  // chained through bi_next
  request_queue_t *q;
  void *special;  // the driver's, while it owns the request
};
#define rq_data_dir(rq) ((rq)->flags & 1)

struct request_queue {
  struct list_head queue_head;  // requests not yet taken by the driver
  request_fn_proc *request_fn;
  ::make_request_fn *make_request_fn;
  ::unplug_fn *unplug_fn;
  void *queuedata;
  unsigned long bounce_pfn;
  int bounce_gfp;
  unsigned long queue_flags;
  spinlock_t __queue_lock;
  spinlock_t *queue_lock;  // the driver's lock, or &__queue_lock, or null (make_request queues)

  unsigned short max_sectors;
  unsigned short max_hw_sectors;
  unsigned short max_phys_segments;
  unsigned short max_hw_segments;
  unsigned short hardsect_size;
  unsigned int max_segment_size;
  unsigned long seg_boundary_mask;
  unsigned int dma_alignment;

  int unplug_thresh;           // queued requests that unplug at once
  unsigned long unplug_delay;  // ticks from plugging to the timer's unplug

  // Stand-in bookkeeping.
  atomic_t refcnt;
  unsigned long unplug_deadline;  // jiffies at which the timer unplugs (while plugged)
  struct list_head plug_list;     // on the unplug timer's list while plugged
  int nr_queued;                  // requests on queue_head
};

// ---- queues ----
request_queue_t *blk_alloc_queue(gfp_t gfp_mask);  // zeroed, no limits yet; null on failure
// Installs mfn and sets the default limits (255 sectors, 128 segments of at most 64 KiB, no
// boundary, 512-byte sectors, bounce at BLK_BOUNCE_HIGH). Leaves unplug_fn alone.
void blk_queue_make_request(request_queue_t *q, make_request_fn *mfn);
// A request-based queue: request_fn runs with *lock held (the queue's own lock when null).
// Null on failure. May sleep.
request_queue_t *blk_init_queue(request_fn_proc *rfn, spinlock_t *lock);
// Marks the queue dead (new bios fail with -EIO), stops its unplug timer and drops the
// creator's reference: the queue is freed unless blk_get_queue references remain. A disk
// holds none. May sleep.
void blk_cleanup_queue(request_queue_t *q);
void blk_get_queue(request_queue_t *q);
void blk_put_queue(request_queue_t *q);

// ---- limits (the kernel's minimums apply: one page per request, one segment) ----
void blk_queue_max_sectors(request_queue_t *q, unsigned short max_sectors);  // and max_hw_sectors
void blk_queue_max_phys_segments(request_queue_t *q, unsigned short max_segments);
void blk_queue_max_hw_segments(request_queue_t *q, unsigned short max_segments);
void blk_queue_max_segment_size(request_queue_t *q, unsigned int max_size);
void blk_queue_segment_boundary(request_queue_t *q, unsigned long mask);
void blk_queue_hardsect_size(request_queue_t *q, unsigned short size);
void blk_queue_bounce_limit(request_queue_t *q, u64 dma_addr);
static inline int queue_hardsect_size(request_queue_t *q) { return q && q->hardsect_size ? q->hardsect_size : 512; }

// ---- submission ----
// May sleep. The bio's completion may run before this returns (inline drivers) or later.
void generic_make_request(struct bio *bio);
void submit_bio(int rw, struct bio *bio);  // sets rw in bi_rw, then generic_make_request

// Synchronous I/O of the stand-in's own (process I/O on block nodes, the file-system
// write-out): bios made for a batch, submitted one by one, then awaited together.
struct bio_batch {
  atomic_t pending;  // bios in flight, plus one until bio_batch_wait
  int error;         // the first error a bio reported
  struct completion done;
};
void bio_batch_init(struct bio_batch *b);
// A bio of the batch for bdev (open) at sector, room for nr_vecs pages; null on failure.
struct bio *bio_batch_alloc(struct bio_batch *b, struct block_device *bdev, sector_t sector, int rw, int nr_vecs,
                            gfp_t gfp_mask);
// Sends bio on its way; one that got no page is put instead. May sleep.
void bio_batch_submit(struct bio_batch *b, struct bio *bio);
// Unplugs the queue of bdev, as a task waiting for its pages does, and waits for every bio
// submitted: 0 or the first error. May sleep.
int bio_batch_wait(struct bio_batch *b, struct block_device *bdev);

// ---- plugging (callers of the __ forms and of blk_plug_device hold queue_lock) ----
static inline int blk_queue_plugged(request_queue_t *q) { return test_bit(QUEUE_FLAG_PLUGGED, &q->queue_flags); }
void blk_plug_device(request_queue_t *q);
int blk_remove_plug(request_queue_t *q);  // 1 when the queue was plugged
void __generic_unplug_device(request_queue_t *q);
// Starts a request-based queue's held requests: request_fn under queue_lock. The queue must
// have a queue_lock (a make_request queue without one is a bug).
void generic_unplug_device(request_queue_t *q);

// ---- requests, for request-based drivers (queue_lock held for the first two) ----
struct request *elv_next_request(request_queue_t *q);  // the oldest queued request, or null
void blkdev_dequeue_request(struct request *rq);       // the driver owns it from now on
// Completes nr_sectors of the request from its front, bio by bio (bio_endio, partially for the
// last one when nr_sectors ends inside it); uptodate 1 is success, 0 -EIO, < 0 that error.
// Returns 1 while sectors remain, 0 when every bio is done. Any context, no lock needed.
int end_that_request_first(struct request *rq, int uptodate, int nr_sectors);
void end_that_request_last(struct request *rq);  // frees a request whose bios are all done

// ---- bring-up ----
// blk_dev_init makes the bio caches and installs the block-device file operations; blk_dev_exit
// stops the unplug timer thread and reports disks, majors or block devices left behind as a
// kernel bug (a bio still allocated shows as a live object of its cache).
void blk_dev_init();
void blk_dev_exit();
