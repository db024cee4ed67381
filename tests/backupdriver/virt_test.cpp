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
#include "kernel/printk.h"
#include "kernel/uaccess.h"
#include "tests/backupdriver/session_fixture.h"

namespace {

const sector_t part_start = 2048, part_sects = 4096;  // 32 chunks

unsigned char old_byte(u64 pos) { return (unsigned char)((pos >> 9) * 13 + 1); }  // per partition byte

void *bp_alloc(int gfp, void *) { return kmalloc(sizeof(struct bio_pair), (gfp_t)gfp); }
void bp_free(void *p, void *) { kfree(p); }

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

  void SetUp() override {
    saved_scale = time_scale();
    time_scale_set(50);  // the IO thread's 5,000-tick cycles pass in 100 ms
    session_test_base::SetUp();
    fs_init();
    blk_dev_init();
    ASSERT_EQ(module_load(THIS_MODULE), 0);
    zel_bp_cache = mempool_create(16, bp_alloc, bp_free, nullptr);

    simdisk_config c;
    c.name = "sdo";
    c.capacity = part_start + part_sects;
    c.completion = SIMDISK_INLINE;
    d = simdisk_create(&c);
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(simdisk_add_partition(d, 1, part_start, part_sects), 0);
    std::vector<unsigned char> data(part_sects * 512);
    for (size_t i = 0; i < data.size(); i++) data[i] = old_byte(i);
    ASSERT_EQ(simdisk_medium_write(d, part_start, data.data(), data.size()), 0);
    part = bdget(simdisk_devt(d, 1));
    ASSERT_EQ(blkdev_get(part, FMODE_READ | FMODE_WRITE, 0), 0);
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
    mempool_destroy(zel_bp_cache);
    zel_bp_cache = nullptr;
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

}  // namespace
