// Covers backupdriver/cow_virt: reads and writes of a snapshot device through process I/O, served from the origin (with the interlock), from a chunk in flight and from the backing file by a real IO thread; requests split at a chunk boundary; origin errors; an invalid session's rules for the agent and for other processes with the fallback cache; a failing piece of a split request.
#include "backupdriver/cow_virt.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "backupdriver/clone.h"
#include "backupdriver/cow_iothread.h"
#include "backupdriver/cow_request.h"
#include "backupdriver/mrf.h"
#include "drivers/disk.h"
#include "kernel/fs.h"
#include "kernel/jiffies.h"
#include "kernel/module.h"
#include "kernel/pause.h"
#include "kernel/printk.h"
#include "kernel/uaccess.h"
#include "tests/backupdriver/filled_disk.h"
#include "tests/backupdriver/session_fixture.h"
#include "tests/support/test_bio.h"

namespace {

const sector_t part_start = 2048, part_sects = 4096;  // 32 chunks

unsigned char old_byte(u64 pos) { return (unsigned char)((pos >> 9) * 13 + 1); }  // per partition byte

void count_bio(struct simdisk *, struct bio *bio, void *arg) {
  if (bio_data_dir(bio) == READ && bio->bi_size == 65536) ((std::atomic<int> *)arg)->fetch_add(1);
}

class virt_test : public session_test_base {
 protected:
  struct simdisk *d = nullptr;
  struct block_device *part = nullptr;
  struct cow_session *cs = nullptr;
  int clone_id = 0;
  struct process *agent = nullptr, *other = nullptr;
  struct task_struct *io_thread = nullptr;
  std::string backing;
  int backing_fd = -1;
  std::atomic<int> chunk_reads{0};  // 64 KiB reads of the origin: chunk captures
  unsigned int saved_scale = 1;

  virtual int origin_completion() { return SIMDISK_INLINE; }

  void SetUp() override {
    saved_scale = time_scale();
    time_scale_set(50);  // the IO thread's 5,000-tick cycles pass in 100 ms
    session_test_base::SetUp();
    fs_init();
    blk_dev_init();
    ASSERT_EQ(module_load(THIS_MODULE), 0);  // the caches and the bio-pair pool

    simdisk_config c;
    c.name = "sdo";
    c.capacity = part_start + part_sects;
    c.completion = origin_completion();
    make_filled_disk(c, part_start, part_sects, old_byte, &d, &part);
    ASSERT_EQ(set_mrf(part, cow_request, savedMRFS), 0);
    simdisk_set_tap(d, count_bio, &chunk_reads);

    cs = build_session(8, 0, part_start, part_sects);
    ASSERT_NE(cs, nullptr);
    clone_id = blkdev_clone(simdisk_devt(d, 1), cs, virt_request);
    ASSERT_EQ(clone_id, 1);
    list_session(cs, clone_id);
    started.push_back(cs);
    ASSERT_EQ(sys_mknod("/dev/xsn1", S_IFBLK, MKDEV(CLONE_MAJOR, 1)), 0);
    ASSERT_EQ(sys_mknod("/dev/sdo1", S_IFBLK, simdisk_devt(d, 1)), 0);
    agent = process_create("zel-agent");
    other = process_create("dd");
  }
  void TearDown() override {
    mem_fault_clear();
    stop_io_thread();
    runIOCleanup(cs);
    unlist_session(cs);
    blkdev_unclone(clone_id);
    unset_mrf(part, savedMRFS);
    put_saved_mrfs(savedMRFS);
    process_put(agent);
    process_put(other);
    if (!backing.empty()) unlink(backing.c_str());
    sys_unlink("/dev/xsn1");
    sys_unlink("/dev/sdo1");
    blkdev_put(part);
    simdisk_destroy(d);
    EXPECT_EQ(module_unload(THIS_MODULE), 0);
    blk_dev_exit();
    fs_exit();
    session_test_base::TearDown();
    time_scale_set(saved_scale);
  }

  // The agent lends one IO thread with its backing file, as RunIOThread does.
  void start_io_thread() {
    backing = testing::TempDir() + "virt_test." + std::to_string(getpid()) + ".cow";
    unlink(backing.c_str());
    struct task_struct *t = process_thread(agent, [&] {
      backing_fd = (int)sys_open(backing.c_str(), O_RDWR | O_CREAT, 0600);
      return 0;
    });
    ASSERT_EQ(task_join(t), 0);
    ASSERT_GE(backing_fd, 0);
    struct mm_struct *mm = process_mm(agent);
    unsigned long buf = mm_map(mm, 65536, VM_READ | VM_WRITE);
    unsigned long rec = mm_map(mm, sizeof(struct kq_thread_info), VM_READ | VM_WRITE);
    struct kq_thread_info ti = {0, clone_id, backing_fd, 65536, (user_ptr32)buf};
    memcpy(mm_host_addr(mm, rec, sizeof ti), &ti, sizeof ti);
    io_thread = process_thread(agent, [rec] { return handel_RunIOThread(rec); });
    wait_for_completion(&cs->thread_info->io_thread_done);
  }
  void stop_io_thread() {
    if (!io_thread) return;
    atomic_inc(&cs->thread_info->io_threads_stop);
    wake_up(&cs->thread_info->io_threads[0]->io_wait);
    EXPECT_EQ(task_join(io_thread), 0);
    io_thread = nullptr;
  }
  // Waits until the IO thread has written every queued chunk copy.
  void wait_stored() {
    while (atomic_read(&cs->thread_info->io_threads[0]->pending_io) > 0) msleep(10);
  }

  // Process I/O on a device node from process p: the bytes moved or -errno.
  static long io(struct process *p, const char *node, int rw, u64 pos, std::vector<unsigned char> &buf) {
    long ret = 0;
    struct task_struct *t = process_thread(p, [&] {
      unsigned long u = mm_map(current->mm, buf.size(), VM_READ | VM_WRITE);
      auto *host = (unsigned char *)mm_host_addr(current->mm, u, buf.size());
      long fd = sys_open(node, O_RDWR, 0);
      if (fd < 0) return (ret = fd), 0;
      if (rw == WRITE) memcpy(host, buf.data(), buf.size());
      ret = rw == WRITE ? sys_pwrite64((unsigned)fd, u, buf.size(), (loff_t)pos) : sys_pread64((unsigned)fd, u, buf.size(), (loff_t)pos);
      if (rw == READ) memcpy(buf.data(), host, buf.size());
      sys_close((unsigned)fd);
      mm_unmap(current->mm, u);
      return 0;
    });
    task_join(t);
    return ret;
  }
  std::vector<unsigned char> read_clone(struct process *p, u64 pos, size_t len, long *ret = nullptr) {
    std::vector<unsigned char> buf(len, 0xcc);
    long r = io(p, "/dev/xsn1", READ, pos, buf);
    if (ret) *ret = r;
    else EXPECT_EQ(r, (long)len);
    return buf;
  }
  long write_node(struct process *p, const char *node, u64 pos, size_t len, unsigned char fill) {
    std::vector<unsigned char> buf(len, fill);
    return io(p, node, WRITE, pos, buf);
  }
  // write_node in a thread of p, which raises *done as the write returns; the thread's exit
  // code is the bytes written.
  struct task_struct *write_in_thread(struct process *p, const char *node, u64 pos, size_t len, unsigned char fill,
                                      std::atomic<bool> *done) {
    return process_thread(p, [=, this] {
      int r = (int)write_node(p, node, pos, len, fill);
      done->store(true);
      return r;
    });
  }
  // The bytes expected of the frozen image at partition position pos, len long, with the
  // ranges written through the snapshot device in `writes` ({pos, len, fill}).
  struct span {
    u64 pos, len;
    unsigned char fill;
  };
  static void expect_image(const std::vector<unsigned char> &got, u64 pos, std::vector<span> writes = {}) {
    for (size_t i = 0; i < got.size(); i++) {
      u64 p = pos + i;
      unsigned char want = old_byte(p);
      for (auto &w : writes)
        if (p >= w.pos && p < w.pos + w.len) want = w.fill;
      if (got[i] != want) {
        ADD_FAILURE() << "byte " << p << ": " << (int)got[i] << ", not " << (int)want;
        return;
      }
    }
  }
};

TEST_F(virt_test, reads_show_the_frozen_image_from_the_origin_memory_and_the_backing_file) {
  // Untouched: from the origin; at sector 124 the page is split over chunks 0 and 1.
  expect_image(read_clone(other, 0, 65536 * 2), 0);
  expect_image(read_clone(agent, 124 * 512, 4096), 124 * 512);
  EXPECT_EQ(cs->write_locks.rb_node, nullptr);  // every registration ended with its read

  // An origin write: chunk 3 is captured. With no IO thread yet its old contents stay in
  // memory, where reads find them; once the thread has stored them, reads go to the file.
  EXPECT_EQ(write_node(other, "/dev/sdo1", 3 * 65536 + 512, 8192, 0xee), 8192);
  EXPECT_EQ(chunk_reads.load(), 1);
  expect_image(read_clone(agent, 3 * 65536, 65536), 3 * 65536);
  start_io_thread();
  wait_stored();
  struct if_chunk *ic = get_and_inc_if(cs, 3);
  EXPECT_EQ(ic, nullptr);  // stored: nothing in flight
  if (ic) put_and_dec_if(cs, ic);
  expect_image(read_clone(other, 3 * 65536, 65536), 3 * 65536);
  EXPECT_EQ(chunk_reads.load(), 1);
}

TEST_F(virt_test, writes_land_in_the_snapshot_and_never_on_the_origin) {
  // A page across chunks 0 and 1, neither preserved: both are captured and merged.
  EXPECT_EQ(write_node(other, "/dev/xsn1", 124 * 512, 4096, 0x5a), 4096);
  EXPECT_EQ(chunk_reads.load(), 2);
  std::vector<unsigned char> origin(65536 * 2);
  ASSERT_EQ(simdisk_medium_read(d, part_start, origin.data(), origin.size()), 0);
  expect_image(origin, 0);
  expect_image(read_clone(agent, 0, 65536 * 2), 0, {{124 * 512, 4096, 0x5a}});

  // An origin write to chunk 0 now needs no copy, and the snapshot keeps its own version.
  EXPECT_EQ(write_node(other, "/dev/sdo1", 0, 4096, 0x11), 4096);
  EXPECT_EQ(chunk_reads.load(), 2);
  // A second snapshot write to chunk 1, still in flight, is merged into its pages.
  EXPECT_EQ(write_node(agent, "/dev/xsn1", 65536 + 8192, 4096, 0x6b), 4096);
  start_io_thread();
  wait_stored();
  // Stored: a write now goes to the backing file through the IO thread.
  EXPECT_EQ(write_node(agent, "/dev/xsn1", 65536 + 16384, 4096, 0x7c), 4096);
  std::vector<span> mine = {{124 * 512, 4096, 0x5a}, {65536 + 8192, 4096, 0x6b}, {65536 + 16384, 4096, 0x7c}};
  expect_image(read_clone(other, 0, 65536 * 2), 0, mine);
  EXPECT_EQ(chunk_reads.load(), 2);
  EXPECT_FALSE(is_error(cs));
}

TEST_F(virt_test, a_failed_capture_fails_the_write_and_the_session) {
  simdisk_inject_error(d, READ, part_start + 5 * 128, 128);
  EXPECT_EQ(write_node(other, "/dev/xsn1", 5 * 65536, 4096, 0x5a), -EIO);
  EXPECT_STREQ(cs->errorMsg, "COPY CHUNK ERROR");
}

TEST_F(virt_test, an_origin_read_error_reaches_the_agent_only) {
  simdisk_inject_error(d, READ, part_start + 7 * 128, 128);
  long ret;
  read_clone(other, 7 * 65536, 4096, &ret);
  EXPECT_EQ(ret, 4096);  // other processes are never shown an error
  read_clone(agent, 7 * 65536, 4096, &ret);
  EXPECT_EQ(ret, -EIO);  // the agent must not back up data that was never read
  EXPECT_FALSE(is_error(cs));
  EXPECT_EQ(cs->write_locks.rb_node, nullptr);
}

TEST_F(virt_test, an_invalid_session_fails_the_agent_and_caches_the_writes_of_others) {
  invalidate_session(cs, "FILE ERROR");
  long ret;
  read_clone(agent, 0, 4096, &ret);
  EXPECT_EQ(ret, -EIO);
  EXPECT_EQ(write_node(agent, "/dev/xsn1", 0, 4096, 0x33), -EIO);
  EXPECT_EQ(write_node(other, "/dev/xsn1", 9 * 65536, 4096, 0x44), 4096);
  EXPECT_EQ(cs->spc->size, 1);
  expect_image(read_clone(other, 9 * 65536, 4096), 9 * 65536, {{9 * 65536, 4096, 0x44}});
  expect_image(read_clone(other, 9 * 65536 + 512, 4096), 9 * 65536 + 512);  // another start: the origin
  std::vector<unsigned char> origin(4096);
  ASSERT_EQ(simdisk_medium_read(d, part_start + 9 * 128, origin.data(), origin.size()), 0);
  expect_image(origin, 9 * 65536);
  EXPECT_EQ(chunk_reads.load(), 0);

  // The agent's refusal carries the end-of-device flag.
  struct page *pg = alloc_page(GFP_KERNEL);
  struct bio *bio = bio_alloc(GFP_KERNEL, 1);
  struct block_device *xsn = bdget(MKDEV(CLONE_MAJOR, clone_id));
  struct task_struct *t = process_thread(agent, [&] {
    EXPECT_EQ(blkdev_get(xsn, FMODE_READ, 0), 0);
    bio->bi_bdev = xsn;
    bio_add_page(bio, pg, PAGE_SIZE, 0);
    int err = 1;
    bio->bi_private = &err;
    bio->bi_end_io = [](struct bio *b, unsigned int, int e) {
      *(int *)b->bi_private = e;
      return 0;
    };
    generic_make_request(bio);
    EXPECT_EQ(err, -EIO);
    EXPECT_TRUE(bio_flagged(bio, BIO_EOF));
    blkdev_put(xsn);
    return 0;
  });
  task_join(t);
  bio_put(bio);
  __free_page(pg);
}

// A write flagged read-ahead is still a write: it lands in the snapshot and never on the
// origin, as a read passed on to the origin would.
TEST_F(virt_test, a_write_with_the_read_ahead_flag_lands_in_the_snapshot) {
  struct block_device *xsn = bdget(MKDEV(CLONE_MAJOR, clone_id));
  struct task_struct *t = process_thread(other, [&] {
    EXPECT_EQ(blkdev_get(xsn, FMODE_READ | FMODE_WRITE, 0), 0);
    tbio w(xsn, 6 * 128, WRITE | (1 << BIO_RW_AHEAD), 1, 0x6e);
    EXPECT_EQ(w.run(), 0);
    EXPECT_EQ(w.byte(0), 0x6e);
    blkdev_put(xsn);
    return 0;
  });
  task_join(t);
  expect_image(read_clone(other, 6 * 65536, 8192), 6 * 65536, {{6 * 65536, 4096, 0x6e}});
  std::vector<unsigned char> origin(8192);
  ASSERT_EQ(simdisk_medium_read(d, part_start + 6 * 128, origin.data(), origin.size()), 0);
  expect_image(origin, 6 * 65536);  // never on the origin
  EXPECT_FALSE(is_error(cs));
}

TEST_F(virt_test, the_fallback_cache_recycles_its_oldest_entry_when_full) {
  invalidate_session(cs, "FILE ERROR");
  struct page *pg = alloc_page(GFP_KERNEL);
  struct bio *bio = bio_alloc(GFP_KERNEL, 1);
  bio->bi_io_vec[0] = {pg, PAGE_SIZE, 0};
  bio->bi_vcnt = 1;
  bio->bi_size = PAGE_SIZE;
  for (sector_t s = 0; s < 2560; s++) {
    memset(page_address(pg), (int)(s & 0xff), PAGE_SIZE);
    bio->bi_sector = s * 8;
    ASSERT_EQ(cached_io(cs, bio, WRITE), 1);
  }
  EXPECT_EQ(cs->spc->size, 2560);
  bio->bi_sector = 1;  // a read miss adds nothing
  EXPECT_EQ(cached_io(cs, bio, READ), 0);
  bio->bi_sector = 99999;  // a write miss takes the least recently used entry: sector 0's
  memset(page_address(pg), 0xab, PAGE_SIZE);
  EXPECT_EQ(cached_io(cs, bio, WRITE), 1);
  EXPECT_EQ(cs->spc->size, 2560);
  bio->bi_sector = 0;
  EXPECT_EQ(cached_io(cs, bio, READ), 0);
  bio->bi_sector = 99999;
  memset(page_address(pg), 0, PAGE_SIZE);
  EXPECT_EQ(cached_io(cs, bio, READ), 1);
  EXPECT_EQ(((unsigned char *)page_address(pg))[100], 0xab);
  bio->bi_sector = 8;
  EXPECT_EQ(cached_io(cs, bio, READ), 1);
  EXPECT_EQ(((unsigned char *)page_address(pg))[0], 1);
  bio->bi_vcnt = 0;
  bio_put(bio);
  __free_page(pg);
}

TEST_F(virt_test, a_split_request_whose_second_piece_fails_completes_once_and_gives_everything_back) {
  // Chunk 1 preserved and stored, chunk 0 untouched: a page at sector 124 reads chunk 0 from
  // the origin and chunk 1 from the file; the file piece cannot get its unit.
  EXPECT_EQ(write_node(other, "/dev/sdo1", 65536, 4096, 0x21), 4096);
  start_io_thread();
  wait_stored();
  struct mem_fault f = {};
  f.atomic_only = 1;
  f.nth = 2;  // the origin piece's saved_info first, then the file piece's unit
  f.count = 2;
  mem_fault_set(&f);
  long ret;
  read_clone(agent, 124 * 512, 4096, &ret);
  mem_fault_clear();
  EXPECT_EQ(ret, -EIO);
  EXPECT_STREQ(cs->errorMsg, "OUT OF MEMORY");
  EXPECT_EQ(cs->write_locks.rb_node, nullptr);
  EXPECT_EQ(cs->write_locked.rb_node, nullptr);
}

TEST_F(virt_test, a_device_destroyed_under_the_agents_reads_fails_them_and_frees_nothing_in_use) {
  const int readers = 4;
  std::atomic<int> opened{0}, reads{0}, refused{0};
  std::vector<struct task_struct *> threads;
  for (int t = 0; t < readers; t++)
    threads.push_back(process_thread(agent, [&, t] {
      long fd = sys_open("/dev/xsn1", O_RDONLY, 0);
      if (fd < 0) return 1;
      opened++;
      unsigned long u = mm_map(current->mm, 4096, VM_READ | VM_WRITE);
      for (u64 pos = (u64)t * 65536;; pos = (pos + 4096 * 7) % (part_sects * 512)) {
        if (sys_pread64((unsigned)fd, u, 4096, (loff_t)pos) != 4096) break;
        reads++;
      }
      refused++;
      sys_close((unsigned)fd);
      return 0;
    }));
  while (opened.load() < readers || reads.load() < 200) yield();
  blkdev_unclone(clone_id);  // as a stop does, the agent's opens still held
  for (struct task_struct *t : threads) EXPECT_EQ(task_join(t), 0);
  EXPECT_EQ(refused.load(), readers);
  EXPECT_EQ(get_blkdev_replica(clone_id), nullptr);
}

// The origin completes on its own thread, so a capture can be held in the disk.
class virt_race_test : public virt_test {
 protected:
  int origin_completion() override { return SIMDISK_THREAD; }
};

TEST_F(virt_race_test, snapshot_requests_meeting_a_capture_wait_for_it_and_see_the_old_contents) {
  struct process *writer = process_create("dd");
  simdisk_hold(d, true);
  struct task_struct *origin_write =
      process_thread(writer, [&] { return (int)write_node(writer, "/dev/sdo1", 4 * 65536, 4096, 0xee); });
  while (!chunk_reads.load()) yield();  // the capture's read is in the disk
  std::vector<unsigned char> got;
  std::atomic<bool> read_done{false};
  struct task_struct *snap_read = process_thread(agent, [&] {
    got = read_clone(agent, 4 * 65536, 8192);
    read_done = true;
    return 0;
  });
  std::atomic<bool> write_done{false};
  struct task_struct *snap_write = write_in_thread(other, "/dev/xsn1", 4 * 65536 + 4096, 4096, 0x5a, &write_done);
  msleep(30);
  EXPECT_FALSE(read_done.load());  // both wait for the capture
  EXPECT_FALSE(write_done.load());
  simdisk_hold(d, false);
  EXPECT_EQ(task_join(origin_write), 4096);
  EXPECT_EQ(task_join(snap_read), 0);
  EXPECT_EQ(task_join(snap_write), 4096);
  process_put(writer);
  expect_image(std::vector<unsigned char>(got.begin(), got.begin() + 4096), 4 * 65536);
  expect_image(read_clone(other, 4 * 65536, 65536), 4 * 65536, {{4 * 65536 + 4096, 4096, 0x5a}});
  EXPECT_EQ(chunk_reads.load(), 1);
  start_io_thread();
  wait_stored();  // the backing file holds the merged chunk
  expect_image(read_clone(agent, 4 * 65536, 65536), 4 * 65536, {{4 * 65536 + 4096, 4096, 0x5a}});
}

// A snapshot read registers in the interlock before it takes session_work_lock. An origin write
// of the chunk that gets the lock first captures the chunk and then waits for that read; the
// read, finding the chunk in flight, drops its registration, reads the capture and lets it go.
TEST_F(virt_race_test, a_read_registered_before_the_lock_holds_back_a_write_that_gets_there_first) {
  if (pause_arm("virt:before-prep", "zel-agent") == -ENOSYS) GTEST_SKIP() << "built without the test seams";
  const u64 pos = 6 * 65536;
  std::vector<unsigned char> got;
  struct task_struct *snap_read = process_thread(agent, [&] {
    got = read_clone(agent, pos, 4096);
    return 0;
  });
  ASSERT_EQ(pause_wait_parked("virt:before-prep", 1, 10000), 0);
  struct process *writer = process_create("dd");
  std::atomic<bool> write_done{false};
  struct task_struct *origin_write = write_in_thread(writer, "/dev/sdo1", pos, 4096, 0xee, &write_done);
  while (!chunk_reads.load()) yield();  // captured, or on the way
  msleep(30);
  EXPECT_FALSE(write_done.load());  // held back by the registered read
  pause_release("virt:before-prep");
  EXPECT_EQ(task_join(snap_read), 0);
  EXPECT_EQ(task_join(origin_write), 4096);
  process_put(writer);
  expect_image(got, pos);
  std::vector<unsigned char> now(4096, 0);
  EXPECT_EQ(io(other, "/dev/sdo1", READ, pos, now), 4096);
  EXPECT_EQ(now, std::vector<unsigned char>(4096, 0xee));
  expect_image(read_clone(other, pos, 65536), pos);
  EXPECT_EQ(chunk_reads.load(), 1);
}

// Two reads of one chunk register outside session_work_lock. The one that found no node and
// made its own meanwhile finds the other's at its insertion: one node, counting both reads,
// and a write of the chunk waits for both.
TEST_F(virt_race_test, reads_registering_one_chunk_together_share_one_node) {
  if (pause_arm("virt:registering", "zel-agent") == -ENOSYS) GTEST_SKIP() << "built without the test seams";
  const u64 pos = 9 * 65536;
  std::vector<unsigned char> first, second;
  struct task_struct *a = process_thread(agent, [&] {
    first = read_clone(agent, pos, 4096);
    return 0;
  });
  ASSERT_EQ(pause_wait_parked("virt:registering", 1, 10000), 0);
  ASSERT_EQ(pause_arm("virt:before-prep", nullptr, 2), 0);
  struct task_struct *b = process_thread(other, [&] {
    second = read_clone(other, pos + 4096, 4096);
    return 0;
  });
  ASSERT_EQ(pause_wait_parked("virt:before-prep", 1, 10000), 0);
  pause_release("virt:registering");
  ASSERT_EQ(pause_wait_parked("virt:before-prep", 2, 10000), 0);
  unsigned long flags;
  spin_lock_irqsave(&cs->write_list_lock, flags);
  struct rb_wl *node = rb_serach_wl(&cs->write_locks, 9);
  int nodes = 0;
  for (struct rb_node *n = rb_first(&cs->write_locks); n; n = rb_next(n)) nodes++;
  sector_t reads = node ? node->reads : 0;
  spin_unlock_irqrestore(&cs->write_list_lock, flags);
  EXPECT_EQ(nodes, 1);
  EXPECT_EQ(reads, 2u);

  struct process *writer = process_create("dd");
  std::atomic<bool> write_done{false};
  struct task_struct *w = write_in_thread(writer, "/dev/sdo1", pos, 8192, 0xee, &write_done);
  msleep(30);
  EXPECT_FALSE(write_done.load());
  pause_release("virt:before-prep");
  EXPECT_EQ(task_join(a), 0);
  EXPECT_EQ(task_join(b), 0);
  EXPECT_EQ(task_join(w), 8192);
  process_put(writer);
  expect_image(first, pos);
  expect_image(second, pos + 4096);
  spin_lock_irqsave(&cs->write_list_lock, flags);
  EXPECT_EQ(rb_first(&cs->write_locks), nullptr);
  EXPECT_EQ(rb_first(&cs->write_locked), nullptr);
  spin_unlock_irqrestore(&cs->write_list_lock, flags);
}

}  // namespace
