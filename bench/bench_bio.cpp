// Cost of a bio's round trip through a memory disk (bio_alloc, bio_add_page,
// generic_make_request, the disk's copy, bio_endio, bio_put) and of a process pread through a
// one-page queue, each against a plain memcpy of the same bytes between the same kind of
// buffers, measured in the same run with every check of the kernel's rules on. Ratios are
// memcpy time / block-layer time: 1.0 means no overhead. Prints a JSON report.
// Usage: bench_bio [part of a case's name]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "bench/bench.h"
#include "drivers/disk.h"
#include "kernel/fs.h"
#include "kernel/uaccess.h"
#include "kernel/wait.h"

namespace {

const sector_t disk_sectors = 64 * 2048;  // 64 MiB
const size_t sweep_bytes = 16 << 20;       // streaming: positions cycle through the first 16 MiB

struct open_disk {
  struct simdisk *d;
  struct block_device *bdev;
  open_disk(const char *name, int first_minor, int completion, bool one_page) {
    simdisk_config c;
    c.name = name;
    c.first_minor = first_minor;
    c.capacity = disk_sectors;
    c.completion = completion;
    if (one_page) {
      c.max_sectors = 8;
      c.max_phys_segments = c.max_hw_segments = 1;
      c.max_segment_size = 4096;
      c.seg_boundary_mask = 0xfff;
    }
    d = simdisk_create(&c);
    bdev = bdget(simdisk_devt(d, 0));
    blkdev_get(bdev, FMODE_READ | FMODE_WRITE, 0);
  }
  ~open_disk() {
    blkdev_put(bdev);
    simdisk_destroy(d);
  }
};

// The baseline: what the disk does with the data, segment by segment, and nothing else.
void memcpy_run(long ops, size_t bytes, size_t sweep, const std::vector<struct page *> &pages, const unsigned char *src) {
  size_t pos = 0;
  for (long i = 0; i < ops; i++) {
    for (size_t off = 0; off < bytes; off += PAGE_SIZE) memcpy(page_address(pages[off / PAGE_SIZE]), src + pos + off, PAGE_SIZE);
    pos = (pos + bytes) % sweep;
  }
}

// The measured request: a bio of `bytes` over the given pages at sector.
struct bio *new_bio(open_disk &od, sector_t sector, size_t bytes, const std::vector<struct page *> &pages,
                    bio_end_io_t *end_io, void *priv) {
  struct bio *bio = bio_alloc(GFP_NOIO, (int)(bytes / PAGE_SIZE));
  bio->bi_bdev = od.bdev;
  bio->bi_sector = sector;
  bio->bi_end_io = end_io;
  bio->bi_private = priv;
  for (size_t off = 0; off < bytes; off += PAGE_SIZE) bio_add_page(bio, pages[off / PAGE_SIZE], PAGE_SIZE, 0);
  return bio;
}

int count_end_io(struct bio *bio, unsigned int, int err) {
  if (bio->bi_size) return 1;
  (*(long *)bio->bi_private)++;
  return 0;
}

void inline_run(long ops, size_t bytes, size_t sweep, open_disk &od, const std::vector<struct page *> &pages) {
  long done = 0;
  sector_t sector = 0;
  for (long i = 0; i < ops; i++) {
    struct bio *bio = new_bio(od, sector, bytes, pages, count_end_io, &done);
    generic_make_request(bio);
    bio_put(bio);
    sector = (sector + (bytes >> 9)) % (sweep >> 9);
  }
  if (done != ops) {
    fprintf(stderr, "inline round trip: %ld of %ld bios completed\n", done, ops);
    exit(1);
  }
}

// The submitter keeps up to `depth` bios in flight, from bio_alloc to bio_put. Completed bios
// come back to it and it puts them, as a waiter of its own I/O does: a bio freed on the
// completion thread would measure the host allocator's cost of freeing memory another thread
// allocated. When all `depth` are out, it puts those that came back and, if none did, waits
// until half of them have: a short watch, then a sleep. They come back in a ring indexed by
// the completion count (one completion thread writes it), so that the submitter learns them
// all at once and fetches them side by side; each counter has one writer and a line of its own.
const int max_depth = 64;

struct flight {
  alignas(64) int depth;
  long submitted, reaped;                      // by the submitter
  alignas(64) std::atomic<long> completed;     // by the completion thread, after done[]
  struct bio *done[max_depth];                 // bio number n completed is done[n % max_depth]
  alignas(64) std::atomic<long> wake_at;       // the submitter sleeps until `completed` reaches it; 0: awake
  wait_queue_head_t wq;
};

int flight_end_io(struct bio *bio, unsigned int, int err) {
  if (bio->bi_size) return 1;
  auto *f = (struct flight *)bio->bi_private;
  long c = f->completed.load(std::memory_order_relaxed);
  f->done[c % max_depth] = bio;
  f->completed.store(c + 1);
  long w = f->wake_at.load();
  if (w && c + 1 >= w && f->wake_at.compare_exchange_strong(w, 0)) wake_up(&f->wq);
  return 0;
}

void reap(struct flight *f) {
  long c = f->completed.load(std::memory_order_acquire);
  for (long n = f->reaped; n < c; n++) __builtin_prefetch(f->done[n % max_depth], 1);
  for (; f->reaped < c; f->reaped++) bio_put(f->done[f->reaped % max_depth]);
}

void wait_completed(struct flight *f, long target) {
  for (int spin = 0; spin < 20000 && f->completed.load(std::memory_order_relaxed) < target; spin += 8)
    for (int n = 0; n < 8; n++) __builtin_ia32_pause();
  f->wake_at.store(target);
  wait_event(f->wq, f->completed.load() >= target);
  f->wake_at.store(0);
  reap(f);
}

void thread_run(long ops, size_t bytes, size_t sweep, int depth, open_disk &od, const std::vector<struct page *> &pages) {
  struct flight f;
  BUG_ON(depth > max_depth);
  f.depth = depth;
  f.submitted = f.reaped = 0;
  f.completed.store(0);
  f.wake_at.store(0);
  init_waitqueue_head(&f.wq);
  sector_t sector = 0;
  for (long i = 0; i < ops; i++) {
    if (f.submitted - f.reaped >= depth) {
      reap(&f);
      if (f.submitted - f.reaped >= depth) wait_completed(&f, f.submitted - depth / 2);
    }
    struct bio *bio = new_bio(od, sector, bytes, pages, flight_end_io, &f);
    f.submitted++;
    generic_make_request(bio);
    sector = (sector + (bytes >> 9)) % (sweep >> 9);
  }
  wait_completed(&f, f.submitted);
}

// With an argument, only the cases whose names contain it run (for profiling one of them).
const char *name_filter = "";
bool wanted(const std::string &name) { return name.find(name_filter) != std::string::npos; }

struct result {
  std::string name;
  double ns, memcpy_ns, target;
};

}  // namespace

int main(int argc, char **argv) {
  if (argc > 1) name_filter = argv[1];
  sched_init();
  mem_init();
  fs_init();
  blk_dev_init();

  std::vector<struct page *> pages;
  for (int i = 0; i < 256; i++) pages.push_back(alloc_page(GFP_KERNEL));
  auto *src = (unsigned char *)malloc(sweep_bytes + (1 << 20));
  memset(src, 0x5a, sweep_bytes + (1 << 20));
  std::vector<result> results;
  {
    open_disk inl("bench", 0, SIMDISK_INLINE, false), thr("benchirq", 16, SIMDISK_THREAD, false);
    // Media backed by memory, like the baseline's source: untouched memory reads as one zero page.
    simdisk_medium_write(inl.d, 0, src, sweep_bytes);
    simdisk_medium_write(thr.d, 0, src, sweep_bytes);
    // Streaming through 16 MiB, as a disk's copies go, and hot: the same bytes every time, so
    // that only the block layer's own cost is left besides an L1-resident copy.
    for (size_t sweep : {sweep_bytes, (size_t)0}) {
      for (size_t bytes : {4096ul, 65536ul}) {
        size_t span = sweep ? sweep : bytes;
        long ops = bytes == 4096 ? 200000 : 20000;
        std::string tag = std::to_string(bytes / 1024) + "k" + (sweep ? "_streaming" : "_hot");
        std::string inl_name = "bio_inline_" + tag, thr_name = "bio_thread_32_in_flight_" + tag;
        auto base = [&] { memcpy_run(ops, bytes, span, pages, src); };
        if (wanted(inl_name)) {
          ns_pair t = ns_per_op_paired(ops, [&] { inline_run(ops, bytes, span, inl, pages); }, base);
          results.push_back({inl_name, t.run, t.baseline, bytes == 4096 ? 0.5 : 0.8});
        }
        if (wanted(thr_name)) {
          ns_pair t = ns_per_op_paired(ops, [&] { thread_run(ops, bytes, span, 32, thr, pages); }, base);
          results.push_back({thr_name, t.run, t.baseline, bytes == 4096 ? 0.25 : 0.0});
        }
      }
    }
  }
  if (wanted("pread_1m_one_page_queue")) {
    // A process reads 1 MiB through a queue that takes one page per bio: 256 bios per call.
    open_disk one("benchpg", 32, SIMDISK_INLINE, true);
    simdisk_medium_write(one.d, 0, src, sweep_bytes);
    sys_mknod("/dev/benchpg", S_IFBLK, simdisk_devt(one.d, 0));
    struct process *p = process_create("dd");
    task_attach(p);
    const size_t len = 1 << 20;
    unsigned long ubuf = mm_map(current->mm, len, VM_READ | VM_WRITE);
    auto *host = (unsigned char *)mm_host_addr(current->mm, ubuf, len);
    long fd = sys_open("/dev/benchpg", O_RDONLY, 0);
    const long ops = 200;
    ns_pair t = ns_per_op_paired(
        ops,
        [&] {
          for (long i = 0; i < ops; i++) {
            if (sys_pread64((unsigned)fd, ubuf, len, (loff_t)((i * len) % sweep_bytes)) != (ssize_t)len) {
              fprintf(stderr, "pread failed\n");
              exit(1);
            }
          }
        },
        [&] {
          for (long i = 0; i < ops; i++) memcpy(host, src + (i * len) % sweep_bytes, len);
        });
    results.push_back({"pread_1m_one_page_queue", t.run, t.baseline, 0.0});
    sys_close((unsigned)fd);
    task_detach();
    process_put(p);
    sys_unlink("/dev/benchpg");
  }
  for (struct page *pg : pages) __free_page(pg);
  free(src);

  printf("{\n  \"benchmark\": \"bio\",\n  \"ratio\": \"memcpy time / block-layer time for the same bytes\",\n  \"results\": [\n");
  for (size_t i = 0; i < results.size(); i++) {
    const result &r = results[i];
    double ratio = r.memcpy_ns / r.ns;
    printf("    {\"name\": \"%s\", \"ns_per_op\": %.1f, \"memcpy_ns_per_op\": %.1f, \"ratio\": %.3f", r.name.c_str(), r.ns,
           r.memcpy_ns, ratio);
    if (r.target > 0) printf(", \"target\": %.2f, \"meets_target\": %s", r.target, ratio >= r.target ? "true" : "false");
    printf("}%s\n", i + 1 < results.size() ? "," : "");
  }
  printf("  ]\n}\n");

  blk_dev_exit();
  fs_exit();
  mem_exit();
  sched_exit();
  return 0;
}
