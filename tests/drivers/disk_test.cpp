// Covers drivers/disk: memory and image-file media through the block layer, completion inline or on the disk's thread in interrupt context, completion in parts, injected errors, sync reads, sector size and limits, the request-based variant with plugging and its unplug timer, latency, hold, order past the ring and teardown.
#include "drivers/disk.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "kernel/fs.h"
#include "kernel/printk.h"
#include "kernel/uaccess.h"
#include "kernel/wait.h"
#include "tests/support/kernel_fixture.h"
#include "tests/support/test_bio.h"

namespace {

using disk_test = booted_kernel_test;
using disk_death = disk_test;

// The base every case starts from: 8192 sectors is 4 MiB, and fields not set here keep the
// defaults of simdisk_config. Callers change the returned copy before creating the disk, since the
// limits, the threads and the request-based mode are chosen at creation.
simdisk_config config(int completion, sector_t capacity = 8192) {
  simdisk_config c;
  c.name = "sdx";
  c.major = 8;
  c.capacity = capacity;
  c.completion = completion;
  return c;
}

// Owns a disk and an open reference to its whole-disk device for the length of a scope. The
// constructor uses EXPECT because the ASSERT macros return from the function, which a constructor
// does not allow.
struct disk_and_dev {
  struct simdisk *d;
  struct block_device *bdev;
  explicit disk_and_dev(const simdisk_config &c) : d(simdisk_create(&c)) {
    EXPECT_NE(d, nullptr);
    bdev = bdget(simdisk_devt(d, 0));
    EXPECT_EQ(blkdev_get(bdev, FMODE_READ | FMODE_WRITE, 0), 0);
  }
  ~disk_and_dev() {
    // The device reference is dropped while the disk still exists; destroying the disk first would
    // leave bdev open on a disk that is gone.
    blkdev_put(bdev);
    simdisk_destroy(d);
  }
};

// Runs body in a thread of a new process named "dd" with a mapped buffer of len bytes.
template <typename F> int in_process(unsigned long len, F body) {
  struct process *p = process_create("dd");
  struct task_struct *th = process_thread(p, [&] {
    unsigned long ubuf = mm_map(current->mm, len, VM_READ | VM_WRITE);
    return body(ubuf, (unsigned char *)mm_host_addr(current->mm, ubuf, len));
  });
  // The thread uses body and len by reference from this frame, so it has to be joined before the
  // function returns. The join also hands back body's return value, which becomes the result.
  int ret = task_join(th);
  process_put(p);
  return ret;
}

// A 1 MiB image file of byte i % 253 at offset i; empty when it cannot be written.
std::vector<unsigned char> patterned_image(const std::string &path) {
  std::vector<unsigned char> image(1 << 20);
  for (size_t i = 0; i < image.size(); i++) image[i] = (unsigned char)(i % 253);
  FILE *f = fopen(path.c_str(), "wb");
  bool ok = f && fwrite(image.data(), 1, image.size(), f) == image.size();
  if (f && fclose(f)) ok = false;
  return ok ? image : std::vector<unsigned char>();
}

// Writes and reads 64 KiB through a partition's node, then checks the medium and the counters. The
// same expectations hold for all five cases, so neither completion in parts nor the request queue
// may change what is counted.
TEST_F(disk_test, data_round_trips_through_the_node_for_every_kind_of_completion) {
  struct {
    const char *what;
    int completion;
    bool parts, request_based;
  } cases[] = {{"inline", SIMDISK_INLINE, false, false},
               {"thread", SIMDISK_THREAD, false, false},
               {"thread in parts", SIMDISK_THREAD, true, false},
               {"inline in parts", SIMDISK_INLINE, true, false},
               {"request-based", SIMDISK_THREAD, false, true}};
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    simdisk_config cfg = config(c.completion);
    cfg.complete_in_parts = c.parts;
    cfg.request_based = c.request_based;
    struct simdisk *d = simdisk_create(&cfg);
    ASSERT_NE(d, nullptr);
    // Partition 1 covers sectors 2048 to 6143 of the 8192, so its sector 0 is not the disk's
    // sector 0 and a lost partition offset shows up below.
    ASSERT_EQ(simdisk_add_partition(d, 1, 2048, 4096), 0);
    ASSERT_EQ(sys_mknod("/dev/sdx1", S_IFBLK, simdisk_devt(d, 1)), 0);
    const size_t len = 64 * 1024;
    int ret = in_process(len, [&](unsigned long ubuf, unsigned char *buf) {
      for (size_t i = 0; i < len; i++) buf[i] = (unsigned char)(i * 13 + 5);
      long fd = sys_open("/dev/sdx1", O_RDWR, 0);
      // Each failing step returns its own number (1 short write, 2 short read, 3 wrong data), so
      // the EXPECT after the thread tells which one it was.
      if (sys_pwrite64((unsigned)fd, ubuf, len, 4096) != (ssize_t)len) return 1;
      // Without clearing the buffer, a read that reports success but moves no data would still
      // find the pattern there.
      memset(buf, 0, len);
      if (sys_pread64((unsigned)fd, ubuf, len, 4096) != (ssize_t)len) return 2;
      for (size_t i = 0; i < len; i++)
        if (buf[i] != (unsigned char)(i * 13 + 5)) return 3;
      return (int)sys_close((unsigned)fd);
    });
    EXPECT_EQ(ret, 0);
    std::vector<unsigned char> medium(len);
    // Byte 4096 of the partition is its sector 8, so the data must lie at disk sector 2048 + 8.
    // Going to the medium directly catches an offset that is wrong in the same way for reads and
    // writes, which the round trip cannot see.
    ASSERT_EQ(simdisk_medium_read(d, 2048 + 8, medium.data(), len), 0);
    EXPECT_EQ(medium[0], 5);
    EXPECT_EQ(medium[len - 1], (unsigned char)((len - 1) * 13 + 5));
    struct simdisk_stats st;
    simdisk_get_stats(d, &st);
    EXPECT_EQ(st.write_bytes, (long long)len);
    EXPECT_EQ(st.read_bytes, (long long)len);
    // 65536 bytes / 512 = 128 sectors each way.
    EXPECT_EQ(st.write_sectors, 128);
    EXPECT_EQ(st.read_sectors, 128);
    EXPECT_EQ(st.reads, 1);  // 16 pages fit one bio of the default 255-sector limit
    EXPECT_EQ(st.writes, 1);
    EXPECT_EQ(st.errors, 0);
    // The next case makes a node at the same path, and mknod fails on a path that exists.
    EXPECT_EQ(sys_unlink("/dev/sdx1"), 0);
    simdisk_destroy(d);
  }
}

TEST_F(disk_test, completion_on_the_disk_thread_is_interrupt_context_and_inline_is_the_callers) {
  for (int completion : {SIMDISK_THREAD, SIMDISK_INLINE}) {
    disk_and_dev dd(config(completion));
    tbio b(dd.bdev, 0, READ);
    EXPECT_EQ(b.run(), 0);
    // The test bio notes the context and the task its end_io function ran in; for an inline disk
    // that must be the submitting thread itself, outside interrupt context.
    EXPECT_EQ(b.in_irq, completion == SIMDISK_THREAD);
    EXPECT_EQ(b.task == current, completion == SIMDISK_INLINE);
    if (completion == SIMDISK_THREAD) {
      EXPECT_STREQ(b.task->comm, "irq/sdx");
    }
  }
}

TEST_F(disk_death, a_sleep_in_an_end_io_function_on_the_disk_thread_is_reported) {
  // The disk is created inside the statement because a death test runs it in a child process, and
  // a forked child has only the thread that called fork: a completion thread started earlier would
  // be missing there.
  EXPECT_DEATH(
      {
        disk_and_dev dd(config(SIMDISK_THREAD));
        tbio b(dd.bdev, 0, READ);
        b.sleep_in_endio = true;
        b.run();
      },
      "sleeping function called from invalid context");
}

TEST_F(disk_test, an_empty_bio_completes_on_every_kind_of_disk) {
  for (int kind = 0; kind < 3; kind++) {
    SCOPED_TRACE(kind);
    // Kind 0 is inline, 1 uses the disk's thread and 2 is request-based on the thread.
    simdisk_config cfg = config(kind == 0 ? SIMDISK_INLINE : SIMDISK_THREAD);
    cfg.request_based = kind == 2;
    disk_and_dev dd(cfg);
    tbio b(dd.bdev, 5, WRITE, 0);
    EXPECT_EQ(b.run(), 0);  // the request-based disk's timer unplugs it
    // One entry of 0 means end_io was called exactly once, with nothing left to transfer.
    EXPECT_EQ(b.left, (std::vector<unsigned int>{0}));
  }
}

TEST_F(disk_test, completion_in_parts_calls_end_io_first_with_bytes_left) {
  simdisk_config cfg = config(SIMDISK_THREAD);
  cfg.complete_in_parts = true;
  disk_and_dev dd(cfg);
  tbio two(dd.bdev, 0, WRITE, 2);
  EXPECT_EQ(two.run(), 0);
  // Two pages are 8192 bytes: the first call comes with 4096 left, the second with 0.
  EXPECT_EQ(two.left, (std::vector<unsigned int>{4096, 0}));
  tbio one(dd.bdev, 16, READ, 1);  // one segment: its first half, then the rest
  EXPECT_EQ(one.run(), 0);
  EXPECT_EQ(one.left, (std::vector<unsigned int>{2048, 0}));
}

// The failing range is sectors 100 to 107, and each bio covers 8 sectors. Those at 96 (96 to 103)
// and 104 (104 to 111) overlap it in part and fail whole; those at 108 and 88 lie just outside and
// succeed. The write at 100 lies fully inside but goes the other way, so it succeeds too.
TEST_F(disk_test, an_injected_error_fails_bios_of_its_direction_touching_the_range) {
  disk_and_dev dd(config(SIMDISK_THREAD));
  ASSERT_EQ(sys_mknod("/dev/sdx", S_IFBLK, simdisk_devt(dd.d, 0)), 0);
  // The medium holds 1 where the first failing read looks, while the bio's page is filled with 7,
  // so data copied in spite of the error would change the page.
  std::vector<unsigned char> ones(PAGE_SIZE, 1);
  ASSERT_EQ(simdisk_medium_write(dd.d, 96, ones.data(), ones.size()), 0);
  simdisk_inject_error(dd.d, READ, 100, 8);
  struct {
    sector_t sector;
    int rw;
    int err;
  } cases[] = {{96, READ, -5}, {104, READ, -5}, {108, READ, 0}, {88, READ, 0}, {100, WRITE, 0}};
  for (auto &c : cases) {
    SCOPED_TRACE(c.sector);
    tbio b(dd.bdev, c.sector, c.rw, 1, 7);
    EXPECT_EQ(b.run(), c.err);
    if (c.err) {
      EXPECT_EQ(b.byte(0), 7);  // nothing was read into the page
    }
  }
  int ret = in_process(4096, [&](unsigned long ubuf, unsigned char *) {
    long fd = sys_open("/dev/sdx", O_RDONLY, 0);
    // The same error must reach a process as the result of its read: bytes from 100 * 512 on are
    // the sectors of the failing range.
    ssize_t n = sys_pread64((unsigned)fd, ubuf, 4096, 100 * 512);
    sys_close((unsigned)fd);
    return (int)n;
  });
  EXPECT_EQ(ret, -EIO);
  struct simdisk_stats st;
  simdisk_get_stats(dd.d, &st);
  // Two failed bios from the table and the process's read.
  EXPECT_EQ(st.errors, 3);
  // A length of 0 lifts the error; the read at 96 that failed before must now succeed.
  simdisk_inject_error(dd.d, READ, 0, 0);
  tbio after(dd.bdev, 96, READ);
  EXPECT_EQ(after.run(), 0);
}

TEST_F(disk_test, an_image_file_disk_round_trips_data_with_the_host_file) {
  std::string path = "/tmp/xsn-disk-test-" + std::to_string(getpid()) + ".img";
  std::vector<unsigned char> image = patterned_image(path);
  ASSERT_FALSE(image.empty());

  simdisk_config cfg = config(SIMDISK_THREAD, 0);  // capacity from the image
  cfg.image = path.c_str();
  struct simdisk *d = simdisk_create(&cfg);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(get_capacity(simdisk_gendisk(d)), 2048u);
  ASSERT_EQ(sys_mknod("/dev/sdx", S_IFBLK, simdisk_devt(d, 0)), 0);
  int ret = in_process(8192, [&](unsigned long ubuf, unsigned char *buf) {
    long fd = sys_open("/dev/sdx", O_RDWR, 0);
    if (sys_pread64((unsigned)fd, ubuf, 8192, 512 * 1000) != 8192) return 1;
    if (memcmp(buf, &image[512 * 1000], 8192)) return 2;
    memset(buf, 0xab, 8192);
    if (sys_pwrite64((unsigned)fd, ubuf, 8192, 512 * 10) != 8192) return 3;
    return (int)sys_close((unsigned)fd);
  });
  EXPECT_EQ(ret, 0);
  simdisk_destroy(d);

  FILE *f = fopen(path.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(fread(image.data(), 1, image.size(), f), image.size());
  fclose(f);
  unlink(path.c_str());
  for (size_t i = 0; i < image.size(); i++) {
    unsigned char want = i >= 5120 && i < 5120 + 8192 ? 0xab : (unsigned char)(i % 253);
    ASSERT_EQ(image[i], want) << i;
  }
}

// An image lane moves the next bio's data while its interrupt thread is still in an earlier
// completion, as a controller goes on while the CPU takes an interrupt: a slow end-io holds no
// transfer up. The completion runs in interrupt context on that thread.
TEST_F(disk_test, an_image_disk_moves_the_next_bio_while_an_earlier_completion_runs) {
  std::string path = "/tmp/xsn-disk-test-" + std::to_string(getpid()) + ".img";
  ASSERT_FALSE(patterned_image(path).empty());
  simdisk_config cfg = config(SIMDISK_THREAD, 0);
  cfg.image = path.c_str();
  {
    disk_and_dev dd(cfg);
    static struct simdisk *disk;
    static std::atomic<bool> in_first, saw_second;
    disk = dd.d;
    in_first = saw_second = false;
    tbio first(dd.bdev, 0, WRITE, 1, 1), second(dd.bdev, 64, WRITE, 1, 2);
    first.bio->bi_end_io = [](struct bio *bio, unsigned int bytes, int err) {
      in_first = true;
      struct simdisk_stats st;
      int64_t until = host_now_ns() + 5000000000;
      do simdisk_get_stats(disk, &st);
      while (st.writes < 2 && host_now_ns() < until);
      saw_second = st.writes >= 2;
      return tbio::end_io(bio, bytes, err);
    };
    generic_make_request(first.bio);
    while (!in_first) msleep(1);
    EXPECT_EQ(second.run(), 0);
    wait_for_completion(&first.done);
    EXPECT_TRUE(saw_second) << "the second bio did not move while the first one's completion ran";
    EXPECT_EQ(first.in_irq, 1);
    EXPECT_STREQ(first.task->comm, "irq/sdx");
    EXPECT_EQ(second.task, first.task);
  }
  unlink(path.c_str());
}

// A held batch on an image: reads submitted out of order meet in one run, a read behind a write
// sees it and one before does not, adjacent writes move together and a later write of the same
// page lands last, and a fault in a run fails only its own bio.
TEST_F(disk_test, an_image_disk_moves_adjacent_bios_with_one_host_call_and_no_read_passes_a_write) {
  std::string path = "/tmp/xsn-disk-test-" + std::to_string(getpid()) + ".img";
  std::vector<unsigned char> image = patterned_image(path);
  ASSERT_FALSE(image.empty());
  simdisk_config cfg = config(SIMDISK_THREAD, 0);
  cfg.image = path.c_str();
  disk_and_dev dd(cfg);
  auto page_of = [](int p) { return (sector_t)p * 8; };
  auto original = [&](int p) { return image[(size_t)p * PAGE_SIZE]; };

  std::vector<std::unique_ptr<tbio>> bios;
  auto add = [&](int p, int rw, int npages = 1, unsigned char fill = 0) {
    bios.emplace_back(new tbio(dd.bdev, page_of(p), rw, npages, fill));
    return bios.back().get();
  };
  tbio *before[] = {add(7, READ), add(5, READ), add(6, READ, 2) /* pages 6 and 7 */, add(4, READ)};
  tbio *write5 = add(5, WRITE, 1, 0xaa);
  tbio *after5 = add(4, READ, 2);  // pages 4 and 5, from before the write's sector
  tbio *w30 = add(30, WRITE, 1, 0x31), *w31 = add(31, WRITE, 1, 0x32), *w30again = add(30, WRITE, 1, 0x33);
  tbio *faulty[] = {add(20, READ), add(21, READ), add(22, READ)};
  simdisk_inject_error(dd.d, READ, page_of(21), 8);
  simdisk_reset_stats(dd.d);
  simdisk_hold(dd.d, true);
  for (auto &b : bios) generic_make_request(b->bio);
  simdisk_hold(dd.d, false);
  for (auto &b : bios) wait_for_completion(&b->done);
  simdisk_inject_error(dd.d, READ, 0, 0);

  EXPECT_EQ(before[0]->byte(0), original(7));
  EXPECT_EQ(before[1]->byte(0), original(5)) << "a read passed the write behind it";
  EXPECT_EQ(before[2]->byte(0), original(6));
  EXPECT_EQ(before[2]->byte(PAGE_SIZE + 1), image[7 * PAGE_SIZE + 1]);
  EXPECT_EQ(before[3]->byte(PAGE_SIZE - 1), image[5 * PAGE_SIZE - 1]);
  EXPECT_EQ(write5->err, 0);
  EXPECT_EQ(after5->byte(0), original(4));
  EXPECT_EQ(after5->byte(PAGE_SIZE), 0xaa) << "a read behind a write did not see it";
  EXPECT_EQ(faulty[0]->err, 0);
  EXPECT_EQ(faulty[0]->byte(0), original(20));
  EXPECT_EQ(faulty[1]->err, -EIO);
  EXPECT_EQ(faulty[1]->byte(0), 0) << "a failed read moved data";
  EXPECT_EQ(faulty[2]->err, 0);
  EXPECT_EQ(faulty[2]->byte(PAGE_SIZE - 1), image[23 * PAGE_SIZE - 1]);
  for (tbio *w : {w30, w31, w30again}) EXPECT_EQ(w->err, 0);
  struct simdisk_stats st;
  simdisk_get_stats(dd.d, &st);
  EXPECT_EQ(st.reads, 7);
  EXPECT_EQ(st.writes, 4);
  EXPECT_EQ(st.errors, 1);
  // Reads of pages 4-7 (one run, the duplicate page 7 in another), write 5, read 4-5, writes 30-31,
  // write 30; the faulty run bio by bio: 20, 22 (21 moves nothing).
  EXPECT_EQ(st.transfers, 2 + 1 + 1 + 1 + 1 + 2);
  unsigned char got[PAGE_SIZE];
  ASSERT_EQ(simdisk_medium_read(dd.d, page_of(30), got, sizeof got), 0);
  EXPECT_EQ(got[0], 0x33) << "the later write of page 30 did not land last";
  ASSERT_EQ(simdisk_medium_read(dd.d, page_of(31), got, sizeof got), 0);
  EXPECT_EQ(got[0], 0x32);
  bios.clear();
  unlink(path.c_str());
}

// A sync read of a held batch goes before the reads and the other zones' writes queued ahead
// of it, but never before a write of its own 1 MiB zone, whose data it then sees.
TEST_F(disk_test, a_sync_read_passes_queued_reads_and_other_zones_writes_but_not_a_write_of_its_zone) {
  std::string path = "/tmp/xsn-disk-test-" + std::to_string(getpid()) + ".img";
  for (bool image : {false, true}) {
    SCOPED_TRACE(image ? "image" : "memory");
    if (image) {
      ASSERT_FALSE(patterned_image(path).empty());
    }
    simdisk_config cfg = config(SIMDISK_THREAD, 4 * 2048);
    if (image) cfg.image = path.c_str();
    disk_and_dev dd(cfg);
    const sector_t zone = 2048;
    std::vector<std::unique_ptr<tbio>> bios;
    auto add = [&](sector_t sector, int rw, unsigned char fill = 0) {
      bios.emplace_back(new tbio(dd.bdev, sector, rw, 1, fill));
      return bios.back().get();
    };
    auto sync_read = [&](sector_t sector) {
      tbio *t = add(sector, READ);
      t->bio->bi_rw |= 1 << BIO_RW_SYNC;
      return t;
    };
    tbio *reads[] = {add(0, READ), add(8, READ)};
    tbio *far_write = add(3 * zone, WRITE, 0xbb);
    tbio *passes = sync_read(zone + 8);
    tbio *near_write = add(16, WRITE, 0xaa);
    tbio *behind_near = sync_read(16), *behind_far = sync_read(3 * zone);
    tbio::completions = 0;
    simdisk_hold(dd.d, true);
    for (auto &b : bios) generic_make_request(b->bio);
    simdisk_hold(dd.d, false);
    for (auto &b : bios) {
      wait_for_completion(&b->done);
      EXPECT_EQ(b->err, 0);
    }
    EXPECT_EQ(passes->order, 0) << "the sync read waited for the bios queued before it";
    EXPECT_EQ(behind_near->byte(0), 0xaa) << "a sync read passed a write of its zone";
    EXPECT_GT(behind_near->order, near_write->order);
    EXPECT_EQ(behind_far->byte(PAGE_SIZE - 1), 0xbb) << "a sync read passed a write of its zone";
    EXPECT_GT(behind_far->order, far_write->order);
    for (tbio *r : reads) EXPECT_LT(r->order, near_write->order) << "a read passed a write";
    bios.clear();
  }
  unlink(path.c_str());
}

// An I/O must start at a multiple of the sector size, also when that is not a power of two: with
// 3072 bytes, sector 6 (byte 3072) is accepted and sector 8 (byte 4096) is refused. A size of 0 is
// carried as it is and sector 1 is accepted.
TEST_F(disk_test, the_queue_carries_the_configured_sector_size_and_limits) {
  struct {
    unsigned short hardsect;
    sector_t sector;
    int err;
  } cases[] = {{0, 1, 0}, {512, 1, 0}, {3072, 6, 0}, {4096, 8, 0}, {4096, 1, -EIO}, {3072, 8, -EIO}};
  for (auto &c : cases) {
    SCOPED_TRACE(c.hardsect);
    simdisk_config cfg = config(SIMDISK_INLINE);
    cfg.hardsect = c.hardsect;
    // The limits are as tight as a one-page bio allows: 8 sectors, one segment of 4096 bytes, and
    // no segment crossing a 4 KiB boundary.
    cfg.max_sectors = 8;
    cfg.max_phys_segments = 1;
    cfg.max_hw_segments = 1;
    cfg.max_segment_size = 4096;
    cfg.seg_boundary_mask = 0xfff;
    disk_and_dev dd(cfg);
    request_queue_t *q = simdisk_queue(dd.d);
    EXPECT_EQ(q->hardsect_size, c.hardsect);
    EXPECT_EQ(q->max_sectors, 8);
    EXPECT_EQ(q->max_hw_sectors, 8);
    EXPECT_EQ(q->max_phys_segments, 1);
    EXPECT_EQ(q->max_hw_segments, 1);
    EXPECT_EQ(q->max_segment_size, 4096u);
    EXPECT_EQ(q->seg_boundary_mask, 0xfffUL);
    tbio b(dd.bdev, c.sector, READ);
    // A page of 4096 bytes is not a whole number of 3072-byte sectors, so the bio is cut to one
    // sector. The segment length and the bio's size must change together to stay consistent.
    if (c.hardsect == 3072) b.bio->bi_io_vec[0].bv_len = b.bio->bi_size = 3072;
    EXPECT_EQ(b.run(), c.err);
  }
  EXPECT_TRUE(klog_contains("I/O not aligned to the 4096-byte sector"));
}

TEST_F(disk_test, a_request_based_disk_holds_bios_while_plugged_and_merges_contiguous_ones) {
  simdisk_config cfg = config(SIMDISK_THREAD);
  cfg.request_based = true;
  disk_and_dev dd(cfg);
  request_queue_t *q = simdisk_queue(dd.d);
  ASSERT_NE(q->queue_lock, nullptr);
  ASSERT_NE(q->request_fn, nullptr);
  EXPECT_EQ(q->unplug_delay, 3u);
  q->unplug_delay = 100000;  // keep the timer out of this part
  // Sectors 0 to 7 and 8 to 15 touch and can merge; 64 leaves a gap and needs a request of its
  // own.
  tbio a(dd.bdev, 0, WRITE), b(dd.bdev, 8, WRITE), far(dd.bdev, 64, WRITE);
  generic_make_request(a.bio);
  generic_make_request(b.bio);
  generic_make_request(far.bio);
  struct simdisk_stats st;
  simdisk_get_stats(dd.d, &st);
  EXPECT_EQ(st.requests, 0);
  EXPECT_TRUE(blk_queue_plugged(q));
  generic_unplug_device(q);
  wait_for_completion(&a.done);
  wait_for_completion(&b.done);
  wait_for_completion(&far.done);
  simdisk_get_stats(dd.d, &st);
  EXPECT_EQ(st.unplugs, 1);
  EXPECT_EQ(st.requests, 2);  // a and b in one request
  EXPECT_EQ(st.writes, 3);
  EXPECT_FALSE(blk_queue_plugged(q));

  // Four requests queued unplug at once, timer or not.
  std::vector<tbio *> many;
  // The reads start at 200, 216, 232 and 248 and are 8 sectors long, so the gaps keep them four
  // separate requests. The timer is still set to 100000, so it is the fourth request that has to
  // start the queue.
  for (int i = 0; i < 4; i++) many.push_back(new tbio(dd.bdev, 200 + 16 * i, READ));
  for (tbio *t : many) generic_make_request(t->bio);
  for (tbio *t : many) wait_for_completion(&t->done);
  for (tbio *t : many) delete t;
  simdisk_get_stats(dd.d, &st);
  EXPECT_EQ(st.unplugs, 2);
}

TEST_F(disk_test, the_unplug_timer_starts_a_plugged_queue_after_its_delay) {
  simdisk_config cfg = config(SIMDISK_THREAD);
  cfg.request_based = true;
  disk_and_dev dd(cfg);
  request_queue_t *q = simdisk_queue(dd.d);
  // A single bio stays below the four requests that would unplug the queue at once, so the timer
  // alone can start it.
  q->unplug_delay = 50;
  tbio b(dd.bdev, 0, READ);
  // The time is taken before the bio is submitted, so the measured span includes the whole delay.
  // The unsigned difference stays right even if jiffies wraps.
  unsigned long start = jiffies;
  generic_make_request(b.bio);
  wait_for_completion(&b.done);
  EXPECT_GE(jiffies - start, 50u);
  EXPECT_EQ(b.err, 0);
  struct simdisk_stats st;
  simdisk_get_stats(dd.d, &st);
  EXPECT_EQ(st.unplugs, 1);
}

TEST_F(disk_test, latency_and_hold_delay_completions) {
  disk_and_dev dd(config(SIMDISK_THREAD));
  simdisk_set_latency(dd.d, 30);
  tbio slow(dd.bdev, 0, READ);
  unsigned long start = jiffies;
  EXPECT_EQ(slow.run(), 0);
  EXPECT_GE(jiffies - start, 30u);
  // Latency is switched off again so that the hold alone can keep the next bio waiting.
  simdisk_set_latency(dd.d, 0);

  simdisk_hold(dd.d, true);
  tbio held(dd.bdev, 8, READ);
  generic_make_request(held.bio);
  // A result of 0 means the wait timed out: the bio was still pending after 20 jiffies.
  EXPECT_EQ(wait_for_completion_timeout(&held.done, 20), 0u);
  simdisk_hold(dd.d, false);
  wait_for_completion(&held.done);
  EXPECT_EQ(held.err, 0);
}

// A hold set while the thread is busy with a batch it took before still holds what comes after:
// a sync read, which waits apart from the batches, too. The thread is kept inside the batch by
// an end-io (which runs on it on a memory disk) that spins until told.
std::atomic<bool> endio_entered, endio_go;
int spinning_end_io(struct bio *bio, unsigned int done, int err) {
  endio_entered = true;
  while (!endio_go) host_cpu_relax();
  return tbio::end_io(bio, done, err);
}

TEST_F(disk_test, a_hold_set_while_the_thread_serves_a_batch_holds_a_sync_read_submitted_after_it) {
  disk_and_dev dd(config(SIMDISK_THREAD));
  endio_entered = false;
  endio_go = false;
  tbio taken(dd.bdev, 0, READ);
  taken.bio->bi_end_io = spinning_end_io;
  generic_make_request(taken.bio);
  while (!endio_entered) host_cpu_relax();
  simdisk_hold(dd.d, true);
  tbio sync(dd.bdev, 8, READ);
  sync.bio->bi_rw |= 1 << BIO_RW_SYNC;
  generic_make_request(sync.bio);
  endio_go = true;
  wait_for_completion(&taken.done);
  bool went = wait_for_completion_timeout(&sync.done, 60) != 0;
  EXPECT_FALSE(went) << "a sync read went while the disk was held";
  simdisk_hold(dd.d, false);
  if (!went) wait_for_completion(&sync.done);
  EXPECT_EQ(sync.err, 0);
}

// The disk takes bios on a ring of 4,096 slots and the rest on a list: a held disk with more
// queued than that, from several submitters at once, still completes each once with its data.
TEST_F(disk_test, bios_beyond_the_submission_ring_from_several_submitters_all_complete) {
  disk_and_dev dd(config(SIMDISK_THREAD, 40000));
  const int submitters = 4, each = 1100;
  std::vector<std::unique_ptr<tbio>> bios;
  for (int i = 0; i < submitters * each; i++) bios.emplace_back(new tbio(dd.bdev, (sector_t)i * 8, WRITE, 1, (unsigned char)i));
  simdisk_hold(dd.d, true);
  struct process *p = process_create("dd");
  std::vector<struct task_struct *> threads;
  for (int t = 0; t < submitters; t++)
    threads.push_back(process_thread(p, [&, t] {
      for (int i = t; i < submitters * each; i += submitters) generic_make_request(bios[i]->bio);
      return 0;
    }));
  for (struct task_struct *th : threads) task_join(th);
  process_put(p);
  for (auto &b : bios) EXPECT_FALSE(b->completed());
  simdisk_hold(dd.d, false);
  for (int i = 0; i < submitters * each; i++) {
    wait_for_completion(&bios[i]->done);
    ASSERT_EQ(bios[i]->left, std::vector<unsigned int>{0}) << "bio " << i;
    EXPECT_EQ(bios[i]->err, 0);
    unsigned char got[PAGE_SIZE];
    ASSERT_EQ(simdisk_medium_read(dd.d, (sector_t)i * 8, got, sizeof got), 0);
    EXPECT_EQ(got[0], (unsigned char)i);
    EXPECT_EQ(got[PAGE_SIZE - 1], (unsigned char)i);
  }
  struct simdisk_stats st;
  simdisk_get_stats(dd.d, &st);
  EXPECT_EQ(st.writes, submitters * each);
}

// A submitter that outruns the disk's thread, while each pick-up waits a tick, fills the ring
// and goes on on the list: its bios still complete in the order it gave them, and the last
// version of the page it keeps rewriting lands last.
TEST_F(disk_test, a_submitters_bios_keep_its_order_across_the_ring_and_the_list_beyond_it) {
  disk_and_dev dd(config(SIMDISK_THREAD));
  simdisk_set_latency(dd.d, 1);
  const int count = 20000;
  std::vector<std::unique_ptr<tbio>> bios;
  for (int i = 0; i < count; i++) bios.emplace_back(new tbio(dd.bdev, 0, WRITE, 1, (unsigned char)(i % 251)));
  tbio::completions = 0;
  for (auto &b : bios) generic_make_request(b->bio);
  int out_of_order = 0;
  for (int i = 0; i < count; i++) {
    wait_for_completion(&bios[i]->done);
    if (bios[i]->order != i) out_of_order++;
  }
  EXPECT_EQ(out_of_order, 0);
  unsigned char got[PAGE_SIZE];
  ASSERT_EQ(simdisk_medium_read(dd.d, 0, got, sizeof got), 0);
  EXPECT_EQ(got[0], (unsigned char)((count - 1) % 251)) << "an earlier write landed last";
}

// With several completion threads, each submitter's bios stay in its order (a later write of
// the same sector lands last) while the submitters' bios are completed by more than one thread,
// also on an image, whose transfers run side by side; a hold holds them all.
TEST_F(disk_test, several_completion_threads_keep_each_submitters_order) {
  std::string path = "/tmp/xsn-disk-test-" + std::to_string(getpid()) + ".img";
  for (bool image : {false, true}) {
    SCOPED_TRACE(image ? "image" : "memory");
    simdisk_config cfg = config(SIMDISK_THREAD);
    cfg.threads = 4;
    if (image) cfg.image = path.c_str();
    int before = sched_live_threads();
    disk_and_dev dd(cfg);
    EXPECT_EQ(sched_live_threads(), before + (image ? 8 : 4));  // an image lane has its interrupt thread too
    const int submitters = 4, versions = 40;
    std::vector<std::unique_ptr<tbio>> bios;  // submitter t's version v at t * versions + v
    for (int t = 0; t < submitters; t++)
      for (int v = 1; v <= versions; v++) bios.emplace_back(new tbio(dd.bdev, (sector_t)t * 8, WRITE, 1, (unsigned char)(t * versions + v)));
    simdisk_hold(dd.d, true);
    struct process *p = process_create("dd");
    std::vector<struct task_struct *> threads;
    for (int t = 0; t < submitters; t++)
      threads.push_back(process_thread(p, [&, t] {
        for (int v = 0; v < versions; v++) generic_make_request(bios[t * versions + v]->bio);
        return 0;
      }));
    for (struct task_struct *th : threads) task_join(th);
    process_put(p);
    for (auto &b : bios) EXPECT_FALSE(b->completed());
    simdisk_hold(dd.d, false);
    std::set<struct task_struct *> completers;
    for (auto &b : bios) {
      wait_for_completion(&b->done);
      EXPECT_EQ(b->err, 0);
      EXPECT_EQ(b->in_irq, 1);
      completers.insert(b->task);
    }
    EXPECT_GT(completers.size(), 1u) << "one thread completed every submitter's bios";
    for (int t = 0; t < submitters; t++) {
      unsigned char got[PAGE_SIZE];
      ASSERT_EQ(simdisk_medium_read(dd.d, (sector_t)t * 8, got, sizeof got), 0);
      EXPECT_EQ(got[0], (unsigned char)(t * versions + versions)) << "submitter " << t << "'s last write did not land last";
    }
  }
  unlink(path.c_str());
}

// On an image the completions of the last bios are still with the interrupt thread when the
// lane leaves: teardown waits for them too.
TEST_F(disk_test, teardown_finishes_queued_bios_and_joins_the_completion_thread) {
  std::string path = "/tmp/xsn-disk-test-" + std::to_string(getpid()) + ".img";
  for (bool image : {false, true}) {
    SCOPED_TRACE(image ? "image" : "memory");
    int before = sched_live_threads();
    simdisk_config cfg = config(SIMDISK_THREAD);
    if (image) cfg.image = path.c_str();
    struct simdisk *d = simdisk_create(&cfg);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(sched_live_threads(), before + (image ? 2 : 1));
    struct block_device *bdev = bdget(simdisk_devt(d, 0));
    ASSERT_EQ(blkdev_get(bdev, FMODE_READ, 0), 0);
    simdisk_hold(d, true);
    std::vector<std::unique_ptr<tbio>> bios;
    for (int i = 0; i < 64; i++) {
      bios.emplace_back(new tbio(bdev, (sector_t)i * 16, READ));
      generic_make_request(bios.back()->bio);
    }
    blkdev_put(bdev);
    simdisk_destroy(d);
    for (auto &b : bios) EXPECT_TRUE(b->completed());
    EXPECT_EQ(sched_live_threads(), before);
  }
  unlink(path.c_str());
}

TEST_F(disk_test, disks_share_their_major_and_the_tap_sees_every_bio) {
  simdisk_config a = config(SIMDISK_INLINE), b = config(SIMDISK_INLINE);
  b.name = "sdy";
  // Both disks use major 8, so the second needs its own range of minors; its whole-disk device is
  // then 8:16.
  b.first_minor = 16;
  struct simdisk *da = simdisk_create(&a), *db = simdisk_create(&b);
  ASSERT_NE(da, nullptr);
  ASSERT_NE(db, nullptr);
  // Asking for major 8 fails while a disk has it registered, which makes this call a probe for
  // whether the major is still held.
  EXPECT_EQ(register_blkdev(8, "sd"), -EBUSY);
  std::vector<sector_t> seen;
  // The function captures nothing, so it converts to the plain function pointer the tap takes; the
  // vector reaches it through the argument and has to outlive the disk's I/O.
  simdisk_set_tap(db, [](struct simdisk *, struct bio *bio, void *arg) { ((std::vector<sector_t> *)arg)->push_back(bio->bi_sector); }, &seen);
  struct block_device *bdev = bdget(simdisk_devt(db, 0));
  ASSERT_EQ(bdev->bd_dev, MKDEV(8, 16));
  ASSERT_EQ(blkdev_get(bdev, FMODE_READ, 0), 0);
  tbio t(bdev, 40, READ);
  EXPECT_EQ(t.run(), 0);
  EXPECT_EQ(seen, (std::vector<sector_t>{40}));
  blkdev_put(bdev);
  simdisk_destroy(da);
  EXPECT_EQ(register_blkdev(8, "sd"), -EBUSY);  // sdy still holds it
  simdisk_destroy(db);
  // Only after the last of the two disks is gone is the major free; the registration made by this
  // probe is then given back.
  EXPECT_EQ(register_blkdev(8, "sd"), 0);
  unregister_blkdev(8, "sd");
}

}  // namespace
