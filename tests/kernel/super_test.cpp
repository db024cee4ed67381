// Covers kernel/super: mount and unmount, get_super, the write-back cache with fsync and the periodic flush, freeze and thaw with real writer threads, misuse reports.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "kernel/boot.h"
#include "kernel/genhd.h"
#include "kernel/printk.h"
#include "kernel/super.h"

namespace {

#define DISK_SECTORS 4096
#define PART_START 64  // partition 1: 2048 sectors, 256 blocks of the file system
#define PART_SECTORS 2048
#define MNT "/mnt/a"

// A memory disk, completing inline. Its medium is read by the tests under the same lock.
struct memdisk {
  std::mutex lock;
  std::vector<char> data = std::vector<char>(DISK_SECTORS * 512, 0);
  std::atomic<long> write_bios{0}, max_bio_pages{0};
  std::atomic<bool> fail_writes{false};
};

int memdisk_mrf(request_queue_t *q, struct bio *bio) {
  auto *d = (memdisk *)q->queuedata;
  int write = bio_data_dir(bio) == WRITE;
  if (write && d->fail_writes) {
    bio_endio(bio, bio->bi_size, -EIO);
    return 0;
  }
  if (write) {
    d->write_bios++;
    long pages = bio_segments(bio);
    if (pages > d->max_bio_pages) d->max_bio_pages = pages;
  }
  std::lock_guard<std::mutex> g(d->lock);
  char *at = d->data.data() + bio->bi_sector * 512;
  struct bio_vec *bv;
  int i;
  bio_for_each_segment(bv, bio, i) {
    char *p = (char *)page_address(bv->bv_page) + bv->bv_offset;
    memcpy(write ? at : p, write ? p : at, bv->bv_len);
    at += bv->bv_len;
  }
  bio_endio(bio, bio->bi_size, 0);
  return 0;
}

const struct block_device_operations memdisk_fops = {};

class super_test : public testing::Test {
 protected:
  memdisk disk;
  struct gendisk *gd = nullptr;
  request_queue_t *q = nullptr;
  struct block_device *part = nullptr, *whole = nullptr;

  void SetUp() override {
    kernel_boot();
    ASSERT_EQ(register_blkdev(8, "sd"), 0);
    q = blk_alloc_queue(GFP_KERNEL);
    blk_queue_make_request(q, memdisk_mrf);
    q->queuedata = &disk;
    gd = alloc_disk(16);
    gd->major = 8;
    gd->first_minor = 0;
    strcpy(gd->disk_name, "sda");
    gd->fops = &memdisk_fops;
    gd->queue = q;
    set_capacity(gd, DISK_SECTORS);
    ASSERT_EQ(add_partition(gd, 1, PART_START, PART_SECTORS), 0);
    add_disk(gd);
    ASSERT_EQ(sys_mknod("/dev/sda", S_IFBLK, MKDEV(8, 0)), 0);
    ASSERT_EQ(sys_mknod("/dev/sda1", S_IFBLK, MKDEV(8, 1)), 0);
    part = bdget(MKDEV(8, 1));
    whole = bdget(MKDEV(8, 0));
    ASSERT_TRUE(part && whole);
  }
  void TearDown() override {
    sys_umount(MNT);  // what a failed test left mounted
    bdput(part);
    bdput(whole);
    del_gendisk(gd);
    blk_cleanup_queue(q);
    put_disk(gd);
    unregister_blkdev(8, "sd");
    kernel_shutdown();
  }

  // The medium at byte off of partition 1.
  std::vector<char> medium(loff_t off, size_t len) {
    std::lock_guard<std::mutex> g(disk.lock);
    const char *at = disk.data.data() + PART_START * 512 + off;
    return std::vector<char>(at, at + len);
  }
  bool medium_is(loff_t off, const std::vector<char> &want) { return medium(off, want.size()) == want; }
  static std::vector<char> pattern(size_t len, int seed) {
    std::vector<char> v(len);
    for (size_t i = 0; i < len; i++) v[i] = (char)(seed * 31 + i * 7 + 1);
    return v;
  }
  ssize_t write(loff_t pos, const std::vector<char> &v) { return fs_write(MNT, pos, v.data(), v.size()); }
};
using super_death = super_test;

// The periodic flush sleeps to deadlines taken at boot's time scale: set it before the boot.
class super_scaled_test : public super_test {
 protected:
  unsigned int old_scale = 0;
  void SetUp() override {
    old_scale = time_scale();
    time_scale_set(10);  // 5,000 ticks in half a second: a busy machine's delays stay well inside the margins
    super_test::SetUp();
  }
  void TearDown() override {
    super_test::TearDown();
    time_scale_set(old_scale);
  }
};

TEST_F(super_test, mount_opens_the_device_and_get_super_finds_it) {
  EXPECT_EQ(get_super(part), nullptr);
  ASSERT_EQ(sys_mount("/dev/sda1", MNT, 0), 0);
  EXPECT_EQ(part->bd_disk, gd);
  ASSERT_NE(part->bd_part, nullptr);
  EXPECT_EQ(part->bd_part->start_sect, (sector_t)PART_START);
  EXPECT_EQ(part->bd_contains, whole);

  struct super_block *sb = get_super(part);
  ASSERT_NE(sb, nullptr);
  EXPECT_EQ(sb->s_bdev, part);
  EXPECT_EQ(sb->s_dev, MKDEV(8, 1));
  EXPECT_EQ(sb->s_flags & MS_RDONLY, 0ul);
  EXPECT_STREQ(sb->s_id, "sda1");
  EXPECT_EQ(get_super(whole), nullptr);  // the partition carries it, not the disk
  drop_super(sb);

  ASSERT_EQ(sys_umount(MNT), 0);
  EXPECT_EQ(get_super(part), nullptr);
  EXPECT_EQ(part->bd_disk, nullptr);
  EXPECT_EQ(part->bd_contains, nullptr);
}

TEST_F(super_test, mount_and_umount_errors) {
  static const struct file_operations no_fops = {};
  ASSERT_EQ(register_chrdev(120, "xsndriver", &no_fops), 0);
  ASSERT_EQ(sys_mknod("/dev/xsndriver", S_IFCHR, MKDEV(120, 0)), 0);
  ASSERT_EQ(sys_mknod("/dev/sda7", S_IFBLK, MKDEV(8, 7)), 0);
  ASSERT_EQ(sys_mount("/dev/sda1", MNT, 0), 0);
  struct {
    const char *dev, *dir;
    int err;
  } cases[] = {
      {"/dev/sdz", "/mnt/b", -ENOENT},       {"/dev/xsndriver", "/mnt/b", -ENOTBLK},
      {"/dev/sda7", "/mnt/b", -ENXIO},       {"/dev/sda1", "/mnt/b", -EBUSY},  // carries one already
      {"/dev/sda", MNT, -EBUSY},             // mount point in use
      {"/dev/sda", "relative", -EINVAL},
  };
  for (auto &c : cases) EXPECT_EQ(sys_mount(c.dev, c.dir, 0), c.err) << c.dev << " at " << c.dir;
  EXPECT_EQ(sys_umount("/mnt/b"), -ENOENT);
  EXPECT_EQ(fs_write("/mnt/b", 0, "x", 1), -ENOENT);
  EXPECT_EQ(fs_write(MNT, (loff_t)PART_SECTORS * 512, "x", 1), -ENOSPC);
  EXPECT_EQ(fs_write(MNT, -1, "x", 1), -EINVAL);
  char buf[8];
  EXPECT_EQ(fs_read(MNT, (loff_t)PART_SECTORS * 512 - 3, buf, sizeof buf), 3);  // cut at the end
  EXPECT_EQ(sys_umount(MNT), 0);
  EXPECT_EQ(sys_umount(MNT), -ENOENT);
  // The whole disk is free to carry a file system of its own once the partition is unmounted.
  ASSERT_EQ(sys_mount("/dev/sda", MNT, 0), 0);
  EXPECT_EQ(sys_umount(MNT), 0);
  EXPECT_EQ(unregister_chrdev(120, "xsndriver"), 0);
}

TEST_F(super_test, writes_stay_in_the_cache_until_fsync_writes_them_to_the_partition) {
  {
    std::lock_guard<std::mutex> g(disk.lock);
    memset(disk.data.data(), 0x11, disk.data.size());
  }
  ASSERT_EQ(sys_mount("/dev/sda1", MNT, 0), 0);
  auto big = pattern(20 * PAGE_SIZE, 1), small = pattern(100, 2);
  ASSERT_EQ(write(0, big), (ssize_t)big.size());
  ASSERT_EQ(write(5000 + 40 * PAGE_SIZE, small), 100);  // inside a block: the rest comes from the disk
  EXPECT_EQ(fs_dirty_blocks(MNT), 21);
  EXPECT_FALSE(medium_is(0, big));
  std::vector<char> back(big.size());
  EXPECT_EQ(fs_read(MNT, 0, back.data(), back.size()), (ssize_t)back.size());
  EXPECT_EQ(back, big);

  EXPECT_EQ(fsync_bdev(part), 0);
  EXPECT_EQ(fs_dirty_blocks(MNT), 0);
  EXPECT_TRUE(medium_is(0, big));
  EXPECT_TRUE(medium_is(5000 + 40 * PAGE_SIZE, small));
  auto around = medium(40 * PAGE_SIZE, PAGE_SIZE);
  EXPECT_EQ(around[0], 0x11);
  EXPECT_EQ(around[PAGE_SIZE - 1], 0x11);
  EXPECT_GT(disk.max_bio_pages.load(), 1);  // consecutive blocks leave in bios of several pages
  {
    std::lock_guard<std::mutex> g(disk.lock);
    EXPECT_EQ(disk.data[PART_START * 512 - 1], 0x11);  // nothing before the partition
  }
  // Read back from the device once the cache let go of the clean blocks.
  struct super_block *sb = get_super(part);
  ASSERT_NE(sb, nullptr);
  EXPECT_EQ(sb->s_nr_cached, 0);
  drop_super(sb);
  EXPECT_EQ(fs_read(MNT, 0, back.data(), back.size()), (ssize_t)back.size());
  EXPECT_EQ(back, big);
  EXPECT_EQ(fsync_bdev(whole), 0);  // nothing mounted there: nothing to do
  ASSERT_EQ(sys_umount(MNT), 0);
}

TEST_F(super_test, umount_writes_out_and_a_failed_write_out_is_reported) {
  ASSERT_EQ(sys_mount("/dev/sda1", MNT, 0), 0);
  auto a = pattern(3 * PAGE_SIZE, 3);
  ASSERT_EQ(write(PAGE_SIZE, a), (ssize_t)a.size());
  ASSERT_EQ(sys_umount(MNT), 0);
  EXPECT_TRUE(medium_is(PAGE_SIZE, a));

  ASSERT_EQ(sys_mount("/dev/sda1", MNT, 0), 0);
  ASSERT_EQ(write(0, a), (ssize_t)a.size());
  disk.fail_writes = true;
  EXPECT_EQ(fsync_bdev(part), -EIO);
  EXPECT_TRUE(klog_contains("fs: write-out of sda1 failed (-5)"));
  ASSERT_EQ(write(0, a), (ssize_t)a.size());
  EXPECT_EQ(sys_umount(MNT), -EIO);
  EXPECT_EQ(get_super(part), nullptr);  // unmounted all the same
}

// A write-out that cannot get a bio for some blocks, or whose I/O fails, leaves them dirty: the
// next one writes them, and nothing acknowledged is lost.
TEST_F(super_test, a_write_out_that_fails_keeps_its_blocks_dirty_for_the_next) {
  ASSERT_EQ(sys_mount("/dev/sda1", MNT, 0), 0);
  // Three runs of blocks apart from each other: three bios.
  auto a = pattern(PAGE_SIZE, 4), b = pattern(2 * PAGE_SIZE, 5), c = pattern(PAGE_SIZE, 6);
  ASSERT_EQ(write(0, a), (ssize_t)a.size());
  ASSERT_EQ(write(10 * PAGE_SIZE, b), (ssize_t)b.size());
  ASSERT_EQ(write(20 * PAGE_SIZE, c), (ssize_t)c.size());
  struct mem_fault second_bio = {};
  second_bio.nth = 2;
  second_bio.cache = "bio-4";  // the first two runs ask for room for 4 and 3 pages
  mem_fault_set(&second_bio);
  EXPECT_EQ(fsync_bdev(part), -ENOMEM);
  mem_fault_clear();
  EXPECT_TRUE(medium_is(0, a));
  EXPECT_EQ(fs_dirty_blocks(MNT), 3) << "the blocks that got no bio stay dirty";

  disk.fail_writes = true;
  EXPECT_EQ(fsync_bdev(part), -EIO);
  EXPECT_EQ(fs_dirty_blocks(MNT), 3) << "a failed write cleans nothing";
  disk.fail_writes = false;
  EXPECT_EQ(fsync_bdev(part), 0);
  EXPECT_EQ(fs_dirty_blocks(MNT), 0);
  EXPECT_TRUE(medium_is(10 * PAGE_SIZE, b));
  EXPECT_TRUE(medium_is(20 * PAGE_SIZE, c));
  ASSERT_EQ(sys_umount(MNT), 0);
}

TEST_F(super_test, read_only_mount_refuses_writes_and_freezes_without_blocking) {
  ASSERT_EQ(sys_mount("/dev/sda1", MNT, MS_RDONLY), 0);
  EXPECT_EQ(fs_write(MNT, 0, "x", 1), -EROFS);
  struct super_block *sb = freeze_bdev(part);
  ASSERT_NE(sb, nullptr);
  EXPECT_EQ(sb->s_flags & MS_RDONLY, (unsigned long)MS_RDONLY);
  EXPECT_EQ(sb->s_frozen, SB_UNFROZEN);
  thaw_bdev(part, sb);
  ASSERT_EQ(sys_umount(MNT), 0);
}

TEST_F(super_test, freeze_puts_every_acknowledged_write_on_the_disk_and_holds_writers_until_thaw) {
  ASSERT_EQ(sys_mount("/dev/sda1", MNT, 0), 0);
  // Writer w's write number n goes to block w * blocks + n % blocks with contents of its own;
  // acked[w] is the last number whose write returned.
  const int writers = 3, blocks = 40;
  auto contents = [](int w, int n) { return pattern(PAGE_SIZE, w * 100000 + n); };
  std::atomic<int> acked[writers];
  std::atomic<bool> stop{false};
  struct process *dd = process_create("dd");
  std::vector<struct task_struct *> threads;
  for (int w = 0; w < writers; w++) {
    acked[w] = -1;
    threads.push_back(process_thread(dd, [&, w] {
      for (int n = 0; !stop; n++) {
        auto v = contents(w, n);
        if (fs_write(MNT, (loff_t)(w * blocks + n % blocks) * PAGE_SIZE, v.data(), v.size()) != (ssize_t)PAGE_SIZE)
          return 1;
        acked[w] = n;
      }
      return 0;
    }));
  }
  while (acked[0] < 2 * blocks || acked[1] < 2 * blocks || acked[2] < 2 * blocks) msleep(1);

  struct super_block *sb = freeze_bdev(part);
  EXPECT_TRUE(sb && sb->s_frozen == SB_FREEZE_TRANS);
  int missing = 0;
  for (int w = 0; sb && w < writers; w++) {
    // The last blocks - 1 acknowledged writes; the next one may have been inside when the
    // freeze began and be on the disk too, over the oldest of them.
    int seen = acked[w];
    for (int n = seen - blocks + 2; n <= seen; n++)
      missing += !medium_is((loff_t)(w * blocks + n % blocks) * PAGE_SIZE, contents(w, n));
  }
  EXPECT_EQ(missing, 0) << "writes acknowledged before the freeze returned but not on the disk";
  // A write that returned before the freeze may note its acknowledgement a little later, when
  // its thread runs again: the count is taken once such late notes have landed.
  msleep(30);
  int frozen[writers];
  for (int w = 0; w < writers; w++) frozen[w] = acked[w];
  msleep(30);
  for (int w = 0; w < writers; w++) EXPECT_EQ(acked[w], frozen[w]) << "a write completed while frozen";
  thaw_bdev(part, sb);
  while (acked[0] == frozen[0] || acked[1] == frozen[1] || acked[2] == frozen[2]) msleep(1);
  stop = true;
  for (auto *t : threads) EXPECT_EQ(task_join(t), 0);
  process_put(dd);
  ASSERT_EQ(sys_umount(MNT), 0);
}

TEST_F(super_test, a_writer_starting_during_the_freeze_waits_for_thaw) {
  ASSERT_EQ(sys_mount("/dev/sda1", MNT, 0), 0);
  struct super_block *sb = freeze_bdev(part);
  ASSERT_NE(sb, nullptr);
  std::atomic<bool> returned{false};
  struct process *dd = process_create("dd");
  auto v = pattern(PAGE_SIZE, 9);
  struct task_struct *t = process_thread(dd, [&] {
    ssize_t n = fs_write(MNT, 0, v.data(), v.size());
    returned = true;
    return (int)n;
  });
  msleep(50);
  EXPECT_FALSE(returned);
  EXPECT_EQ(fsync_bdev(part), 0);  // a flush while frozen finds nothing to do
  thaw_bdev(part, sb);
  EXPECT_EQ(task_join(t), (int)PAGE_SIZE);
  process_put(dd);
  EXPECT_FALSE(medium_is(0, v));  // it landed after the freeze: in the cache
  sb = freeze_bdev(part);
  EXPECT_TRUE(medium_is(0, v));
  thaw_bdev(part, sb);
  ASSERT_EQ(sys_umount(MNT), 0);
}

TEST_F(super_test, thaw_with_no_super_block_undoes_a_failed_freeze) {
  EXPECT_EQ(freeze_bdev(part), nullptr);  // nothing mounted
  EXPECT_EQ(down_trylock(&part->bd_mount_sem), 1);  // the attempt holds the mount semaphore
  thaw_bdev(part, nullptr);
  EXPECT_EQ(down_trylock(&part->bd_mount_sem), 0);
  up(&part->bd_mount_sem);
  // Neither frozen nor locked: a mount, a freeze and writes after the thaw all go through.
  ASSERT_EQ(sys_mount("/dev/sda1", MNT, 0), 0);
  struct super_block *sb = freeze_bdev(part);
  ASSERT_NE(sb, nullptr);
  thaw_bdev(part, sb);
  EXPECT_EQ(fs_write(MNT, 0, "abc", 3), 3);
  ASSERT_EQ(sys_umount(MNT), 0);
}

// A freeze that cannot write everything out has no image to give: it fails as with nothing
// mounted, leaves the blocks dirty and the writers free, and the next write-out puts them out.
TEST_F(super_test, a_freeze_whose_write_out_fails_is_refused_and_undone) {
  struct mem_fault no_bio = {};
  no_bio.cache = "bio-1";
  const struct {
    const char *cause;
    bool nomem, eio;
  } cases[] = {{"no bio", true, false}, {"a failed write", false, true}};
  for (auto &c : cases) {
    SCOPED_TRACE(c.cause);
    ASSERT_EQ(sys_mount("/dev/sda1", MNT, 0), 0);
    auto a = pattern(PAGE_SIZE, 7);
    ASSERT_EQ(write(0, a), (ssize_t)a.size());
    if (c.nomem) mem_fault_set(&no_bio);
    disk.fail_writes = c.eio;
    struct super_block *sb = freeze_bdev(part);
    EXPECT_EQ(sb, nullptr);
    mem_fault_clear();
    disk.fail_writes = false;
    EXPECT_EQ(down_trylock(&part->bd_mount_sem), 1);
    thaw_bdev(part, sb);
    EXPECT_EQ(fs_dirty_blocks(MNT), 1);
    EXPECT_EQ(write(PAGE_SIZE, a), (ssize_t)a.size()) << "a writer after the failed freeze goes on";
    EXPECT_EQ(fsync_bdev(part), 0);
    EXPECT_TRUE(medium_is(0, a));
    ASSERT_EQ(sys_umount(MNT), 0);
  }
}

TEST_F(super_test, umount_waits_for_a_get_super_holder_and_is_not_repeated_meanwhile) {
  ASSERT_EQ(sys_mount("/dev/sda1", MNT, 0), 0);
  struct super_block *sb = get_super(part);
  ASSERT_NE(sb, nullptr);
  std::atomic<bool> done{false};
  struct process *p = process_create("umount");
  struct task_struct *t = process_thread(p, [&] {
    int err = sys_umount(MNT);
    done = true;
    return err;
  });
  msleep(30);
  EXPECT_FALSE(done);
  EXPECT_EQ(sys_umount(MNT), -EBUSY);  // one unmount at a time
  drop_super(sb);
  EXPECT_EQ(task_join(t), 0);
  process_put(p);
  EXPECT_EQ(get_super(part), nullptr);
}

TEST_F(super_scaled_test, the_periodic_flush_writes_dirty_data_within_its_period) {
  ASSERT_EQ(sys_mount("/dev/sda1", MNT, 0), 0);
  // Start right after a pass, so that the next one is a whole period away.
  unsigned long passes = super_flush_passes();
  while (super_flush_passes() == passes) msleep(10);
  unsigned long t0 = jiffies;
  auto v = pattern(2 * PAGE_SIZE, 4);
  ASSERT_EQ(write(3 * PAGE_SIZE, v), (ssize_t)v.size());
  EXPECT_FALSE(medium_is(3 * PAGE_SIZE, v));
  while (!medium_is(3 * PAGE_SIZE, v) && jiffies - t0 < 3 * FLUSH_INTERVAL) msleep(10);
  unsigned long took = jiffies - t0;
  EXPECT_TRUE(medium_is(3 * PAGE_SIZE, v));
  EXPECT_GE(took, FLUSH_INTERVAL * 4 / 5);
  EXPECT_LE(took, FLUSH_INTERVAL * 3 / 2);
  EXPECT_EQ(fs_dirty_blocks(MNT), 0);
  ASSERT_EQ(sys_umount(MNT), 0);
}

TEST_F(super_death, thaw_of_a_device_that_is_not_frozen_is_a_bug) {
  EXPECT_DEATH(thaw_bdev(part, nullptr), "BUG: .*thaw_bdev of \\(8,1\\), which is not frozen");
}

}  // namespace
