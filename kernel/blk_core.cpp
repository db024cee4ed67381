// Request queues, their limits, bio submission, the request-based queue with plugging and the
// unplug timer, and the bring-up of the block layer.
//
// The unplug timer is one kernel thread ("kblockd/0", started with the first request-based
// queue) that sleeps until the earliest deadline of the plugged queues and then runs their
// unplug_fn in process context, as the kernel's timer plus kblockd work does. Its list is
// changed with the queue lock held, so it is guarded by a lock of the stand-in's own (the
// nested form: spin locks of drivers are leaves).
#include "kernel/blkdev.h"

#include <atomic>

#include "kernel/genhd.h"
#include "kernel/printk.h"
#include "kernel/sched.h"

// Carries bios from submission to a driver, either straight to the queue's make_request_fn or, on
// request-based queues, gathered into requests. generic_make_request checks a bio, moves it from
// partition to whole disk and calls make_request_fn; __make_request then merges or queues it and
// plugs the queue. The plug comes off when enough requests wait, on a sync bio, on an explicit
// unplug or when the kblockd thread finds the deadline passed, and request_fn then runs under the
// queue lock. Queue state is guarded by the queue lock and the list of plugged queues by
// timer_lock, which is taken inside it.
unsigned long blk_max_low_pfn = (1UL << (32 - PAGE_SHIFT)) - 1;
unsigned long blk_max_pfn = (1UL << (32 - PAGE_SHIFT)) - 1;

static kmem_cache_t *request_cachep;

// ---- the unplug timer ----

static spinlock_t timer_lock = SPIN_LOCK_UNLOCKED("blk_unplug_timer");
// Queues with a pending deadline, linked through plug_list and guarded by timer_lock. An empty
// plug_list means that the queue is not on the timer.
static LIST_HEAD(plugged_queues);
static struct task_struct *kblockd_task;
static bool kblockd_stop;
// Guarded by timer_lock. del_unplug_timer_sync polls it to learn when the thread has let go of a
// queue.
static request_queue_t *kblockd_running;  // whose unplug_fn the thread is in

static int kblockd_thread(void *arg) {
  daemonize("kblockd/0");
  unsigned long flags = __spin_lock_nested(&timer_lock);
  while (!kblockd_stop) {
    request_queue_t *due = nullptr, *q;
    unsigned long next = 0, now = jiffies;
    list_for_each_entry(q, &plugged_queues, plug_list) {
      // next means something only once due is set, hence the test of due first. The time_ macros
      // keep the order right when jiffies wraps.
      if (!due || time_before(q->unplug_deadline, next)) {
        due = q;
        next = q->unplug_deadline;
      }
    }
    if (due && time_after_eq(now, next)) {
      // Taken off the list before the lock is dropped, so the queue can be plugged again, with a
      // new deadline, while its unplug_fn is still running.
      list_del_init(&due->plug_list);
      kblockd_running = due;
      // unplug_fn takes the queue lock, and blk_plug_device takes timer_lock with the queue lock
      // held. Calling it under timer_lock would reverse that order and could deadlock.
      __spin_unlock_nested(&timer_lock, flags);
      due->unplug_fn(due);
      flags = __spin_lock_nested(&timer_lock);
      kblockd_running = nullptr;
      continue;
    }
    // The state is set before the lock is released, so a wake-up that arrives between the unlock
    // and the sleep makes schedule_timeout return early instead of being lost. With next 103 and
    // now 100, the thread sleeps for at most 3 ticks.
    set_current_state(TASK_INTERRUPTIBLE);
    __spin_unlock_nested(&timer_lock, flags);
    schedule_timeout(due ? (long)(next - now) : MAX_SCHEDULE_TIMEOUT);
    flags = __spin_lock_nested(&timer_lock);
  }
  __spin_unlock_nested(&timer_lock, flags);
  return 0;
}

// Two first request-based queues made at once start one thread: kblockd_start_lock is held
// across the check and the start, which sleeps.
static host_lock kblockd_start_lock;

static void kblockd_start() {
  kblockd_start_lock.lock();
  unsigned long flags = __spin_lock_nested(&timer_lock);
  bool started = kblockd_task != nullptr;
  __spin_unlock_nested(&timer_lock, flags);
  if (!started) {
    int pid = kernel_thread(kblockd_thread, nullptr, 0);
    BUG_ON(pid < 0);
    struct task_struct *t = find_task_by_pid(pid);
    BUG_ON(!t);
    // blk_plug_device reads kblockd_task under timer_lock, so it is published under the same lock.
    // The spin lock is not held across kernel_thread, which may sleep.
    flags = __spin_lock_nested(&timer_lock);
    kblockd_task = t;
    __spin_unlock_nested(&timer_lock, flags);
  }
  kblockd_start_lock.unlock();
}

// The stop flag is set under timer_lock, so the thread either sees it in its loop test or is woken
// from its sleep. Both variables are reset only after the join, which lets a later kblockd_start
// begin afresh.
static void kblockd_exit() {
  unsigned long flags = __spin_lock_nested(&timer_lock);
  struct task_struct *t = kblockd_task;
  kblockd_stop = true;
  __spin_unlock_nested(&timer_lock, flags);
  if (t) {
    wake_up_process(t);
    task_join(t);
  }
  kblockd_task = nullptr;
  kblockd_stop = false;
}

// Takes q off the timer and waits until the thread is out of its unplug_fn.
static void del_unplug_timer_sync(request_queue_t *q) {
  for (;;) {
    unsigned long flags = __spin_lock_nested(&timer_lock);
    // Repeated on each round, because an unplug_fn that is still running may have led to the queue
    // being plugged again.
    if (!list_empty(&q->plug_list)) list_del_init(&q->plug_list);
    bool running = kblockd_running == q;
    __spin_unlock_nested(&timer_lock, flags);
    if (!running) return;
    yield();
  }
}

// ---- queues ----

request_queue_t *blk_alloc_queue(gfp_t gfp_mask) {
  // The zeroed memory matters: flags, limits and function pointers start at 0, and queue_lock
  // stays null unless blk_init_queue or the driver sets it.
  auto *q = (request_queue_t *)kzalloc(sizeof(request_queue_t), gfp_mask);
  if (!q) return nullptr;
  INIT_LIST_HEAD(&q->queue_head);
  INIT_LIST_HEAD(&q->plug_list);
  spin_lock_init(&q->__queue_lock);
  atomic_set(&q->refcnt, 1);
  return q;
}

void blk_get_queue(request_queue_t *q) { atomic_inc(&q->refcnt); }

// The last reference frees the queue. Requests must have been dequeued by then, since they point
// back to it.
void blk_put_queue(request_queue_t *q) {
  int left = atomic_dec_return(&q->refcnt);
  if (left > 0) return;
  if (left < 0) kernel_bug(__FILE__, __LINE__, "blk_put_queue of a freed queue");
  if (!list_empty(&q->queue_head)) kernel_bug(__FILE__, __LINE__, "request queue freed with %d requests queued", q->nr_queued);
  kfree(q);
}

// The order matters. The dead flag turns new bios away first, then the held-back requests go to
// request_fn, then the timer lets go of the queue, and only then is the reference dropped, as
// kblockd could otherwise still use a freed queue.
void blk_cleanup_queue(request_queue_t *q) {
  might_sleep();
  set_bit(QUEUE_FLAG_DEAD, &q->queue_flags);
  // Requests still held back go to the driver now; it owns them until they complete.
  if (q->request_fn && q->queue_lock) generic_unplug_device(q);
  del_unplug_timer_sync(q);
  blk_put_queue(q);
}

// Sets the soft and the hardware limit together and raises anything below one page: with 4096-byte
// pages, 4 sectors are only 2048 bytes, so the limit becomes 8.
void blk_queue_max_sectors(request_queue_t *q, unsigned short max_sectors) {
  if (((unsigned long)max_sectors << 9) < PAGE_SIZE) {
    max_sectors = PAGE_SIZE >> 9;
    printk(KERN_INFO "blk_queue_max_sectors: set to minimum %d\n", max_sectors);
  }
  q->max_sectors = q->max_hw_sectors = max_sectors;
}

void blk_queue_max_phys_segments(request_queue_t *q, unsigned short max_segments) {
  if (!max_segments) {
    max_segments = 1;
    printk(KERN_INFO "blk_queue_max_phys_segments: set to minimum %d\n", max_segments);
  }
  q->max_phys_segments = max_segments;
}

void blk_queue_max_hw_segments(request_queue_t *q, unsigned short max_segments) {
  if (!max_segments) {
    max_segments = 1;
    printk(KERN_INFO "blk_queue_max_hw_segments: set to minimum %d\n", max_segments);
  }
  q->max_hw_segments = max_segments;
}

void blk_queue_max_segment_size(request_queue_t *q, unsigned int max_size) {
  if (max_size < PAGE_SIZE) {
    max_size = PAGE_SIZE;
    printk(KERN_INFO "blk_queue_max_segment_size: set to minimum %d\n", max_size);
  }
  q->max_segment_size = max_size;
}

// A window smaller than a page is widened to a page, so a segment that stays inside its page can't
// cross a boundary.
void blk_queue_segment_boundary(request_queue_t *q, unsigned long mask) {
  if (mask < PAGE_SIZE - 1) {
    mask = PAGE_SIZE - 1;
    printk(KERN_INFO "blk_queue_segment_boundary: set to minimum %lx\n", mask);
  }
  q->seg_boundary_mask = mask;
}

void blk_queue_hardsect_size(request_queue_t *q, unsigned short size) { q->hardsect_size = size; }

// The address is turned into a page frame number. The bounce_gfp mask is set only when that frame
// lies below blk_max_low_pfn.
void blk_queue_bounce_limit(request_queue_t *q, u64 dma_addr) {
  q->bounce_pfn = (unsigned long)(dma_addr >> PAGE_SHIFT);
  q->bounce_gfp = q->bounce_pfn < blk_max_low_pfn ? (int)GFP_NOIO : 0;
}

// Resets every limit to its default, so a driver must call this before it sets limits of its own.
// Calling it later would discard them.
void blk_queue_make_request(request_queue_t *q, make_request_fn *mfn) {
  q->make_request_fn = mfn;
  q->max_phys_segments = MAX_PHYS_SEGMENTS;
  q->max_hw_segments = MAX_HW_SEGMENTS;
  blk_queue_max_sectors(q, MAX_SECTORS);
  blk_queue_max_segment_size(q, MAX_SEGMENT_SIZE);
  blk_queue_segment_boundary(q, BLK_DEFAULT_SEG_BOUNDARY);
  blk_queue_hardsect_size(q, 512);
  q->dma_alignment = 511;
  q->unplug_thresh = 4;
  // Three milliseconds in ticks, but at least one: HZ 1000 gives 3, while HZ 100 gives 300 / 1000
  // = 0 and so 1.
  q->unplug_delay = 3 * HZ / 1000 ? 3 * HZ / 1000 : 1;
  blk_queue_bounce_limit(q, BLK_BOUNCE_HIGH);
}

// ---- submission ----

static void end_io_failed(struct bio *bio) { bio_endio(bio, bio->bi_size, -EIO); }

// A partition's bio continues on its whole disk at the absolute sector.
static void blk_partition_remap(struct bio *bio) {
  struct block_device *bdev = bio->bi_bdev;
  if (bdev == bdev->bd_contains) return;
  // Sector 10 of a partition that starts at sector 63 becomes sector 73 of the whole disk.
  bio->bi_sector += bdev->bd_part->start_sect;
  bio->bi_bdev = bdev->bd_contains;
}

// Each pass checks the bio against the device it then points to. A nonzero return from
// make_request_fn sends it round again, so a driver can redirect a bio by changing its device and
// sector; 0 means that the driver has taken it over. Rejected bios are completed with -EIO here,
// so callers learn of failures only through bi_end_io.
void generic_make_request(struct bio *bio) {
  might_sleep();
  int ret;
  do {
    struct block_device *bdev = bio->bi_bdev;
    char b[BDEVNAME_SIZE];
    if (unlikely(!bdev)) kernel_bug(__FILE__, __LINE__, "generic_make_request: bio has no device");
    if (unlikely(!bdev->bd_disk || !bdev->bd_contains))
      kernel_bug(__FILE__, __LINE__, "generic_make_request: bio for device (%u,%u), which is not open",
                 MAJOR(bdev->bd_dev), MINOR(bdev->bd_dev));
    request_queue_t *q = bdev_get_queue(bdev);
    if (unlikely(!q))
      kernel_bug(__FILE__, __LINE__, "generic_make_request: disk %s has no request queue", bdev->bd_disk->disk_name);

    sector_t maxsector = bdev_nr_sects(bdev);
    sector_t nr_sectors = bio_sectors(bio);
    // Written as a subtraction so that a huge bi_sector can't overflow the sum. On a device of 100
    // sectors, 8 sectors may start at 92 but not at 93. A size of 0 skips the check.
    if (maxsector && (maxsector < nr_sectors || maxsector - nr_sectors < bio->bi_sector)) {
      printk(KERN_INFO "attempt to access beyond end of device\n");
      printk(KERN_INFO "%s: rw=%ld, want=%llu, limit=%llu\n", bdevname(bdev, b), bio->bi_rw,
             (unsigned long long)(bio->bi_sector + nr_sectors), (unsigned long long)maxsector);
      set_bit(BIO_EOF, &bio->bi_flags);
      end_io_failed(bio);
      return;
    }
    if (unlikely(nr_sectors > q->max_hw_sectors)) {
      printk(KERN_ERR "bio too big device %s (%u > %u)\n", bdevname(bdev, b), (unsigned)nr_sectors, q->max_hw_sectors);
      end_io_failed(bio);
      return;
    }
    if (unlikely(test_bit(QUEUE_FLAG_DEAD, &q->queue_flags))) {
      end_io_failed(bio);
      return;
    }
    // Must follow the range check, which needs the partition's own size and relative sector.
    blk_partition_remap(bio);

    // A driver swaps make_request_fn under queue_lock when the queue has one.
    make_request_fn *mfn;
    // Only the pointer is read under the lock. The function runs after the unlock, because
    // __make_request may sleep and takes the same lock itself.
    if (q->queue_lock) {
      unsigned long flags;
      spin_lock_irqsave(q->queue_lock, flags);
      mfn = q->make_request_fn;
      spin_unlock_irqrestore(q->queue_lock, flags);
    } else {
      mfn = q->make_request_fn;
    }
    if (unlikely(!mfn)) kernel_bug(__FILE__, __LINE__, "generic_make_request: queue of %s has no make_request_fn", bdev->bd_disk->disk_name);
    stress_point();
    ret = mfn(q, bio);
  } while (ret);
}

// rw is ORed in, so direction and hint bits already set in bi_rw remain.
void submit_bio(int rw, struct bio *bio) {
  BUG_ON(!bio->bi_size);
  BUG_ON(!bio->bi_io_vec);
  bio->bi_rw |= (unsigned long)rw;
  generic_make_request(bio);
}

static int bio_batch_end_io(struct bio *bio, unsigned int bytes_done, int err) {
  auto *b = (struct bio_batch *)bio->bi_private;
  // An earlier partial completion may have failed while this one reports success. The cleared flag
  // still shows it, so the batch fails with -EIO.
  if (!err && !bio_flagged(bio, BIO_UPTODATE)) err = -EIO;
  if (err) {
    int none = 0;
    std::atomic_ref<int>(b->error).compare_exchange_strong(none, err);
  }
  if (bio->bi_size) return 1;
  // The bio is put before the count drops, so by the time the waiter wakes the batch holds no bio
  // references. After the last drop and complete, b must not be touched, as the waiter may already
  // have discarded it.
  bio_put(bio);
  if (atomic_dec_and_test(&b->pending)) complete(&b->done);
  return 0;
}

// The count starts at 1 for the submitter. Without it, a first bio that completes early would
// bring the count to 0 and signal done while others are still to be submitted.
void bio_batch_init(struct bio_batch *b) {
  atomic_set(&b->pending, 1);
  b->error = 0;
  init_completion(&b->done);
}

struct bio *bio_batch_alloc(struct bio_batch *b, struct block_device *bdev, sector_t sector, int rw, int nr_vecs,
                            gfp_t gfp_mask) {
  struct bio *bio = bio_alloc(gfp_mask, nr_vecs);
  if (!bio) return nullptr;
  bio->bi_bdev = bdev;
  bio->bi_sector = sector;
  bio->bi_rw = (unsigned long)rw;
  bio->bi_end_io = bio_batch_end_io;
  bio->bi_private = b;
  return bio;
}

// Takes over the bio, even an empty one, which is put without being counted. The count rises
// before submission because the bio may complete inside generic_make_request.
void bio_batch_submit(struct bio_batch *b, struct bio *bio) {
  if (!bio->bi_size) {
    bio_put(bio);
    return;
  }
  atomic_inc(&b->pending);
  generic_make_request(bio);
}

// Unplugs the queue first, so that held-back requests start now rather than at the deadline. Then
// it drops the submitter's count: if that was the last, every bio is done and nobody will call
// complete, so waiting would hang. With 3 bios the count is at most 4, and whichever drop reaches
// 0 ends the wait.
int bio_batch_wait(struct bio_batch *b, struct block_device *bdev) {
  request_queue_t *q = bdev_get_queue(bdev);
  if (q->unplug_fn && !test_bit(QUEUE_FLAG_DEAD, &q->queue_flags)) q->unplug_fn(q);
  if (!atomic_dec_and_test(&b->pending)) wait_for_completion(&b->done);
  return std::atomic_ref<int>(b->error).load();
}

// ---- request-based queues ----

static void check_queue_locked(request_queue_t *q, const char *what) {
  // A relaxed load is enough: owner can equal current only if this very thread stored it.
  if (unlikely(!q->queue_lock || q->queue_lock->owner.load(std::memory_order_relaxed) != current))
    kernel_bug(__FILE__, __LINE__, "%s called without the queue lock", what);
}

void blk_plug_device(request_queue_t *q) {
  check_queue_locked(q, "blk_plug_device");
  if (unlikely(!q->request_fn || !q->unplug_fn)) kernel_bug(__FILE__, __LINE__, "blk_plug_device on a queue that cannot be unplugged");
  // A queue that is already plugged returns here, so the deadline counts from the first plug and
  // later bios can't keep pushing it back.
  if (test_bit(QUEUE_FLAG_STOPPED, &q->queue_flags) || test_and_set_bit(QUEUE_FLAG_PLUGGED, &q->queue_flags)) return;
  unsigned long flags = __spin_lock_nested(&timer_lock);
  q->unplug_deadline = jiffies + q->unplug_delay;
  if (list_empty(&q->plug_list)) list_add_tail(&q->plug_list, &plugged_queues);
  struct task_struct *t = kblockd_task;
  __spin_unlock_nested(&timer_lock, flags);
  // kblockd may be asleep until a later deadline, or without one, and has to work out its sleep
  // again.
  if (t) wake_up_process(t);
}

// Returns 1 if the queue was plugged. plug_list may already be empty, since kblockd takes the
// queue off the list before it calls unplug_fn.
int blk_remove_plug(request_queue_t *q) {
  check_queue_locked(q, "blk_remove_plug");
  if (!test_and_clear_bit(QUEUE_FLAG_PLUGGED, &q->queue_flags)) return 0;
  unsigned long flags = __spin_lock_nested(&timer_lock);
  if (!list_empty(&q->plug_list)) list_del_init(&q->plug_list);
  __spin_unlock_nested(&timer_lock, flags);
  return 1;
}

// request_fn runs only if a plug was actually removed, with the queue lock held. A stopped queue
// keeps its plug.
void __generic_unplug_device(request_queue_t *q) {
  if (test_bit(QUEUE_FLAG_STOPPED, &q->queue_flags)) return;
  if (!blk_remove_plug(q)) return;
  q->request_fn(q);
}

void generic_unplug_device(request_queue_t *q) {
  if (unlikely(!q->queue_lock || !q->request_fn))
    kernel_bug(__FILE__, __LINE__, "generic_unplug_device on a queue without %s", q->queue_lock ? "request_fn" : "queue_lock");
  unsigned long flags;
  spin_lock_irqsave(q->queue_lock, flags);
  __generic_unplug_device(q);
  spin_unlock_irqrestore(q->queue_lock, flags);
}

// The bio must have the same direction and start where the request ends: one at sector 100 with 8
// sectors accepts a bio at 108. The merged request must also stay within the queue's sector and
// segment limits.
static bool can_back_merge(request_queue_t *q, struct request *rq, struct bio *bio) {
  return rq_data_dir(rq) == bio_data_dir(bio) && rq->sector + rq->nr_sectors == bio->bi_sector &&
         rq->nr_sectors + bio_sectors(bio) <= q->max_sectors &&
         rq->nr_phys_segments + bio_phys_segments(q, bio) <= q->max_phys_segments;
}

static int __make_request(request_queue_t *q, struct bio *bio) {
  might_sleep();
  // Taken before the lock, as the kernel's request allocation may sleep; given back on a merge.
  auto *rq = (struct request *)kmem_cache_alloc(request_cachep, GFP_NOIO);
  if (!rq) {
    printk(KERN_ERR "__make_request: no request for a bio of %u bytes\n", bio->bi_size);
    end_io_failed(bio);
    return 0;
  }
  unsigned long flags;
  spin_lock_irqsave(q->queue_lock, flags);
  if (!list_empty(&q->queue_head)) {
    // Only the newest request is tried, so the queue is not searched and requests keep their order
    // of arrival.
    struct request *last = list_entry(q->queue_head.prev, struct request, queuelist);
    if (can_back_merge(q, last, bio)) {
      last->biotail->bi_next = bio;
      last->biotail = bio;
      last->nr_sectors += bio_sectors(bio);
      last->nr_phys_segments += bio_phys_segments(q, bio);
      bio->bi_next = nullptr;
      goto queued;
    }
  }
  INIT_LIST_HEAD(&rq->queuelist);
  rq->flags = bio_data_dir(bio);
  rq->sector = bio->bi_sector;
  rq->nr_sectors = bio_sectors(bio);
  rq->nr_phys_segments = (unsigned short)bio_phys_segments(q, bio);
  rq->bio = rq->biotail = bio;
  bio->bi_next = nullptr;
  rq->q = q;
  rq->special = nullptr;
  list_add_tail(&rq->queuelist, &q->queue_head);
  q->nr_queued++;
  // Marks the request as used. On a merge rq is still set, and the spare is freed after the
  // unlock.
  rq = nullptr;
queued:
  // The plug must go on first, as __generic_unplug_device does nothing on an unplugged queue. With
  // the default threshold of 4, the fourth waiting request starts the driver; merged bios don't
  // raise nr_queued.
  if (!blk_queue_plugged(q)) blk_plug_device(q);
  if (bio_sync(bio) || q->nr_queued >= q->unplug_thresh) __generic_unplug_device(q);
  spin_unlock_irqrestore(q->queue_lock, flags);
  if (rq) kmem_cache_free(request_cachep, rq);
  return 0;
}

request_queue_t *blk_init_queue(request_fn_proc *rfn, spinlock_t *lock) {
  might_sleep();
  request_queue_t *q = blk_alloc_queue(GFP_KERNEL);
  if (!q) return nullptr;
  // Started before the queue can be plugged, so that blk_plug_device finds a thread to wake. A
  // null lock makes the queue use its own.
  kblockd_start();
  q->request_fn = rfn;
  q->queue_lock = lock ? lock : &q->__queue_lock;
  q->unplug_fn = generic_unplug_device;
  set_bit(QUEUE_FLAG_CLUSTER, &q->queue_flags);
  blk_queue_make_request(q, __make_request);
  return q;
}

// The request stays at the head until blkdev_dequeue_request, so a second call returns the same
// one. While it is queued __make_request may still merge bios into it, so a driver must dequeue it
// before dropping the lock to work on it.
struct request *elv_next_request(request_queue_t *q) {
  check_queue_locked(q, "elv_next_request");
  if (list_empty(&q->queue_head)) return nullptr;
  return list_entry(q->queue_head.next, struct request, queuelist);
}

void blkdev_dequeue_request(struct request *rq) {
  check_queue_locked(rq->q, "blkdev_dequeue_request");
  list_del_init(&rq->queuelist);
  rq->q->nr_queued--;
}

// Completes nr_sectors from the front of the request and returns 1 while bios remain. uptodate
// above 0 means success, 0 means -EIO and a negative value is the error itself. With two bios of
// 4096 bytes and nr_sectors 12, the first completes in full, the second gets 2048 bytes and the
// result is 1.
int end_that_request_first(struct request *rq, int uptodate, int nr_sectors) {
  int error = uptodate > 0 ? 0 : uptodate < 0 ? uptodate : -EIO;
  unsigned long left = (unsigned long)nr_sectors << 9;
  while (rq->bio) {
    struct bio *bio = rq->bio;
    unsigned int bytes = bio->bi_size <= left ? bio->bi_size : (unsigned int)left;
    if (!bytes && bio->bi_size) break;  // an empty bio completes whenever it is reached
    left -= bytes;
    rq->sector += bytes >> 9;
    rq->nr_sectors -= bytes >> 9;
    if (bytes == bio->bi_size) {
      // The next bio is fetched and the link cleared before bio_endio, because the callback may
      // free this one.
      rq->bio = bio->bi_next;
      bio->bi_next = nullptr;
    }
    bio_endio(bio, bytes, error);  // may free the bio: nothing of it is used after
  }
  return rq->bio != nullptr;
}

// The request must already be dequeued: it is freed here without being unlinked from the queue.
void end_that_request_last(struct request *rq) {
  if (unlikely(rq->bio)) kernel_bug(__FILE__, __LINE__, "end_that_request_last with bios not yet done");
  kmem_cache_free(request_cachep, rq);
}

// ---- bring-up ----

void blk_dev_init() {
  bio_caches_create();
  request_cachep = kmem_cache_create("blkdev_requests", sizeof(struct request), 0, SLAB_HWCACHE_ALIGN, nullptr, nullptr);
  if (!request_cachep) kernel_bug(__FILE__, __LINE__, "cannot create the request cache");
  genhd_reset("blk_dev_init");
  bdev_reset("blk_dev_init");
  blkdev_fops = &def_blk_fops;
}

void blk_dev_exit() {
  // kblockd is stopped first, so no unplug_fn can run while disks and caches go away. The request
  // cache and the bio caches go last, after the device and disk tables have been reset.
  kblockd_exit();
  if (!list_empty(&plugged_queues)) kernel_bug(__FILE__, __LINE__, "plugged request queues left at blk_dev_exit");
  bdev_reset("blk_dev_exit");
  genhd_reset("blk_dev_exit");
  kmem_cache_destroy(request_cachep);
  request_cachep = nullptr;
  bio_caches_destroy();
}
