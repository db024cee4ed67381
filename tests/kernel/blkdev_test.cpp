// Covers the block layer around bios: queue defaults and limits, generic_make_request (partition remap, the stacking loop, end-of-device checks), majors, disks, bdget and the open state of block devices, and process I/O on block nodes.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "kernel/blkdev.h"
#include "kernel/fs.h"
#include "kernel/genhd.h"
#include "kernel/printk.h"
#include "kernel/uaccess.h"
#include "tests/support/kernel_fixture.h"

namespace {

using blkdev_test = booted_kernel_test;
using blkdev_death = blkdev_test;

// Values are copied on arrival, because a redirect changes the bio afterwards and its submitter
// may free it once it completes. The sector is the one the request function sees, so a partition's
// start has already been added.
struct seen_bio {
  struct block_device *bdev;
  sector_t sector;
  unsigned int size;
  int segments;
  int rw;
};

// A small memory disk of the test's own: its request function records every bio, moves the
// data and completes inline; its open and release record the caller's name.
struct tdisk {
  request_queue_t *q;
  struct gendisk *disk;
  // Indexed by byte from the start of the whole disk; its size is the capacity given to
  // set_capacity.
  std::vector<unsigned char> medium;
  // Guards seen, opens, releases and parked, and the redirect, again and park decisions in mrf. It
  // does not cover medium, which serve copies to and from with the lock free, so a test that reads
  // medium must first know that no bio is in flight.
  std::mutex lock;
  std::vector<seen_bio> seen;
  std::vector<std::string> opens, releases;
  int again = 0;  // calls that return non-zero before the bio is taken
  struct block_device *redirect = nullptr;  // move the first call's bio here and return 1
  // What open returns to the block layer: 0 lets the open through, a negative errno such as
  // -EACCES refuses it.
  int refuse = 0;
  bool park = false;  // keep the bios in parked instead of completing them
  std::vector<struct bio *> parked;

  // Non-zero asks generic_make_request to look at the bio's device again and call the function
  // found there; 0 means the bio was taken, either completed by serve or left in parked for the
  // test to complete.
  static int mrf(request_queue_t *q, struct bio *bio) {
    auto *t = (tdisk *)q->queuedata;
    {
      std::lock_guard<std::mutex> g(t->lock);
      // Recorded before any decision, so calls that return 1 count as well: with again at 2, one
      // bio leaves three entries.
      t->seen.push_back({bio->bi_bdev, bio->bi_sector, bio->bi_size, bio_segments(bio), (int)bio_data_dir(bio)});
      if (t->redirect) {
        // Only the device changes, the sector stays as it is and is then read relative to the new
        // device. Clearing redirect under the lock makes sure a single bio is moved and the loop
        // ends.
        bio->bi_bdev = t->redirect;
        t->redirect = nullptr;
        return 1;
      }
      if (t->again > 0) {
        t->again--;
        return 1;
      }
      if (t->park) {
        t->parked.push_back(bio);
        return 0;
      }
    }
    // The lock is free again here, so the completion callback that serve triggers does not run
    // under it.
    t->serve(bio);
    return 0;
  }
  // Copies each segment between its page and the medium, then completes the bio in the caller's
  // thread. Sector 73 starts at byte 73 * 512 = 37376. The index is not checked, so the bio must
  // already be remapped to the whole disk and lie within its capacity.
  void serve(struct bio *bio) {
    size_t pos = (size_t)bio->bi_sector << 9;
    struct bio_vec *bv;
    int i;
    bio_for_each_segment(bv, bio, i) {
      char *p = (char *)page_address(bv->bv_page) + bv->bv_offset;
      if (bio_data_dir(bio) == WRITE)
        memcpy(&medium[pos], p, bv->bv_len);
      else
        memcpy(p, &medium[pos], bv->bv_len);
      pos += bv->bv_len;
    }
    // The full size goes in at once, so a bio is completed by one call and never in parts.
    bio_endio(bio, bio->bi_size, 0);
  }
  // Notes the caller even when the open is then refused, so opens can hold more names than
  // releases.
  static int open(struct inode *inode, struct file *file) {
    auto *t = (tdisk *)I_BDEV(inode)->bd_disk->private_data;
    std::lock_guard<std::mutex> g(t->lock);
    t->opens.push_back(current->comm);
    return t->refuse;
  }
  static int release(struct inode *inode, struct file *file) {
    auto *t = (tdisk *)I_BDEV(inode)->bd_disk->private_data;
    std::lock_guard<std::mutex> g(t->lock);
    t->releases.push_back(current->comm);
    return 0;
  }
  // Positional initialisers: open and release must stay in the first two places of the struct.
  static constexpr struct block_device_operations fops = {tdisk::open, tdisk::release, nullptr, nullptr, nullptr, nullptr};

  // Builds the queue, then the disk, and registers the disk last, when its operations, queue,
  // capacity and partitions are in place. Partition 1 covers sectors 63 to 1062 and partition 2
  // the rest from 1063, so sectors has to be larger than 1063; with 4096, partition 2 gets 3033.
  tdisk(const char *name, int major, sector_t sectors, bool one_page = false) : medium(sectors * 512) {
    q = blk_alloc_queue(GFP_KERNEL);
    blk_queue_make_request(q, mrf);
    q->queuedata = this;
    // Together these hold a bio to one page: 8 sectors are 4096 bytes, in a single segment of at
    // most 4096 that may not cross a 4096-byte boundary.
    if (one_page) {
      blk_queue_max_sectors(q, 8);
      blk_queue_max_phys_segments(q, 1);
      blk_queue_max_hw_segments(q, 1);
      blk_queue_max_segment_size(q, 4096);
      blk_queue_segment_boundary(q, 0xfff);
    }
    disk = alloc_disk(4);
    disk->major = major;
    disk->first_minor = 0;
    disk->fops = &fops;
    disk->queue = q;
    disk->private_data = this;
    snprintf(disk->disk_name, sizeof disk->disk_name, "%s", name);
    set_capacity(disk, sectors);
    add_partition(disk, 1, 63, 1000);
    add_partition(disk, 2, 1063, sectors - 1063);
    add_disk(disk);
  }
  // The disk holds no reference on its queue: opens that outlive the disk reach the queue, so
  // the driver keeps it (dead) until it goes itself, unless told to be careless.
  void remove(bool keep_queue = true) {
    // Makes a second call harmless, which the destructor relies on when a test has already removed
    // the disk.
    if (!disk) return;
    del_gendisk(disk);
    // The extra reference has to be taken before blk_cleanup_queue, which gives up the one from
    // blk_alloc_queue and would otherwise free the queue at that point.
    if (keep_queue) blk_get_queue(q);
    else kept = false;
    blk_cleanup_queue(q);
    put_disk(disk);
    disk = nullptr;
  }
  ~tdisk() {
    remove();
    // Drops the reference that remove took. After remove(false) there is none, and a put here
    // would be one too many.
    if (kept) blk_put_queue(q);
  }
  // Cleared only by remove(false); while it is true the destructor owes the queue one put.
  bool kept = true;
  // The minor equals the partition number because first_minor is 0, and 0 names the whole disk. It
  // reads disk, so it cannot be used after remove.
  dev_t dev(int part) { return MKDEV(disk->major, part); }
};

// Holds a device open for a scope. The reference from bdget is the one the open uses, and
// blkdev_put gives it back, so no bdput follows. Declared after its tdisk, it is destroyed first
// and closes the device while the disk still exists.
struct opened {
  struct block_device *bdev;
  explicit opened(dev_t dev) : bdev(bdget(dev)) { EXPECT_EQ(blkdev_get(bdev, FMODE_READ | FMODE_WRITE, 0), 0); }
  ~opened() { blkdev_put(bdev); }
};

// A one-page bio that records its own completion. The object must stay in place and outlive the
// I/O, because bi_private points to it and the destructor frees the page; with a tdisk that
// completes inline, the bio is finished when generic_make_request returns.
struct sync_bio {
  struct bio *bio;
  struct page *page = alloc_page(GFP_KERNEL);
  // err starts at 1, which is neither success nor a negative errno, so a bio that never completed
  // cannot pass for one that succeeded.
  int calls = 0, err = 1;
  sync_bio(struct block_device *bdev, sector_t sector, int rw) {
    bio = bio_alloc(GFP_KERNEL, 1);
    bio->bi_bdev = bdev;
    bio->bi_sector = sector;
    bio->bi_rw = (unsigned long)rw;
    bio->bi_private = this;
    bio->bi_end_io = [](struct bio *b, unsigned int, int e) {
      auto *s = (sync_bio *)b->bi_private;
      s->calls++;
      s->err = e;
      return 0;
    };
    // The tests count on the whole page being accepted: the end-of-device cases take a bio to be 8
    // sectors long.
    EXPECT_EQ(bio_add_page(bio, page, PAGE_SIZE, 0), (int)PAGE_SIZE);
  }
  ~sync_bio() {
    bio_put(bio);
    __free_page(page);
  }
};

TEST_F(blkdev_test, make_request_sets_the_default_limits_and_leaves_unplug_fn) {
  request_queue_t *q = blk_alloc_queue(GFP_KERNEL);
  // Set before blk_queue_make_request to show that the call installs its defaults around it and
  // does not replace it.
  auto unplug = [](request_queue_t *) {};
  q->unplug_fn = unplug;
  blk_queue_make_request(q, tdisk::mrf);
  EXPECT_EQ(q->make_request_fn, tdisk::mrf);
  EXPECT_EQ(q->unplug_fn, (unplug_fn *)unplug);
  EXPECT_EQ(q->queue_lock, nullptr);
  EXPECT_EQ(q->max_sectors, 255);
  EXPECT_EQ(q->max_hw_sectors, 255);
  EXPECT_EQ(q->max_phys_segments, 128);
  EXPECT_EQ(q->max_hw_segments, 128);
  EXPECT_EQ(q->max_segment_size, 65536u);
  EXPECT_EQ(q->seg_boundary_mask, 0xffffffffUL);
  EXPECT_EQ(q->hardsect_size, 512);
  EXPECT_EQ(q->bounce_pfn, blk_max_low_pfn);
  blk_queue_bounce_limit(q, BLK_BOUNCE_ANY);
  EXPECT_EQ(q->bounce_pfn, blk_max_pfn);
  blk_queue_max_sectors(q, 4);  // below one page: the minimum, with a log line
  EXPECT_EQ(q->max_sectors, 8);
  EXPECT_TRUE(klog_contains("blk_queue_max_sectors: set to minimum 8"));
  blk_cleanup_queue(q);
}

TEST_F(blkdev_test, partition_bio_reaches_the_disk_with_the_whole_disk_and_absolute_sector) {
  tdisk t("tda", 200, 4096);
  opened part(t.dev(1));
  struct block_device *whole = part.bdev->bd_contains;
  ASSERT_NE(whole, part.bdev);
  EXPECT_EQ(whole->bd_dev, t.dev(0));
  // Partition 1 starts at sector 63, so its sector 10 must arrive as 63 + 10 = 73 on the whole
  // disk.
  sync_bio b(part.bdev, 10, WRITE);
  generic_make_request(b.bio);
  ASSERT_EQ(t.seen.size(), 1u);
  EXPECT_EQ(t.seen[0].bdev, whole);
  EXPECT_EQ(t.seen[0].sector, 73u);
  EXPECT_EQ(b.calls, 1);
  EXPECT_EQ(b.err, 0);
  {
    opened disk(t.dev(0));
    EXPECT_EQ(disk.bdev, whole);  // one record per device number
    sync_bio w(disk.bdev, 10, READ);
    generic_make_request(w.bio);
    EXPECT_EQ(t.seen[1].sector, 10u);  // a whole-disk bio is not moved
  }
}

TEST_F(blkdev_test, a_request_function_that_returns_non_zero_is_called_again) {
  tdisk a("tda", 200, 4096), other("tdb", 201, 4096);
  // One device is a whole disk and the other is partition 2 of a second disk, so a move between
  // them changes both the request function and the sector offset.
  opened da(a.dev(0)), db(other.dev(2));
  // Returning 1 twice without touching the bio: the same function runs three times.
  a.again = 2;
  sync_bio b(da.bdev, 5, READ);
  generic_make_request(b.bio);
  EXPECT_EQ(a.seen.size(), 3u);
  EXPECT_EQ(b.calls, 1);
  // Remapped to a partition of another disk: that disk's function gets it, remapped in turn.
  a.redirect = db.bdev;
  sync_bio r(da.bdev, 7, READ);
  generic_make_request(r.bio);
  ASSERT_EQ(other.seen.size(), 1u);
  EXPECT_EQ(other.seen[0].sector, 1070u);
  EXPECT_EQ(other.seen[0].bdev, db.bdev->bd_contains);
  EXPECT_EQ(r.calls, 1);
}

// Each bio is 8 sectors. In partition 1, with 1000 sectors, 992 + 8 = 1000 just fits and 993 + 8 =
// 1001 does not, although sector 63 + 1001 is still well inside the disk: the limit is the
// partition's own. The whole disk of 4096 sectors gives the same pair at 4088 and 4089.
TEST_F(blkdev_test, a_bio_past_the_end_of_its_device_fails_with_eio) {
  tdisk t("tda", 200, 4096);
  struct {
    int part;
    sector_t sector;
    bool fails;
  } cases[] = {{1, 992, false}, {1, 993, true}, {0, 4088, false}, {0, 4089, true}};
  for (auto &c : cases) {
    SCOPED_TRACE(c.sector);
    // The log builds up over the cases, so without clearing it a failing case would leave its
    // message for the next one to find.
    klog_clear();
    opened o(t.dev(c.part));
    sync_bio b(o.bdev, c.sector, READ);
    generic_make_request(b.bio);
    // A refused bio is still completed, exactly once, so its submitter learns of the error through
    // the callback and not from a return value.
    EXPECT_EQ(b.calls, 1);
    EXPECT_EQ(b.err, c.fails ? -EIO : 0);
    EXPECT_EQ(klog_contains("attempt to access beyond end of device"), c.fails);
    EXPECT_EQ(bio_flagged(b.bio, BIO_EOF) != 0, c.fails);
  }
}

// bdget alone gives a device record with no disk attached; only blkdev_get attaches one, so there
// is no queue to submit to. Disk and bio are made inside the death statement and exist only in the
// child process.
TEST_F(blkdev_death, submitting_to_a_device_that_is_not_open_is_a_bug) {
  EXPECT_DEATH(
      {
        tdisk t("tda", 200, 4096);
        struct block_device *bdev = bdget(t.dev(0));
        struct bio *bio = bio_alloc(GFP_KERNEL, 1);
        bio->bi_bdev = bdev;
        generic_make_request(bio);
      },
      "which is not open");
}

// The report names the held lock, and the expected text ends in "held spin lock: lock", so
// renaming this variable breaks the match.
void call_under_spin_lock(const std::function<void()> &call) {
  DEFINE_SPINLOCK(lock);
  spin_lock(&lock);
  call();
  spin_unlock(&lock);
}

// Registering and removing majors and disks allocate and take sleeping locks in the kernel:
// each is reported when called under a spin lock, before it changes anything.
TEST_F(blkdev_death, registrations_under_a_spin_lock_are_reported) {
  static const struct file_operations cfops = {};
  tdisk t("tda", 200, 4096);
  ASSERT_EQ(register_blkdev(121, "clone"), 0);
  ASSERT_EQ(register_chrdev(122, "ctl", &cfops), 0);
  // Filled in but not added, so that the add_disk case has a disk of its own to register.
  struct gendisk *spare = alloc_disk(1);
  spare->major = 201;
  spare->fops = &tdisk::fops;
  snprintf(spare->disk_name, sizeof spare->disk_name, "tdb");
  struct {
    const char *what;
    std::function<void()> call;
  } cases[] = {
      {"register_blkdev", [] { register_blkdev(0, "dyn"); }},
      {"unregister_blkdev", [] { unregister_blkdev(121, "clone"); }},
      {"register_chrdev", [] { register_chrdev(0, "dyn", &cfops); }},
      {"unregister_chrdev", [] { unregister_chrdev(122, "ctl"); }},
      {"add_disk", [&] { add_disk(spare); }},
      {"del_gendisk", [&] { del_gendisk(t.disk); }},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Each call runs in a child process that dies, so the parent's registrations are unchanged for
    // the next case and for the cleanup below.
    EXPECT_DEATH(call_under_spin_lock(c.call), "BUG: sleeping function called from invalid context(.|\n)*held spin lock: lock");
  }
  put_disk(spare);
  unregister_chrdev(122, "ctl");
  unregister_blkdev(121, "clone");
}

TEST_F(blkdev_test, majors_are_registered_once_and_major_zero_picks_a_free_one) {
  EXPECT_EQ(register_blkdev(121, "clone"), 0);
  EXPECT_EQ(register_blkdev(121, "clone"), -EBUSY);
  // A fixed major returns 0, while major 0 returns the number chosen, searching downwards from
  // 255.
  EXPECT_EQ(register_blkdev(0, "dyn"), 255);
  EXPECT_EQ(register_blkdev(0, "dyn2"), 254);
  // Number and name must both match; a wrong name leaves the registration standing, as the next
  // line relies on.
  EXPECT_EQ(unregister_blkdev(121, "other"), -EINVAL);
  EXPECT_EQ(unregister_blkdev(121, "clone"), 0);
  EXPECT_EQ(unregister_blkdev(121, "clone"), -EINVAL);
  EXPECT_EQ(register_blkdev(121, "clone"), 0);
  // Unregisters each major under the name it was given, since any other name would be refused.
  for (unsigned m : {121u, 255u, 254u}) unregister_blkdev(m, m == 121 ? "clone" : m == 255 ? "dyn" : "dyn2");
}

// The references on the partition go 1, 2, 1 with the three calls before the open, 2 for the open,
// 1 after blkdev_put and 0 after the last bdput. The reference kept across the close is what
// allows the cleared fields to be read afterwards.
TEST_F(blkdev_test, bdget_counts_references_and_the_device_carries_its_disk_only_while_open) {
  tdisk t("tda", 200, 4096);
  EXPECT_EQ(bdget(t.dev(3)), nullptr);  // no partition 3
  EXPECT_EQ(bdget(MKDEV(201, 0)), nullptr);
  struct block_device *part = bdget(t.dev(1));
  ASSERT_NE(part, nullptr);
  EXPECT_EQ(bdget(t.dev(1)), part);
  bdput(part);
  EXPECT_EQ(I_BDEV(part->bd_inode), part);
  EXPECT_EQ(part->bd_disk, nullptr);
  EXPECT_EQ(part->bd_part, nullptr);
  EXPECT_EQ(part->bd_contains, nullptr);

  bdget(t.dev(1));  // the open's reference
  ASSERT_EQ(blkdev_get(part, FMODE_READ, 0), 0);
  EXPECT_EQ(part->bd_disk, t.disk);
  ASSERT_NE(part->bd_part, nullptr);
  EXPECT_EQ(part->bd_part->start_sect, 63u);
  EXPECT_EQ(part->bd_part->nr_sects, 1000u);
  EXPECT_EQ(part->bd_part->partno, 1);
  struct block_device *whole = part->bd_contains;
  EXPECT_EQ(whole->bd_disk, t.disk);
  EXPECT_EQ(whole->bd_part, nullptr);
  // A whole disk contains itself, so following bd_contains once gives the disk from any open
  // device.
  EXPECT_EQ(whole->bd_contains, whole);
  EXPECT_EQ(bdev_nr_sects(part), 1000u);
  char name[BDEVNAME_SIZE];
  EXPECT_STREQ(bdevname(part, name), "tda1");
  blkdev_put(part);
  EXPECT_EQ(part->bd_disk, nullptr);
  EXPECT_EQ(part->bd_contains, nullptr);
  bdput(part);
}

// The driver's open runs for each open of the whole disk, but for a partition only when its first
// open has to open the disk beneath it. Hence three successful opens leave two names, and the
// closes mirror that.
TEST_F(blkdev_test, opens_run_the_driver_in_the_callers_task_and_a_refusal_reaches_the_caller) {
  tdisk t("tda", 200, 4096);
  ASSERT_EQ(sys_mknod("/dev/tda", S_IFBLK, t.dev(0)), 0);
  ASSERT_EQ(sys_mknod("/dev/tda1", S_IFBLK, t.dev(1)), 0);
  ASSERT_EQ(sys_mknod("/dev/tda2", S_IFBLK, t.dev(2)), 0);
  struct process *agent = process_create("zel-agent"), *dd = process_create("dd");
  long fds[3];
  struct task_struct *th = process_thread(agent, [&] {
    fds[0] = sys_open("/dev/tda1", O_RDONLY, 0);  // opens the whole disk: the driver's open
    fds[1] = sys_open("/dev/tda1", O_RDONLY, 0);  // the partition is open already
    return 0;
  });
  task_join(th);
  th = process_thread(dd, [&] { return (int)(fds[2] = sys_open("/dev/tda", O_RDWR, 0)); });
  task_join(th);
  EXPECT_EQ(t.opens, (std::vector<std::string>{"zel-agent", "dd"}));
  // Partition 2 is not open yet, so opening it has to go through the driver, which now says no.
  t.refuse = -EACCES;
  th = process_thread(dd, [&] { return (int)sys_open("/dev/tda2", O_RDONLY, 0); });
  EXPECT_EQ(task_join(th), -EACCES);
  struct block_device *p2 = bdget(t.dev(2));
  EXPECT_EQ(p2->bd_disk, nullptr);  // the refused open left nothing open
  bdput(p2);
  th = process_thread(dd, [&] { return (int)sys_close((unsigned)fds[2]); });
  task_join(th);
  // Two closes but one release: only the last close of partition 1 lets go of the whole disk. The
  // refused open adds no release either.
  th = process_thread(agent, [&] { return (int)(sys_close((unsigned)fds[0]) + sys_close((unsigned)fds[1])); });
  task_join(th);
  EXPECT_EQ(t.releases, (std::vector<std::string>{"dd", "zel-agent"}));
  process_put(agent);
  process_put(dd);
}

// Four threads race to create the first request queue. If starting the timer thread were not done
// once for all of them, the live count would rise by more than one.
TEST_F(blkdev_test, request_queues_made_at_once_share_one_unplug_timer_thread) {
  int before = sched_live_threads();
  struct process *p = process_create("modprobe");
  const int n = 4;
  request_queue_t *queues[n] = {};
  std::atomic<int> ready{0};
  std::vector<struct task_struct *> threads;
  for (int i = 0; i < n; i++) {
    threads.push_back(process_thread(p, [&, i] {
      ready.fetch_add(1);
      while (ready.load() < n) yield();
      queues[i] = blk_init_queue([](request_queue_t *) {}, nullptr);
      return queues[i] ? 0 : 1;
    }));
  }
  for (struct task_struct *t : threads) EXPECT_EQ(task_join(t), 0);
  process_put(p);
  EXPECT_EQ(sched_live_threads(), before + 1);
  for (request_queue_t *q : queues)
    if (q) blk_cleanup_queue(q);
}

// Runs body in a process thread of a new process named comm, with a mapped buffer of len bytes.
template <typename F> int in_process(const char *comm, unsigned long len, F body) {
  // The mapping is made inside the thread because it belongs to that process's mm. body gets the
  // same memory twice: the user address to pass to system calls and the host pointer to fill and
  // check it. Its return value becomes the result, so each test can number its failing step.
  struct process *p = process_create(comm);
  struct task_struct *th = process_thread(p, [&] {
    unsigned long ubuf = mm_map(current->mm, len, VM_READ | VM_WRITE);
    return body(ubuf, (char *)mm_host_addr(current->mm, ubuf, len));
  });
  int ret = task_join(th);
  process_put(p);
  return ret;
}

TEST_F(blkdev_test, process_io_through_a_one_page_queue_arrives_as_one_page_bios) {
  tdisk t("tda", 200, 4096, true);
  ASSERT_EQ(sys_mknod("/dev/tda1", S_IFBLK, t.dev(1)), 0);
  const size_t len = 64 * 1024;
  int ret = in_process("dd", len, [&](unsigned long ubuf, char *buf) {
    // The value depends on the index, and the buffer is wiped between write and read, so a read
    // that brought nothing back would be noticed.
    for (size_t i = 0; i < len; i++) buf[i] = (char)(i * 7 + 1);
    long fd = sys_open("/dev/tda1", O_RDWR, 0);
    if (fd < 0) return 1;
    if (sys_pwrite64((unsigned)fd, ubuf, len, 8192) != (ssize_t)len) return 2;
    memset(buf, 0, len);
    if (sys_pread64((unsigned)fd, ubuf, len, 8192) != (ssize_t)len) return 3;
    for (size_t i = 0; i < len; i++)
      if (buf[i] != (char)(i * 7 + 1)) return 4;
    sys_close((unsigned)fd);
    return 0;
  });
  EXPECT_EQ(ret, 0);
  ASSERT_EQ(t.seen.size(), 32u);  // 16 writes, 16 reads
  for (size_t i = 0; i < t.seen.size(); i++) {
    EXPECT_EQ(t.seen[i].size, 4096u);
    EXPECT_EQ(t.seen[i].segments, 1);
    // Byte 8192 is sector 16 of the partition, or 79 on the disk, and each page adds 8 sectors:
    // 79, 87 and so on up to 199, first for the writes and then again for the reads.
    EXPECT_EQ(t.seen[i].sector, 63 + 16 + 8 * (i % 16));
    EXPECT_EQ(t.seen[i].rw, i < 16 ? WRITE : READ);
  }
}

// The driver is handed the whole of a 1 MiB read, 256 one-page bios, before the reader waits
// for any; the bios are held back until then (or until none came for 300 ms).
TEST_F(blkdev_test, a_process_read_reaches_the_driver_whole_before_it_waits) {
  // The 1063 sectors before partition 2 are added to its own 4096, giving it 2 MiB, twice what is
  // read.
  tdisk t("tda", 200, 1063 + 4096, true);
  ASSERT_EQ(sys_mknod("/dev/tda2", S_IFBLK, t.dev(2)), 0);
  // 253 does not divide the page size, so neighbouring pages hold different bytes and a page
  // delivered to the wrong place shows up.
  for (size_t i = 0; i < t.medium.size(); i++) t.medium[i] = (unsigned char)(i % 253);
  t.park = true;
  const size_t len = 1 << 20;
  std::atomic<bool> done{false};
  struct process *p = process_create("dd");
  struct task_struct *th = process_thread(p, [&] {
    unsigned long ubuf = mm_map(current->mm, len, VM_READ | VM_WRITE);
    auto *buf = (unsigned char *)mm_host_addr(current->mm, ubuf, len);
    long fd = sys_open("/dev/tda2", O_RDONLY, 0);
    int ret = sys_pread64((unsigned)fd, ubuf, len, 0) == (ssize_t)len ? 0 : 1;
    for (size_t i = 0; i < len && !ret; i++)
      if (buf[i] != (unsigned char)((1063 * 512 + i) % 253)) ret = 2;
    sys_close((unsigned)fd);
    done.store(true);
    return ret;
  });
  size_t most = 0;
  // Goes on serving batches until the reader is done, so a reader that waits early still finishes
  // and the test fails on the batch size instead of hanging.
  while (!done.load()) {
    std::vector<struct bio *> batch;
    size_t n = 0;
    for (int quiet_ms = 0; quiet_ms < 300 && n < len / 4096 && !done.load(); quiet_ms++) {
      usleep(1000);
      std::lock_guard<std::mutex> g(t.lock);
      // Any new arrival restarts the quiet period; the wait ends early once all 256 bios are
      // there.
      if (t.parked.size() != n) quiet_ms = 0;
      n = t.parked.size();
    }
    {
      std::lock_guard<std::mutex> g(t.lock);
      // Taken out under the lock but served after it, since a completion may wake the reader and
      // bring new bios into mrf, which needs the lock.
      batch.swap(t.parked);
    }
    most = std::max(most, batch.size());
    for (struct bio *bio : batch) t.serve(bio);
  }
  EXPECT_EQ(task_join(th), 0);
  process_put(p);
  EXPECT_EQ(most, len / 4096);
}

TEST_F(blkdev_test, unaligned_process_io_reads_around_a_partial_sector_and_stops_at_the_end) {
  tdisk t("tda", 200, 4096);
  ASSERT_EQ(sys_mknod("/dev/tda1", S_IFBLK, t.dev(1)), 0);
  for (size_t i = 0; i < t.medium.size(); i++) t.medium[i] = (unsigned char)(i % 251);
  // Bytes 700 to 1699 begin 188 bytes into sector 1 and end 164 bytes into sector 3, so both end
  // sectors are partly written while sector 2 is replaced whole.
  int ret = in_process("dd", 8192, [&](unsigned long ubuf, char *buf) {
    long fd = sys_open("/dev/tda1", O_RDWR, 0);
    memset(buf, 0xee, 1000);
    if (sys_pwrite64((unsigned)fd, ubuf, 1000, 700) != 1000) return 1;
    u64 size = 0;
    // The second page receives the size, clear of the data in the first.
    unsigned long usize = ubuf + 4096;
    if (sys_ioctl((unsigned)fd, BLKGETSIZE64, usize)) return 2;
    memcpy(&size, buf + 4096, sizeof size);
    if (size != 1000 * 512) return 3;
    if (sys_pread64((unsigned)fd, ubuf, 100, 512000) != 0) return 4;        // at the end
    if (sys_pread64((unsigned)fd, ubuf, 4096, 512000 - 10) != 10) return 5;  // cut at the end
    if (sys_pwrite64((unsigned)fd, ubuf, 1, 512000) != -ENOSPC) return 6;
    sys_close((unsigned)fd);
    return 0;
  });
  EXPECT_EQ(ret, 0);
  // Compares four sectors of the partition on the medium itself: the written bytes must be there
  // and the rest of the shared sectors must still hold the pattern.
  size_t base = 63 * 512;
  for (size_t i = 0; i < 2048; i++) {
    unsigned char want = i >= 700 && i < 1700 ? 0xee : (unsigned char)((base + i) % 251);
    ASSERT_EQ(t.medium[base + i], want) << i;
  }
}

// A write of part of a sector is a read, a change and a write of the whole sector: two at once,
// or one beside a whole-sector write, must not undo each other. Each round both writers write
// at the same moment, each with the round's own byte.
TEST_F(blkdev_test, process_writes_sharing_a_sector_keep_each_other) {
  tdisk t("tda", 200, 4096);
  ASSERT_EQ(sys_mknod("/dev/tda1", S_IFBLK, t.dev(1)), 0);
  ASSERT_EQ(sys_mknod("/dev/tda", S_IFBLK, t.dev(0)), 0);
  struct piece {
    const char *node;
    loff_t pos;     // on the node
    size_t len;
    // strcmp gives 0 only for the whole-disk node; any other node is taken as partition 1, shifted
    // by 63 * 512 = 32256 bytes. Position 700 there is byte 32956 of the disk.
    size_t at() const { return (size_t)pos + (strcmp(node, "/dev/tda") ? 63 * 512 : 0); }  // on the disk
  };
  const struct {
    piece a, b;
  } cases[] = {
      {{"/dev/tda1", 700, 1}, {"/dev/tda1", 701, 1}},              // two bytes of one sector
      {{"/dev/tda1", 1024, 512}, {"/dev/tda1", 1030, 1}},          // a whole sector and a byte of it
      {{"/dev/tda1", 1500, 100}, {"/dev/tda", 63 * 512 + 1540, 8}},  // the partition and the disk
  };
  const int rounds = 200;
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.a.pos) + " and " + std::to_string(c.b.pos));
    // Two writers and the checking thread meet three times a round: to start, when both writes are
    // done, and when the medium has been checked. Without the third meeting a writer could start
    // the next round while its bytes are being compared.
    std::barrier<> sync(3);
    std::atomic<int> failed{0};
    auto writer = [&](const piece &w, int k) {
      struct process *p = process_create("dd");
      // k is copied because it dies when writer returns; the piece behind w belongs to cases and
      // outlives the thread.
      struct task_struct *th = process_thread(p, [&, k] {
        unsigned long ubuf = mm_map(current->mm, PAGE_SIZE, VM_READ | VM_WRITE);
        char *buf = (char *)mm_host_addr(current->mm, ubuf, PAGE_SIZE);
        long fd = sys_open(w.node, O_RDWR, 0);
        for (int r = 0; r < rounds; r++) {
          // Writer 0 uses odd values and writer 1 even ones, 1 and 2 in the first round, 3 and 4
          // in the next. An undone write therefore leaves an older, different byte. Values past
          // 255 wrap here just as they do in the checker's cast.
          memset(buf, r * 2 + k + 1, w.len);
          sync.arrive_and_wait();
          // A failed open is counted and not returned from, since a writer that left early would
          // keep the other two waiting at the barrier.
          if (fd < 0 || sys_pwrite64((unsigned)fd, ubuf, w.len, w.pos) != (ssize_t)w.len) failed++;
          sync.arrive_and_wait();
          sync.arrive_and_wait();  // checked
        }
        if (fd >= 0) sys_close((unsigned)fd);
        return 0;
      });
      return std::make_pair(p, th);
    };
    auto ta = writer(c.a, 0), tb = writer(c.b, 1);
    int lost = 0;
    for (int r = 0; r < rounds; r++) {
      sync.arrive_and_wait();
      sync.arrive_and_wait();
      // Each writer's bytes are on the disk, but where the other wrote too (either may be last).
      for (const piece *w : {&c.a, &c.b}) {
        const piece *o = w == &c.a ? &c.b : &c.a;
        unsigned char want = (unsigned char)(r * 2 + (w == &c.a ? 0 : 1) + 1);
        // Only bytes outside the other piece are compared. For the 512-byte write at 1024 that is
        // all but byte 1030, and the one-byte write there has nothing left to check.
        for (size_t i = w->at(); i < w->at() + w->len; i++)
          if ((i < o->at() || i >= o->at() + o->len) && t.medium[i] != want) {
            lost++;
            break;
          }
      }
      sync.arrive_and_wait();
    }
    for (auto w : {ta, tb}) {
      EXPECT_EQ(task_join(w.second), 0);
      process_put(w.first);
    }
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(lost, 0) << "writes undone in " << lost << " of " << rounds << " rounds";
  }
}

TEST_F(blkdev_test, a_disk_torn_down_while_open_fails_io_and_new_opens) {
  tdisk t("tda", 200, 4096);
  ASSERT_EQ(sys_mknod("/dev/tda", S_IFBLK, t.dev(0)), 0);
  int ret = in_process("dd", 4096, [&](unsigned long ubuf, char *) {
    long fd = sys_open("/dev/tda", O_RDONLY, 0);
    if (sys_pread64((unsigned)fd, ubuf, 4096, 0) != 4096) return 1;
    // Run by the process that holds the disk open. The queue stays allocated but dead, so the next
    // read has something to fail on and gives -EIO, while a new open finds no disk and gives
    // -ENXIO.
    t.remove();
    if (sys_pread64((unsigned)fd, ubuf, 4096, 0) != -EIO) return 2;
    if (sys_open("/dev/tda", O_RDONLY, 0) != -ENXIO) return 3;
    return (int)sys_close((unsigned)fd);
  });
  EXPECT_EQ(ret, 0);
  EXPECT_EQ(t.releases.size(), 1u);  // the last close still reaches the driver
}

// blk_cleanup_queue frees a queue nobody else references: I/O of an open that outlived a
// careless driver's disk then reads freed memory.
TEST_F(blkdev_test, a_queue_freed_under_an_open_is_used_after_free) {
#ifndef __SANITIZE_ADDRESS__
  // GCC defines this macro when building with AddressSanitizer; without it, reading freed memory
  // has no certain outcome to match.
  GTEST_SKIP() << "shown by AddressSanitizer";
#else
  EXPECT_DEATH(
      {
        tdisk t("tda", 200, 4096);
        sys_mknod("/dev/tda", S_IFBLK, t.dev(0));
        in_process("dd", 4096, [&](unsigned long ubuf, char *) {
          long fd = sys_open("/dev/tda", O_RDONLY, 0);
          // Gives up the queue's last reference while the descriptor is still open, so the read
          // that follows is what touches the freed queue.
          t.remove(false);
          return (int)sys_pread64((unsigned)fd, ubuf, 4096, 0);
        });
      },
      "heap-use-after-free");
#endif
}

}  // namespace
