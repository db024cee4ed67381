// Simulated disks. A memory medium is accessed by one transfer at a time (medium_lock, a host
// lock: transfers run in interrupt context too), which also keeps the counters and the faults;
// an image's data moves outside it. Each completion thread takes everything queued on its ring
// in one hold of the disk lock and completes it in order; with several, a task's bios all go to
// the same one. On an image, a batch's reads between two writes are served in sector order and
// adjacent bios of one direction move with one host call, as a controller's scatter-gather
// list carries a merged request: sixteen readers of one-page bios cost the host a call per run,
// not per page. An image lane's completions run on an interrupt thread of their own, fed in
// order through a second ring: the controller moves the next run's data while the CPU takes the
// interrupt of the last, so end-io work of many small bios does not hold the transfers up.
// A sync read (a task waits on it, as a writer on its chunk's capture) takes a short queue of
// its own, served between batches: it passes the reads queued before it, and the writes but
// those of its zone of the disk.
#include "drivers/disk.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kernel/printk.h"
#include "kernel/sched.h"

struct simdisk_fault {
  sector_t start, nr_sects;  // nr_sects 0: none
};

// A slot of the submission ring. seq == position: free for the bio at that position;
// seq == position + 1: holds it. The thread frees it for the next lap (position + SIMDISK_RING).
// Sixteen readers' 1 MiB requests in one-page pieces fit, so that the thread seldom walks the
// overflow list, a cache miss a bio.
#define SIMDISK_RING 4096
#define SIMDISK_MAX_LANES 8
#define SIMDISK_BATCH 256    // bios sorted and served together
#define SIMDISK_RUN_IOV 256  // pieces of one host call: 1 MiB of pages
#define SIMDISK_DONE_RING SIMDISK_RING  // moved bios waiting for their interrupt
#define SIMDISK_IRQ_BATCH 64    // completions run in one interrupt
#define SIMDISK_SYNC_MAX 64     // sync reads waiting; more take the ring
#define SIMDISK_ZONE_SHIFT 11   // 1 MiB zones, by which writes are counted for the sync reads
#define SIMDISK_ZONES 1024      // counters, a zone's at its number modulo this
#define SIMDISK_SYNC_ZONES 2    // a sync read touching more takes the ring
struct simdisk_slot {
  std::atomic<unsigned long> seq;
  struct bio *bio;
};

// A sync read with the number of writes submitted to its lane before it in each zone it touches.
struct simdisk_sync {
  struct bio *bio;
  unsigned zone, zones;
  unsigned long writes_before[SIMDISK_SYNC_ZONES];
};

// A bio whose transfer is over, with its result, for the lane's interrupt thread.
struct simdisk_done {
  struct bio *bio;
  int err;
};

// A completion thread with the ring its submitters fill. Bios for the thread in submission
// order: a ring of slots, each numbered with the position it may take next (a bounded
// multi-producer queue). A submission costs a compare-and-swap of the tail and a store into its
// slot; the thread reads a whole batch's bios from the slots and fetches them side by side,
// where a chain would be walked one cache miss after another. A submitter that finds the ring
// full pushes onto `overflow`, which the thread takes after it; until the thread has served
// those, later submitters join them there, so that the lane's order is still theirs. Padded to
// cache lines of their own (the record is only 16-byte aligned): the submitters share the tail,
// the thread owns the head. `idle`, which every submission reads, is written only when it changes, so its line
// stays in their caches.
struct simdisk_lane {
  char pad_before_[64];
  std::atomic<unsigned long> ring_tail;
  char pad_tail_[64];
  std::atomic<bool> idle;  // the thread is (about to be) asleep and must be woken
  struct task_struct *irq_task;
  struct simdisk *d;
  char pad_idle_[64];
  struct simdisk_slot ring[SIMDISK_RING];
  std::atomic<struct bio *> overflow;  // newest first
  std::atomic<long> overflow_pending;   // pushed there and not yet served
  unsigned long ring_head;             // the thread's
  // The thread's: the bios it is serving, and the pieces of one run's host call.
  struct bio *batch[SIMDISK_BATCH];
  struct host_iov iov[SIMDISK_RUN_IOV];
  // Writes by zone: counted by their submitters before they take their places, and by the
  // thread as it serves them, in the order of submission, as writes keep it.
  std::atomic<unsigned long> writes_queued[SIMDISK_ZONES];
  unsigned long writes_served[SIMDISK_ZONES];
  // Sync reads waiting, under sync_lock; their number is also read without it. A read goes once
  // the writes served in its zones reach its counts.
  host_lock sync_lock;
  std::atomic<unsigned> sync_count;
  struct simdisk_sync sync[SIMDISK_SYNC_MAX];
  struct bio *sync_batch[SIMDISK_SYNC_MAX];
  // An image's interrupt thread (null elsewhere: completions run on the lane's own thread) and
  // its ring, one producer and one consumer: the lane fills at done_tail, the interrupt thread
  // completes from done_head. done_idle as idle above.
  struct task_struct *end_task;
  char pad_end_[64];
  std::atomic<unsigned long> done_tail;
  char pad_done_tail_[64];
  std::atomic<unsigned long> done_head;
  std::atomic<bool> done_idle;
  char pad_done_head_[64];
  struct simdisk_done done[SIMDISK_DONE_RING];
  char pad_after_[64];
};

struct simdisk {
  struct simdisk_config cfg;
  char name[32];
  char image[256];
  struct gendisk *disk;
  request_queue_t *queue;
  unsigned int major_held;  // the major this disk counts on, 0 before it got one

  host_lock medium_lock;  // the memory medium, the counters and the faults
  unsigned char *mem;     // memory medium, or null
  int fd;                 // image medium, or -1
  struct simdisk_stats stats;
  std::atomic<long> transfers;  // the stat, counted outside medium_lock
  struct simdisk_fault fault[2];  // by direction

  // Completion threads, a task's bios all on one (so they complete in the order it submitted
  // them); the first also serves the request-based variant.
  struct simdisk_lane *lanes;
  int nr_lanes;

  spinlock_t lock;  // below; the queue lock of the request-based variant
  struct list_head hw_requests;  // requests request_fn handed over
  std::atomic<int> queued;       // requests were added since the thread last took them
  std::atomic<bool> held;  // set under lock; the sync reads' queue reads it without
  std::atomic<bool> writes_held;
  bool stop;
  std::atomic<bool> end_stop;  // the lanes have stopped: the interrupt threads drain and leave
  unsigned long latency;

  simdisk_tap_fn tap;
  void *tap_arg;
};

static const struct block_device_operations simdisk_fops = {};

// ---- majors shared by several disks, registered as "simdisk" ----

static host_lock majors_lock;
static int major_users[BLKDEV_MAJOR_MAX];

static int simdisk_major_get(unsigned int major) {
  if (major == 0 || major >= BLKDEV_MAJOR_MAX) return -EINVAL;
  majors_lock.lock();
  int ret = major_users[major] ? 0 : register_blkdev(major, "simdisk");
  if (!ret) major_users[major]++;
  majors_lock.unlock();
  return ret;
}

static void simdisk_major_put(unsigned int major) {
  majors_lock.lock();
  if (!--major_users[major]) unregister_blkdev(major, "simdisk");
  majors_lock.unlock();
}

// ---- the medium ----

// The pieces [iov, iov + count) of an image from pos, in as few host calls as it takes.
static int image_io(struct simdisk *d, int rw, u64 pos, struct host_iov *iov, int count) {
  while (count) {
    long n = rw == WRITE ? host_file_pwritev(d->fd, iov, count, (int64_t)pos) : host_file_preadv(d->fd, iov, count, (int64_t)pos);
    d->transfers.fetch_add(1, std::memory_order_relaxed);
    if (n < 0) return -EIO;
    if (n == 0) {  // past the image's end: reads see zeros
      if (rw == WRITE) return -EIO;
      for (; count; iov++, count--) memset(iov->base, 0, iov->len);
      return 0;
    }
    pos += (u64)n;
    host_iov_advance(&iov, &count, (size_t)n);
  }
  return 0;
}

static int medium_io(struct simdisk *d, int rw, u64 pos, void *buf, size_t len) {
  if (d->mem) {
    if (rw == WRITE)
      memcpy(d->mem + pos, buf, len);
    else
      memcpy(buf, d->mem + pos, len);
    return 0;
  }
  struct host_iov piece = {buf, len};
  return image_io(d, rw, pos, &piece, 1);
}

static bool range_ok(struct simdisk *d, sector_t sector, u64 bytes) {
  sector_t cap = d->cfg.capacity;
  return sector <= cap && bytes <= (cap - sector) << 9;
}

// The checks a controller makes before it moves a bio: within the medium and aligned to its
// sector. A refusal is logged when log is set.
static bool bio_fits(struct simdisk *d, struct bio *bio, bool log) {
  unsigned int bs = d->cfg.hardsect > 512 ? d->cfg.hardsect : 512;
  if (!range_ok(d, bio->bi_sector, bio->bi_size)) {
    if (log)
      printk(KERN_ERR "%s: access beyond end of device: sector %llu + %u bytes, capacity %llu\n", d->name,
             (unsigned long long)bio->bi_sector, bio->bi_size, (unsigned long long)d->cfg.capacity);
    return false;
  }
  // Sector sizes are powers of two but for odd configurations: a mask, not two divisions.
  u64 misaligned = (bs & (bs - 1)) ? (((u64)bio->bi_sector << 9) % bs) | (bio->bi_size % bs)
                                   : (((u64)bio->bi_sector << 9) | bio->bi_size) & (bs - 1);
  if (misaligned && log)
    printk(KERN_ERR "%s: I/O not aligned to the %u-byte sector: sector %llu, %u bytes\n", d->name, bs,
           (unsigned long long)bio->bi_sector, bio->bi_size);
  return !misaligned;
}

// The caller holds medium_lock.
static bool hits_fault(struct simdisk *d, struct bio *bio) {
  const struct simdisk_fault *f = &d->fault[bio_data_dir(bio)];
  return f->nr_sects && bio->bi_sector < f->start + f->nr_sects && f->start < bio->bi_sector + bio_sectors(bio);
}

// The caller holds medium_lock.
static void count_moved(struct simdisk *d, struct bio *bio) {
  if (bio_data_dir(bio) == WRITE) {
    d->stats.writes++;
    d->stats.write_bytes += bio->bi_size;
    d->stats.write_sectors += bio_sectors(bio);
  } else {
    d->stats.reads++;
    d->stats.read_bytes += bio->bi_size;
    d->stats.read_sectors += bio_sectors(bio);
  }
}

// The checks, the injected faults, then the data. medium_lock is taken here; a completion
// thread (in_lane) moves an image's data outside it, so that the threads of a disk transfer side
// by side (the host file keeps each call whole).
static int simdisk_transfer(struct simdisk *d, struct bio *bio, bool in_lane) {
  if (!bio->bi_size) return 0;  // nothing to move: such a bio just completes
  int rw = bio_data_dir(bio);
  if (!bio_fits(d, bio, true)) return -EIO;
  d->medium_lock.lock();
  if (hits_fault(d, bio)) {
    d->medium_lock.unlock();
    printk(KERN_ERR "%s: I/O error, %s at sector %llu\n", d->name, rw == WRITE ? "write" : "read",
           (unsigned long long)bio->bi_sector);
    return -EIO;
  }
  bool parallel = in_lane && d->fd >= 0;
  if (parallel) d->medium_lock.unlock();
  u64 pos = (u64)bio->bi_sector << 9;
  struct bio_vec *bv;
  int i, err = 0;
  bio_for_each_segment(bv, bio, i) {
    char *kaddr = (char *)kmap_atomic(bv->bv_page, KM_BIO_SRC_IRQ) + bv->bv_offset;
    err = medium_io(d, rw, pos, kaddr, bv->bv_len);
    kunmap_atomic(kaddr, KM_BIO_SRC_IRQ);
    if (err) break;
    pos += bv->bv_len;
  }
  if (parallel) d->medium_lock.lock();
  if (!err) count_moved(d, bio);
  d->medium_lock.unlock();
  return err;
}

static void count_error(struct simdisk *d) {
  d->medium_lock.lock();
  d->stats.errors++;
  d->medium_lock.unlock();
}

// The completion of a bio whose data has moved (err 0) or will not (err < 0).
static void simdisk_end_bio(struct simdisk *d, struct bio *bio, int err) {
  if (err) {
    count_error(d);
    bio_endio(bio, bio->bi_size, err);
    return;
  }
  if (d->cfg.complete_in_parts) {
    unsigned int first = bio_segments(bio) > 1 ? bio_iovec(bio)->bv_len : (bio->bi_size / 2) & ~511u;
    if (first && first < bio->bi_size) bio_endio(bio, first, 0);
  }
  bio_endio(bio, bio->bi_size, 0);
}

static void simdisk_complete_bio(struct simdisk *d, struct bio *bio, bool in_lane) {
  simdisk_end_bio(d, bio, simdisk_transfer(d, bio, in_lane));
}

static void simdisk_complete_request(struct simdisk *d, struct request *rq, bool in_lane) {
  while (rq->bio) {
    struct bio *bio = rq->bio;
    int err = simdisk_transfer(d, bio, in_lane);
    if (err) count_error(d);
    end_that_request_first(rq, err ? err : 1, (int)((bio->bi_size + 511) >> 9));
  }
  end_that_request_last(rq);
}

// ---- the submission ring ----

// False when the ring is full. Taking a position acquires the one before it, so that the counts
// of the writes placed before ours come before what we count (writes_queued).
static bool ring_push(struct simdisk_lane *l, struct bio *bio) {
  unsigned long pos = l->ring_tail.load(std::memory_order_relaxed);
  for (;;) {
    struct simdisk_slot *s = &l->ring[pos % SIMDISK_RING];
    long lap = (long)(s->seq.load(std::memory_order_acquire) - pos);
    if (lap < 0) return false;  // the thread has not emptied it since the last lap
    if (lap > 0) {              // another submitter took this position
      pos = l->ring_tail.load(std::memory_order_relaxed);
    } else if (l->ring_tail.compare_exchange_weak(pos, pos + 1, std::memory_order_acq_rel, std::memory_order_relaxed)) {
      s->bio = bio;
      s->seq.store(pos + 1);  // ordered before the look at idle
      return true;
    }
  }
}

// Thread only. Whether the head slot holds a bio; a submitter that took a later position may
// have filled its slot first, and waits its turn.
static bool ring_ready(struct simdisk_lane *l) {
  return l->ring[l->ring_head % SIMDISK_RING].seq.load() == l->ring_head + 1;
}

// Thread only. The filled slots from the head; their bios are fetched meanwhile.
static unsigned ring_filled(struct simdisk_lane *l) {
  unsigned n = 0;
  for (; n < SIMDISK_RING; n++) {
    unsigned long pos = l->ring_head + n;
    struct simdisk_slot *s = &l->ring[pos % SIMDISK_RING];
    if (s->seq.load(std::memory_order_acquire) != pos + 1) break;
    __builtin_prefetch(s->bio, 1);
    __builtin_prefetch((char *)s->bio + 64, 1);
  }
  return n;
}

// Thread only, on a filled head slot: its bio, the slot freed for the next lap.
static struct bio *ring_take(struct simdisk_lane *l) {
  struct simdisk_slot *s = &l->ring[l->ring_head % SIMDISK_RING];
  struct bio *bio = s->bio;
  s->seq.store(l->ring_head + SIMDISK_RING, std::memory_order_release);
  l->ring_head++;
  return bio;
}

// ---- sync reads ----

// The zones a bio touches: the first, and their number (0 for no data).
static unsigned bio_zones(struct bio *bio, unsigned *first) {
  *first = (unsigned)(bio->bi_sector >> SIMDISK_ZONE_SHIFT);
  if (!bio->bi_size) return 0;
  sector_t last = (bio->bi_sector + bio_sectors(bio) - 1) >> SIMDISK_ZONE_SHIFT;
  return (unsigned)min_t(sector_t, last - *first + 1, SIMDISK_ZONES);
}

// Submitter: a write is counted in its zones before it takes its place.
static void count_write_queued(struct simdisk_lane *l, struct bio *bio) {
  unsigned z;
  for (unsigned n = bio_zones(bio, &z); n; n--, z++) l->writes_queued[z % SIMDISK_ZONES].fetch_add(1);
}

// Thread only: writes about to be served, none of whose zones a sync read may pass meanwhile.
static void count_writes_served(struct simdisk_lane *l, struct bio **b, unsigned n) {
  for (unsigned i = 0; i < n; i++) {
    unsigned z;
    for (unsigned k = bio_zones(b[i], &z); k; k--, z++) l->writes_served[z % SIMDISK_ZONES]++;
  }
}

// False when the queue is full or the read too wide. The counts are read under the lock, so
// that each entry's are at least those of the entries before it.
static bool sync_push(struct simdisk_lane *l, struct bio *bio) {
  struct simdisk_sync e = {bio, 0, 0, {}};
  e.zones = bio_zones(bio, &e.zone);
  if (e.zones > SIMDISK_SYNC_ZONES) return false;
  l->sync_lock.lock();
  unsigned count = l->sync_count.load(std::memory_order_relaxed);
  bool room = count < SIMDISK_SYNC_MAX;
  if (room) {
    for (unsigned i = 0; i < e.zones; i++) e.writes_before[i] = l->writes_queued[(e.zone + i) % SIMDISK_ZONES].load();
    l->sync[count] = e;
    l->sync_count.store(count + 1);  // ordered before the look at idle
  }
  l->sync_lock.unlock();
  return room;
}

static bool sync_waiting(struct simdisk_lane *l) { return l->sync_count.load() != 0; }

// A busy disk gets its next piece of work within microseconds: watching for it a little while
// (50 µs) is much cheaper than a sleep and a wake-up each time. Returns once ready() holds or the
// while is over.
template <typename F> static void poll_a_while(F ready) {
  int64_t until = host_now_ns() + 50000;
  for (int i = 1; !ready(); i++) {
    if (i % 64 == 0 && host_now_ns() >= until) return;
    // Spaced out, so that the producers' stores do not fight our reads for the cache line.
    for (int n = 0; n < 8; n++) host_cpu_relax();
  }
}

// A lane's thread (kind "hw" or "irq") is named after the disk, and after its lane when it has
// several.
static void daemonize_lane(struct simdisk_lane *l, const char *kind) {
  struct simdisk *d = l->d;
  if (d->nr_lanes > 1)
    daemonize("%s/%s-%d", kind, d->name, (int)(l - d->lanes));
  else
    daemonize("%s/%s", kind, d->name);
}

// ---- interrupts ----

// Lane thread only, outside interrupt context: bio, moved (err 0) or failed, completes on the
// lane's interrupt thread after every bio handed over before it. A full ring waits for room,
// which the interrupt thread makes without ever waiting on the lane.
static void lane_done(struct simdisk_lane *l, struct bio *bio, int err) {
  if (!l->end_task) {
    irq_enter();
    simdisk_end_bio(l->d, bio, err);
    irq_exit();
    return;
  }
  unsigned long tail = l->done_tail.load(std::memory_order_relaxed);
  for (int i = 1; tail - l->done_head.load(std::memory_order_acquire) == SIMDISK_DONE_RING; i++) {
    if (i % 256) {
      host_cpu_relax();
      continue;
    }
    set_current_state(TASK_UNINTERRUPTIBLE);
    schedule_timeout(1);
  }
  l->done[tail % SIMDISK_DONE_RING] = {bio, err};
  l->done_tail.store(tail + 1);  // ordered before the look at done_idle
  if (l->done_idle.load() && l->done_idle.exchange(false)) wake_up_process(l->end_task);
}

// The interrupt thread's. Sequentially consistent: after it publishes done_idle it must see a
// tail stored before the lane looked at done_idle.
static bool ends_waiting(struct simdisk_lane *l) {
  return l->done_tail.load() != l->done_head.load(std::memory_order_relaxed);
}

static int simdisk_end_thread(void *arg) {
  auto *l = (struct simdisk_lane *)arg;
  struct simdisk *d = l->d;
  daemonize_lane(l, "irq");
  for (;;) {
    poll_a_while([l, d] { return ends_waiting(l) || d->end_stop.load(); });
    while (!ends_waiting(l) && !d->end_stop.load()) {
      set_current_state(TASK_INTERRUPTIBLE);
      l->done_idle.store(true);
      if (ends_waiting(l) || d->end_stop.load()) {
        __set_current_state(TASK_RUNNING);
        break;
      }
      schedule();
    }
    if (l->done_idle.load(std::memory_order_relaxed)) l->done_idle.store(false);
    unsigned long head = l->done_head.load(std::memory_order_relaxed);
    unsigned long tail = l->done_tail.load(std::memory_order_acquire);
    if (head == tail) {
      if (d->end_stop.load()) break;  // the lane has left: nothing more comes
      continue;
    }
    for (; head != tail;) {
      unsigned long end = tail - head > SIMDISK_IRQ_BATCH ? head + SIMDISK_IRQ_BATCH : tail;
      irq_enter();
      for (; head != end; head++) {
        struct simdisk_done *e = &l->done[head % SIMDISK_DONE_RING];
        simdisk_end_bio(d, e->bio, e->err);
      }
      irq_exit();
      l->done_head.store(head, std::memory_order_release);
    }
  }
  return 0;
}

// ---- the completion threads ----

static bool bios_waiting(struct simdisk_lane *l) { return ring_ready(l) || l->overflow.load(); }

// The first lane serves the requests of the request-based variant too.
static bool requests_waiting(struct simdisk_lane *l) { return l == l->d->lanes && !list_empty(&l->d->hw_requests); }

// Caller holds d->lock.
static bool has_work(struct simdisk_lane *l) {
  struct simdisk *d = l->d;
  return d->stop || (!d->held && (bios_waiting(l) || sync_waiting(l) || requests_waiting(l)));
}

// The lane's next bios, or the requests the first lane also serves.
static void poll_for_work(struct simdisk_lane *l) {
  bool first = l == l->d->lanes;
  poll_a_while([l, first] {
    return bios_waiting(l) || sync_waiting(l) || (first && l->d->queued.load(std::memory_order_relaxed));
  });
}

static void complete_in_irq(struct simdisk_lane *l, struct bio *bio) {
  irq_enter();
  int err = simdisk_transfer(l->d, bio, true);
  irq_exit();
  lane_done(l, bio, err);
}

// A write waits while writes are held, and the lane's later bios behind it.
static void wait_while_writes_held(struct simdisk *d) {
  while (d->writes_held.load()) {
    set_current_state(TASK_UNINTERRUPTIBLE);
    schedule_timeout(1);
  }
}

// Whether a bio may join a run: data to move, past the checks, and its pieces fit one call.
static bool runnable(struct simdisk *d, struct bio *bio) {
  return bio->bi_size && bio->bi_vcnt - bio->bi_idx <= SIMDISK_RUN_IOV && bio_fits(d, bio, false);
}

static bool adjacent(struct bio *a, struct bio *b) { return a->bi_sector + bio_sectors(a) == b->bi_sector; }

// Image only: bios [0, n), runnable, adjacent and of one direction, moved with one host call
// and completed in order. A run that meets an injected fault or a host error is served bio by
// bio, so that each gets its own result.
static void serve_run(struct simdisk_lane *l, struct bio **run, unsigned n) {
  struct simdisk *d = l->d;
  irq_enter();
  bool faulty = false;
  d->medium_lock.lock();
  for (unsigned i = 0; i < n && !faulty; i++) faulty = hits_fault(d, run[i]);
  d->medium_lock.unlock();
  int count = 0;
  for (unsigned i = 0; i < n; i++) {
    struct bio_vec *bv;
    int k;
    // The controller addresses the pages themselves, as a scatter-gather list does.
    bio_for_each_segment(bv, run[i], k) l->iov[count++] = {(char *)page_address(bv->bv_page) + bv->bv_offset, bv->bv_len};
  }
  if (!faulty && !image_io(d, bio_data_dir(run[0]), (u64)run[0]->bi_sector << 9, l->iov, count)) {
    d->medium_lock.lock();
    for (unsigned i = 0; i < n; i++) count_moved(d, run[i]);
    d->medium_lock.unlock();
    irq_exit();
    for (unsigned i = 0; i < n; i++) lane_done(l, run[i], 0);
    return;
  }
  irq_exit();
  for (unsigned i = 0; i < n; i++) complete_in_irq(l, run[i]);
}

// Bios [0, n) of one direction, in the order given, in runs where they are adjacent.
static void serve_span(struct simdisk_lane *l, struct bio **b, unsigned n) {
  for (unsigned i = 0; i < n;) {
    unsigned end = i + 1;
    if (!runnable(l->d, b[i])) {  // refused or empty: on its own, which logs the refusal
      complete_in_irq(l, b[i]);
      i = end;
      continue;
    }
    unsigned pieces = b[i]->bi_vcnt - b[i]->bi_idx;
    for (; end < n && adjacent(b[end - 1], b[end]) && runnable(l->d, b[end]); end++) {
      pieces += b[end]->bi_vcnt - b[end]->bi_idx;
      if (pieces > SIMDISK_RUN_IOV) break;
    }
    serve_run(l, b + i, end - i);
    i = end;
  }
}

// Bios [0, n) of the lane's batch, in submission order; on an image, each stretch of reads
// between two writes goes in sector order (no read passes a write, and writes keep their order),
// so that the pieces of many readers meet in runs.
static void serve_batch(struct simdisk_lane *l, struct bio **b, unsigned n) {
  for (unsigned i = 0; i < n;) {
    unsigned long rw = bio_data_dir(b[i]);
    unsigned end = i + 1;
    if (l->d->fd < 0) {  // memory: a copy per piece is what a run would cost too
      if (rw == WRITE) {
        wait_while_writes_held(l->d);
        count_writes_served(l, b + i, 1);
      }
      complete_in_irq(l, b[i]);
      i = end;
      continue;
    }
    while (end < n && bio_data_dir(b[end]) == rw) end++;
    if (rw == WRITE) {
      wait_while_writes_held(l->d);
      count_writes_served(l, b + i, end - i);
    } else {
      std::sort(b + i, b + end, [](struct bio *x, struct bio *y) { return x->bi_sector < y->bi_sector; });
    }
    serve_span(l, b + i, end - i);
    i = end;
  }
}

// Thread only: whether every write submitted before e in its zones has been served.
static bool sync_ready(struct simdisk_lane *l, const struct simdisk_sync *e) {
  for (unsigned i = 0; i < e->zones; i++)
    if ((long)(l->writes_served[(e->zone + i) % SIMDISK_ZONES] - e->writes_before[i]) < 0) return false;
  return true;
}

// Thread only: the sync reads that the writes before them in their zones have gone ahead of.
// A hold set while the thread serves a batch holds them too (but at teardown, stop).
static void serve_sync(struct simdisk_lane *l, bool stop) {
  if (!sync_waiting(l) || (l->d->held.load() && !stop)) return;
  unsigned n = 0, kept = 0;
  l->sync_lock.lock();
  unsigned count = l->sync_count.load(std::memory_order_relaxed);
  for (unsigned i = 0; i < count; i++) {
    if (sync_ready(l, &l->sync[i]))
      l->sync_batch[n++] = l->sync[i].bio;
    else
      l->sync[kept++] = l->sync[i];
  }
  l->sync_count.store(kept, std::memory_order_relaxed);
  l->sync_lock.unlock();
  if (n) serve_batch(l, l->sync_batch, n);
}

static int simdisk_irq_thread(void *arg) {
  auto *l = (struct simdisk_lane *)arg;
  struct simdisk *d = l->d;
  // With an interrupt thread of its own, the lane is the controller.
  daemonize_lane(l, l->end_task ? "hw" : "irq");
  for (;;) {
    unsigned long flags;
    spin_lock_irqsave(&d->lock, flags);
    if (!has_work(l)) {
      spin_unlock_irqrestore(&d->lock, flags);
      poll_for_work(l);
      spin_lock_irqsave(&d->lock, flags);
    }
    while (!has_work(l)) {
      // A submitter pushes, then looks at idle; we publish idle, then look again: one of the
      // two sees the other, so no bio is left behind a sleeping thread.
      set_current_state(TASK_INTERRUPTIBLE);
      l->idle.store(true);
      if (has_work(l)) {
        __set_current_state(TASK_RUNNING);
        break;
      }
      spin_unlock_irqrestore(&d->lock, flags);
      schedule();
      spin_lock_irqsave(&d->lock, flags);
    }
    if (l->idle.load(std::memory_order_relaxed)) l->idle.store(false);
    LIST_HEAD(requests);
    if (l == d->lanes) {
      d->queued.store(0, std::memory_order_relaxed);
      list_splice_init(&d->hw_requests, &requests);
    }
    unsigned n = ring_filled(l);
    struct bio *overflow = nullptr;  // reversed into submission order
    long overflowed = 0;
    for (struct bio *bio = l->overflow.exchange(nullptr), *next; bio; bio = next, overflowed++) {
      next = bio->bi_next;
      bio->bi_next = overflow;
      overflow = bio;
    }
    unsigned long reserved = overflowed ? l->ring_tail.load() : 0;  // the tail's line is the submitters'
    unsigned long latency = d->latency;
    bool stop = d->stop;
    spin_unlock_irqrestore(&d->lock, flags);
    // A submitter between taking a position and filling its slot is waited for.
    if (!n && !overflow && list_empty(&requests) && stop && l->ring_tail.load() == l->ring_head && !sync_waiting(l))
      break;

    // The ring's positions taken before the overflow's bios joined it go first: a submitter
    // between taking its position and filling it is waited for.
    if (overflowed)
      while (n < reserved - l->ring_head) {
        host_cpu_relax();
        n = ring_filled(l);
      }
    for (long left = (long)latency; left > 0;) {
      set_current_state(TASK_UNINTERRUPTIBLE);
      left = schedule_timeout(left);
    }
    serve_sync(l, stop);
    while (n || overflow) {
      unsigned m = 0;
      for (; n && m < SIMDISK_BATCH; n--) l->batch[m++] = ring_take(l);
      for (; overflow && m < SIMDISK_BATCH; m++) {
        l->batch[m] = overflow;
        overflow = overflow->bi_next;
        l->batch[m]->bi_next = nullptr;
      }
      serve_batch(l, l->batch, m);
      serve_sync(l, stop);
    }
    if (overflowed) l->overflow_pending.fetch_sub(overflowed);
    struct request *rq, *next;
    list_for_each_entry_safe(rq, next, &requests, queuelist) {
      list_del_init(&rq->queuelist);
      irq_enter();
      simdisk_complete_request(d, rq, true);
      irq_exit();
    }
  }
  return 0;
}

static void kick_lane(struct simdisk_lane *l) {
  if (l->idle.load() && l->idle.exchange(false)) wake_up_process(l->irq_task);
}

static void kick_all(struct simdisk *d) {
  for (int i = 0; i < d->nr_lanes; i++) kick_lane(&d->lanes[i]);
}

// ---- the driver's entry points ----

static int simdisk_make_request(request_queue_t *q, struct bio *bio) {
  auto *d = (struct simdisk *)q->queuedata;
  if (d->tap) d->tap(d, bio, d->tap_arg);
  if (d->cfg.completion == SIMDISK_INLINE) {
    simdisk_complete_bio(d, bio, false);
    return 0;
  }
  struct simdisk_lane *l = &d->lanes[d->nr_lanes > 1 ? (unsigned)current->pid % (unsigned)d->nr_lanes : 0];
  if (bio_data_dir(bio) == WRITE) count_write_queued(l, bio);
  if (bio_data_dir(bio) == READ && bio_sync(bio) && sync_push(l, bio)) {
    kick_lane(l);
    return 0;
  }
  if (l->overflow_pending.load() || !ring_push(l, bio)) {
    l->overflow_pending.fetch_add(1);
    struct bio *head = l->overflow.load(std::memory_order_relaxed);
    do bio->bi_next = head;
    while (!l->overflow.compare_exchange_weak(head, bio));
  }
  kick_lane(l);
  return 0;
}

// Runs with the queue lock (d->lock) held.
static void simdisk_request_fn(request_queue_t *q) {
  auto *d = (struct simdisk *)q->queuedata;
  struct request *rq;
  d->stats.unplugs++;
  while ((rq = elv_next_request(q))) {
    blkdev_dequeue_request(rq);
    if (d->tap)
      for (struct bio *bio = rq->bio; bio; bio = bio->bi_next) d->tap(d, bio, d->tap_arg);
    list_add_tail(&rq->queuelist, &d->hw_requests);
    d->stats.requests++;
    d->queued.store(1, std::memory_order_relaxed);
  }
  kick_lane(d->lanes);
}

// ---- making and tearing down ----

static request_queue_t *simdisk_make_queue(struct simdisk *d) {
  const struct simdisk_config *c = &d->cfg;
  request_queue_t *q;
  if (c->request_based) {
    q = blk_init_queue(simdisk_request_fn, &d->lock);
  } else {
    q = blk_alloc_queue(GFP_KERNEL);
    if (q) blk_queue_make_request(q, simdisk_make_request);
    if (q && c->queue_lock) q->queue_lock = &q->__queue_lock;
  }
  if (!q) return nullptr;
  q->queuedata = d;
  blk_queue_hardsect_size(q, c->hardsect);
  if (c->max_sectors) blk_queue_max_sectors(q, c->max_sectors);
  if (c->max_phys_segments) blk_queue_max_phys_segments(q, c->max_phys_segments);
  if (c->max_hw_segments) blk_queue_max_hw_segments(q, c->max_hw_segments);
  if (c->max_segment_size) blk_queue_max_segment_size(q, c->max_segment_size);
  if (c->seg_boundary_mask) blk_queue_segment_boundary(q, c->seg_boundary_mask);
  return q;
}

static int simdisk_open_medium(struct simdisk *d) {
  if (!d->image[0]) {
    d->mem = (unsigned char *)calloc(d->cfg.capacity ? d->cfg.capacity : 1, 512);
    return d->mem ? 0 : -ENOMEM;
  }
  d->fd = host_file_open(d->image, true, false);
  if (d->fd < 0) return d->fd;
  int64_t size = host_file_size(d->fd);
  if (size < 0) return (int)size;
  if (!d->cfg.capacity) d->cfg.capacity = (sector_t)size >> 9;
  if ((u64)size < (u64)d->cfg.capacity << 9) return host_file_truncate(d->fd, (int64_t)(d->cfg.capacity << 9));
  return 0;
}

static void simdisk_free(struct simdisk *d) {
  if (d->lanes) {
    unsigned long flags;
    spin_lock_irqsave(&d->lock, flags);
    d->stop = true;
    for (int i = 0; i < d->nr_lanes; i++) {
      struct simdisk_lane *l = &d->lanes[i];
      l->idle.store(true);  // wake it whatever it is doing
      if (l->irq_task) kick_lane(l);
    }
    spin_unlock_irqrestore(&d->lock, flags);
    for (int i = 0; i < d->nr_lanes; i++)
      if (d->lanes[i].irq_task) task_join(d->lanes[i].irq_task);
    d->end_stop.store(true);  // ordered before the look at done_idle
    for (int i = 0; i < d->nr_lanes; i++) {
      struct simdisk_lane *l = &d->lanes[i];
      if (!l->end_task) continue;
      if (l->done_idle.exchange(false)) wake_up_process(l->end_task);
      task_join(l->end_task);
    }
    vfree(d->lanes);
  }
  if (d->disk) put_disk(d->disk);
  if (d->major_held) simdisk_major_put(d->major_held);
  free(d->mem);
  if (d->fd >= 0) host_file_close(d->fd);
  kfree(d);
}

struct simdisk *simdisk_create(const struct simdisk_config *cfg) {
  might_sleep();
  auto *d = (struct simdisk *)kzalloc(sizeof(struct simdisk), GFP_KERNEL);
  if (!d) return nullptr;
  d->cfg = *cfg;
  snprintf(d->name, sizeof d->name, "%s", cfg->name ? cfg->name : "disk");
  snprintf(d->image, sizeof d->image, "%s", cfg->image ? cfg->image : "");
  d->cfg.name = d->name;
  d->cfg.image = d->image[0] ? d->image : nullptr;
  d->fd = -1;
  d->latency = cfg->latency;
  spin_lock_init(&d->lock);
  INIT_LIST_HEAD(&d->hw_requests);

  const char *what;
  int err = simdisk_open_medium(d);
  if (err || !d->cfg.capacity) {
    what = d->cfg.capacity ? "medium" : "capacity";
    goto fail;
  }
  what = "major";
  err = simdisk_major_get(cfg->major);
  if (err) goto fail;
  d->major_held = cfg->major;
  what = "queue";
  err = -ENOMEM;
  d->queue = simdisk_make_queue(d);
  if (!d->queue) goto fail;
  if (cfg->completion == SIMDISK_THREAD || cfg->request_based) {
    what = "completion threads";
    int nr = cfg->request_based ? 1 : min_t(int, max_t(int, cfg->threads, 1), SIMDISK_MAX_LANES);
    d->lanes = (struct simdisk_lane *)vmalloc((unsigned long)nr * sizeof *d->lanes);
    if (!d->lanes) goto fail;
    memset((void *)d->lanes, 0, (size_t)nr * sizeof *d->lanes);
    d->nr_lanes = nr;
    for (int i = 0; i < nr; i++) {
      struct simdisk_lane *l = &d->lanes[i];
      l->d = d;
      for (unsigned long k = 0; k < SIMDISK_RING; k++) l->ring[k].seq.store(k, std::memory_order_relaxed);
    }
    // An image's lanes get their interrupt threads first, so that no completion finds none.
    for (int i = 0; i < nr && d->fd >= 0 && !cfg->request_based; i++) {
      int pid = kernel_thread(simdisk_end_thread, &d->lanes[i], 0);
      d->lanes[i].end_task = pid > 0 ? find_task_by_pid(pid) : nullptr;
      if (!d->lanes[i].end_task) goto fail;
    }
    for (int i = 0; i < nr; i++) {
      int pid = kernel_thread(simdisk_irq_thread, &d->lanes[i], 0);
      d->lanes[i].irq_task = pid > 0 ? find_task_by_pid(pid) : nullptr;
      if (!d->lanes[i].irq_task) goto fail;
    }
  }
  what = "disk";
  d->disk = alloc_disk(cfg->minors);
  if (!d->disk) goto fail;
  d->disk->major = (int)cfg->major;
  d->disk->first_minor = cfg->first_minor;
  d->disk->fops = &simdisk_fops;
  d->disk->queue = d->queue;
  d->disk->private_data = d;
  snprintf(d->disk->disk_name, sizeof d->disk->disk_name, "%s", d->name);
  set_capacity(d->disk, d->cfg.capacity);
  add_disk(d->disk);
  return d;

fail:
  printk(KERN_ERR "simdisk %s: cannot set up the %s (%d)\n", d->name, what, err);
  if (d->queue) blk_cleanup_queue(d->queue);
  simdisk_free(d);
  return nullptr;
}

void simdisk_destroy(struct simdisk *d) {
  might_sleep();
  del_gendisk(d->disk);
  blk_cleanup_queue(d->queue);
  simdisk_free(d);
}

int simdisk_add_partition(struct simdisk *d, int partno, sector_t start, sector_t nr_sects) {
  return add_partition(d->disk, partno, start, nr_sects);
}

struct gendisk *simdisk_gendisk(struct simdisk *d) { return d->disk; }
request_queue_t *simdisk_queue(struct simdisk *d) { return d->queue; }
dev_t simdisk_devt(struct simdisk *d, int partno) { return disk_devt(d->disk, partno); }

// ---- for tests and tools ----

static int medium_access(struct simdisk *d, int rw, sector_t sector, void *buf, size_t bytes) {
  if (!range_ok(d, sector, bytes)) return -EINVAL;
  d->medium_lock.lock();
  int err = medium_io(d, rw, (u64)sector << 9, buf, bytes);
  d->medium_lock.unlock();
  return err;
}

int simdisk_medium_read(struct simdisk *d, sector_t sector, void *buf, size_t bytes) {
  return medium_access(d, READ, sector, buf, bytes);
}

int simdisk_medium_write(struct simdisk *d, sector_t sector, const void *buf, size_t bytes) {
  return medium_access(d, WRITE, sector, (void *)buf, bytes);
}

int simdisk_flush(struct simdisk *d) {
  might_sleep();
  if (d->fd < 0) return 0;
  // Completed writes are in the host's cache already; the sync needs no medium_lock.
  int err = host_file_sync(d->fd);
  if (err) printk(KERN_ERR "%s: flush of the image failed (%d)\n", d->name, err);
  return err ? -EIO : 0;
}

void simdisk_get_stats(struct simdisk *d, struct simdisk_stats *stats) {
  unsigned long flags;
  spin_lock_irqsave(&d->lock, flags);  // unplugs and requests are counted under the queue lock
  d->medium_lock.lock();
  *stats = d->stats;
  stats->transfers = d->transfers.load(std::memory_order_relaxed);
  d->medium_lock.unlock();
  spin_unlock_irqrestore(&d->lock, flags);
}

void simdisk_reset_stats(struct simdisk *d) {
  unsigned long flags;
  spin_lock_irqsave(&d->lock, flags);
  d->medium_lock.lock();
  memset(&d->stats, 0, sizeof d->stats);
  d->transfers.store(0, std::memory_order_relaxed);
  d->medium_lock.unlock();
  spin_unlock_irqrestore(&d->lock, flags);
}

void simdisk_inject_error(struct simdisk *d, int rw, sector_t start, sector_t nr_sects) {
  BUG_ON(rw != READ && rw != WRITE);
  d->medium_lock.lock();
  d->fault[rw].start = start;
  d->fault[rw].nr_sects = nr_sects;
  d->medium_lock.unlock();
}

void simdisk_hold(struct simdisk *d, bool hold) {
  if (unlikely(!d->lanes)) kernel_bug(__FILE__, __LINE__, "simdisk_hold on %s, which completes inline", d->name);
  unsigned long flags;
  spin_lock_irqsave(&d->lock, flags);
  d->held = hold;
  if (!hold) kick_all(d);
  spin_unlock_irqrestore(&d->lock, flags);
}

void simdisk_hold_writes(struct simdisk *d, bool hold) {
  if (unlikely(!d->lanes)) kernel_bug(__FILE__, __LINE__, "simdisk_hold_writes on %s, which completes inline", d->name);
  d->writes_held.store(hold);
}

void simdisk_set_latency(struct simdisk *d, unsigned long ticks) {
  unsigned long flags;
  spin_lock_irqsave(&d->lock, flags);
  d->latency = ticks;
  spin_unlock_irqrestore(&d->lock, flags);
}

void simdisk_set_tap(struct simdisk *d, simdisk_tap_fn fn, void *arg) {
  d->tap_arg = arg;
  d->tap = fn;
}
