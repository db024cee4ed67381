// Clone block devices: numbering and the block major, geometry and one-page queue limits seen through process I/O, failures that leave nothing behind, agent and other opens counted apart through device nodes, the shutdown query with mounts and racing opens, release rules, unplugging the origin.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <vector>

#include "backupdriver/clone.h"
#include "backupdriver/cow.h"
#include "backupdriver/session.h"
#include "drivers/disk.h"
#include "kernel/boot.h"
#include "kernel/fs.h"
#include "kernel/genhd.h"
#include "kernel/module.h"
#include "kernel/pause.h"
#include "kernel/printk.h"
#include "kernel/sched.h"
#include "kernel/slab.h"
#include "kernel/super.h"
#include "kernel/uaccess.h"
#include "tests/backupdriver/partitioned_disk.h"
#include "tests/backupdriver/session_fixture.h"


namespace {

// The test's request function for clone devices: every bio goes on to the origin device.
int to_origin(request_queue_t *q, struct bio *bio) {
  // The clone and its origin partition number their sectors alike, so only the device changes and
  // bi_sector stays as it is. Returning 1 makes the block layer submit the bio again to the new
  // bi_bdev; 0 would mean that it had been dealt with here.
  auto *clone = (struct blkdev_replica *)q->queuedata;
  bio->bi_bdev = clone->bdev;
  return 1;
}

// The i * 7 term repeats every 256 bytes, so i / 512 is added to make sectors differ. With seed 3,
// sector 0 starts with 93 and sector 1 with 94, and a read from the wrong sector shows up in the
// comparison.
std::vector<char> pattern(size_t len, int seed) {
  std::vector<char> v(len);
  for (size_t i = 0; i < len; i++) v[i] = (char)(seed * 31 + i * 7 + i / 512);
  return v;
}

const char *const xsn1 = "/dev/xsn1";
const dev_t sda1 = MKDEV(8, 1);

// Each test starts with a booted kernel, the loaded module, the disk sda, one session on its first
// partition and nodes for xsn1 to xsn3, but no clone device. Tests create clones themselves and
// may leave them behind, since TearDown destroys whatever is still in the table.
class clone_test : public testing::Test {
 protected:
  partitioned_disk sda;  // 1 (2048+4096) and 2 open, 3 closed
  struct cow_session *cs = nullptr;
  // Kept in order of creation and released in TearDown. The test that counts opens relies on that
  // order to find the process that owns a descriptor.
  std::vector<struct process *> procs;

  void SetUp() override {
    kernel_boot();
    init_globals();
    init_clone_globals();
    ASSERT_EQ(module_load(THIS_MODULE), 0);  // every open of a clone device holds the module
    sda.create("sda", 8, 0, true);
    cs = build_session(8, 0, 2048, 4096);
    ASSERT_NE(cs, nullptr);
    // A node holds only the major and minor, so it can be made before its device exists and stays
    // usable when the device is destroyed and created again.
    for (int n = 1; n <= 3; n++) {
      char path[32];
      snprintf(path, sizeof path, "/dev/xsn%d", n);
      ASSERT_EQ(sys_mknod(path, S_IFBLK, MKDEV(CLONE_MAJOR, n)), 0);
    }
    klog_clear();
  }
  void TearDown() override {
    // A test that stopped at a failed ASSERT may have left a fault armed, which would then hit the
    // allocations of the cleanup itself.
    mem_fault_clear();
    for (struct process *p : procs) process_put(p);
    // Clones go first: each one points at the session and holds a block device of sda, both
    // released below. They must also be gone before the module can be expected to unload. Numbers
    // start at 1, as slot 0 is not handed out.
    for (int n = 1; n < MAX_REPLICAS; n++)
      if (get_blkdev_replica(n)) blkdev_unclone(n);
    EXPECT_EQ(atomic_read(&clone_count), 0);
    put_cow_session(cs);
    sda.destroy();
    EXPECT_EQ(module_unload(THIS_MODULE), 0);
    if (HasFailure()) fprintf(stderr, "%s", klog_dump().c_str());
    kernel_shutdown();
  }

  struct process *proc(const char *comm) {
    struct process *p = process_create(comm);
    procs.push_back(p);
    return p;
  }
  // Runs fn as a thread of p and returns its result. The driver sorts opens by the name of the
  // calling process, so each open and close has to happen inside the right one. The thread is
  // joined before the return, so fn may capture the caller's locals by reference.
  static int run(struct process *p, std::function<int()> fn) { return task_join(process_thread(p, std::move(fn))); }
  static int open_in(struct process *p, const char *path) {
    return run(p, [path] { return (int)sys_open(path, O_RDONLY, 0); });
  }
  static int close_in(struct process *p, int fd) {
    return run(p, [fd] { return (int)sys_close((unsigned int)fd); });
  }

  int clone_sda1() { return blkdev_clone(sda1, cs, to_origin); }
  static int users(int n) { return atomic_read(&get_blkdev_replica(n)->users); }
  static int users_zel(int n) { return atomic_read(&get_blkdev_replica(n)->users_zel); }
  // Block major 121 is free: another driver could take it now.
  static bool major_free() {
    // Probing means registering the major under another name, which fails while somebody holds it.
    // A successful probe is undone at once, so the check does not itself keep the major from the
    // driver.
    if (register_blkdev(CLONE_MAJOR, "probe")) return false;
    unregister_blkdev(CLONE_MAJOR, "probe");
    return true;
  }
};

TEST_F(clone_test, the_first_device_registers_the_major_and_the_last_gives_it_back) {
  ASSERT_TRUE(major_free());
  // next_replica only looks for a free slot and does not reserve it, so the creation that follows
  // gets the same number.
  EXPECT_EQ(next_replica(), 1);
  ASSERT_EQ(clone_sda1(), 1);
  EXPECT_FALSE(major_free());
  EXPECT_EQ(atomic_read(&clone_count), 1);

  struct blkdev_replica *r = get_blkdev_replica(1);
  ASSERT_NE(r, nullptr);
  struct gendisk *disk = r->disk;
  EXPECT_STREQ(disk->disk_name, "xsn1");
  EXPECT_EQ(disk->major, CLONE_MAJOR);
  EXPECT_EQ(disk->first_minor, 1);
  EXPECT_EQ(disk->minors, 1);
  EXPECT_EQ(disk->fops, &clone_bd_op);
  EXPECT_EQ(disk->fops->owner, THIS_MODULE);
  EXPECT_EQ(disk->queue, r->q);
  EXPECT_EQ(disk->private_data, r);
  EXPECT_EQ(r->q->queuedata, r);
  EXPECT_EQ(r->cs, cs);
  // The size is that of the origin partition, 4096 sectors, and not that of the whole disk.
  EXPECT_EQ(r->nr_sects, 4096u);
  EXPECT_EQ(get_capacity(disk), 4096u);
  ASSERT_NE(r->bdev, nullptr);
  EXPECT_EQ(r->bdev->bd_dev, sda1);
  EXPECT_EQ(atomic_read(&r->sd) + users(1) + users_zel(1), 0);

  EXPECT_EQ(blkdev_unclone(1), 0);
  EXPECT_EQ(get_blkdev_replica(1), nullptr);
  EXPECT_EQ(atomic_read(&clone_count), 0);
  EXPECT_TRUE(major_free());

  EXPECT_EQ(clone_sda1(), 1) << "the next start registers the major again and gets xsn1 again";
  EXPECT_FALSE(major_free());
  // The log was cleared in SetUp, so this covers both creations and the destruction between them:
  // when nothing goes wrong the driver logs no message of its own.
  EXPECT_FALSE(klog_contains("xsn:"));
}

// Limits are checked on the queue and on the bios that a process read really produces.
TEST_F(clone_test, a_process_reads_the_device_in_bios_of_at_most_one_page) {
  ASSERT_EQ(clone_sda1(), 1);
  request_queue_t *q = get_blkdev_replica(1)->q;
  EXPECT_EQ(q->make_request_fn, to_origin);
  EXPECT_EQ(q->unplug_fn, clone_unplug);
  // Eight sectors of 512 bytes are one 4096-byte page. Together with a single segment that may not
  // cross a 4096-byte boundary, this means that a bio covers at most one page, which the tap below
  // then confirms on real I/O.
  EXPECT_EQ(q->max_sectors, 8);
  EXPECT_EQ(q->max_hw_sectors, 8);
  EXPECT_EQ(q->max_phys_segments, 1);
  EXPECT_EQ(q->max_hw_segments, 1);
  EXPECT_EQ(q->max_segment_size, 4096u);
  EXPECT_EQ(q->seg_boundary_mask, 0xfffUL);
  EXPECT_EQ(q->hardsect_size, 512);
  EXPECT_EQ(q->bounce_pfn, blk_max_pfn);

  const size_t len = 65536;
  const loff_t pos = 8192;
  auto want = pattern(len, 3);
  // Byte 8192 of the clone is sector 16 of the partition, which starts at sector 2048 of the disk,
  // so the data goes to medium sector 2064.
  ASSERT_EQ(simdisk_medium_write(sda.d, 2048 + (pos >> 9), want.data(), len), 0);
  struct seen {
    std::atomic<unsigned> bios{0}, max_size{0}, max_segments{0};
  } seen;
  // The tap sits on the origin disk, so it sees the bios after to_origin has passed them on. The
  // counters are atomic because the tap need not run in the thread that checks them.
  simdisk_set_tap(
      sda.d,
      [](struct simdisk *, struct bio *bio, void *arg) {
        auto *s = (struct seen *)arg;
        s->bios++;
        if (bio->bi_size > s->max_size) s->max_size = bio->bi_size;
        if ((unsigned)bio_segments(bio) > s->max_segments) s->max_segments = (unsigned)bio_segments(bio);
      },
      &seen);

  int ok = run(proc("dd"), [&] {
    long fd = sys_open(xsn1, O_RDONLY, 0);
    if (fd < 0) return (int)fd;
    unsigned long buf = mm_map(current->mm, len, VM_READ | VM_WRITE);
    unsigned long size = mm_map(current->mm, 8, VM_READ | VM_WRITE);
    ssize_t got = sys_pread64((unsigned int)fd, buf, len, pos);
    long sized = sys_ioctl((unsigned int)fd, BLKGETSIZE64, size);
    // 4096 << 9 is 2 MiB, the first byte after the device. A read there returns 0 for end of file
    // and not an error.
    ssize_t past_end = sys_pread64((unsigned int)fd, buf, 512, (loff_t)4096 << 9);
    sys_close((unsigned int)fd);
    u64 bytes;
    memcpy(&bytes, mm_host_addr(current->mm, size, 8), 8);
    // The result tells the failures apart: -1000 for a wrong length or size, 0 for wrong data, 1
    // for success, and the error code if the open failed.
    if (got != (ssize_t)len || sized || past_end != 0 || bytes != (u64)4096 << 9) return -1000;
    return memcmp(mm_host_addr(current->mm, buf, len), want.data(), len) == 0 ? 1 : 0;
  });
  // The tap holds a pointer to the local seen, so it is removed before that goes out of scope.
  simdisk_set_tap(sda.d, nullptr, nullptr);
  EXPECT_EQ(ok, 1) << "the image, the size and the end of the device as the process sees them";
  // 65536 bytes in pages of 4096 need at least 16 bios. The largest must be exactly 4096 bytes,
  // which shows that whole pages are not split further.
  EXPECT_GE(seen.bios.load(), len / 4096);
  EXPECT_EQ(seen.max_size.load(), 4096u);
  EXPECT_EQ(seen.max_segments.load(), 1u);
}

TEST_F(clone_test, numbers_fill_the_lowest_free_slot_up_to_254) {
  for (int n = 1; n <= 3; n++) ASSERT_EQ(clone_sda1(), n);
  EXPECT_EQ(blkdev_unclone(2), 0);
  EXPECT_EQ(next_replica(), 2);
  EXPECT_EQ(clone_sda1(), 2);

  // When every slot is taken next_replica returns MAX_REPLICAS, which is 255, and that ends the
  // loop. Numbers 1 to 254 are then in use.
  for (int want = next_replica(); want < MAX_REPLICAS; want = next_replica()) ASSERT_EQ(clone_sda1(), want);
  EXPECT_EQ(atomic_read(&clone_count), 254);
  EXPECT_STREQ(get_blkdev_replica(254)->disk->disk_name, "xsn254");
  EXPECT_EQ(next_replica(), 255);
  klog_clear();
  // A full table is reported with the same code as a lack of memory. The failed attempt must not
  // touch the count or the major, which the 254 existing devices still need.
  EXPECT_EQ(clone_sda1(), -ENOMEM);
  EXPECT_TRUE(klog_contains("xsn: ERROR: could not create new replica for device (8,1)."));
  EXPECT_EQ(atomic_read(&clone_count), 254);
  EXPECT_FALSE(major_free());
}

TEST_F(clone_test, a_failed_creation_leaves_nothing_behind) {
  // An open disk whose driver gave it no request queue.
  static const struct block_device_operations no_ops = {};
  struct gendisk *bare = alloc_disk(1);
  ASSERT_NE(bare, nullptr);
  bare->major = 200;
  bare->fops = &no_ops;
  snprintf(bare->disk_name, sizeof bare->disk_name, "bare");
  set_capacity(bare, 4096);
  add_disk(bare);
  struct block_device *bare_bdev = bdget(MKDEV(200, 0));
  ASSERT_NE(bare_bdev, nullptr);
  // The disk has to be open, or creation would already fail at the check for a missing disk and
  // never get as far as the queue.
  ASSERT_EQ(blkdev_get(bare_bdev, FMODE_READ, 0), 0);

  // Each case gets one step further than the one before: no block device, then a device without a
  // disk, then a disk without a queue. All of them return -1, unlike the -ENOMEM for a failed
  // allocation.
  struct {
    const char *what;
    dev_t dev;
    const char *msg;
  } cases[] = {
      {"no such device", MKDEV(8, 9), "xsn: ERROR: could not get block device for (8,9)."},
      {"partition not open", MKDEV(8, 3), "xsn: ERROR: disk was NULL, device (8,3) not mounted."},
      {"disk without a queue", MKDEV(200, 0), "xsn: ERROR: could not get q for (200,0)."},
  };
  // Taken after the bare disk has been made and opened, so that its own allocations are part of
  // the baseline and any difference comes from blkdev_clone.
  long before = mem_live_allocations();
  for (auto &c : cases) {
    klog_clear();
    EXPECT_EQ(blkdev_clone(c.dev, cs, to_origin), -1) << c.what;
    EXPECT_TRUE(klog_contains(c.msg)) << c.what;
    EXPECT_EQ(atomic_read(&clone_count), 0) << c.what;
    EXPECT_TRUE(major_free()) << c.what;
    EXPECT_EQ(mem_live_allocations(), before) << c.what;
  }

  ASSERT_EQ(register_blkdev(CLONE_MAJOR, "other"), 0);
  klog_clear();
  EXPECT_EQ(clone_sda1(), -1);
  EXPECT_TRUE(klog_contains("xsn: ERROR: could not init clone devices driver."));
  // Unregistering succeeds only if the entry is still there under this name, so the 0 shows that
  // the failed creation did not remove a registration it never made.
  EXPECT_EQ(unregister_blkdev(CLONE_MAJOR, "other"), 0) << "the other driver keeps its major";
  EXPECT_EQ(mem_live_allocations(), before);

  EXPECT_EQ(clone_sda1(), 1) << "the first free number after the failures";
  blkdev_put(bare_bdev);
  del_gendisk(bare);
  put_disk(bare);
}

TEST_F(clone_test, out_of_memory_at_any_step_leaves_nothing_behind) {
  long before = mem_live_allocations();
  int failures = 0, n = 0;
  // Each round fails one allocation further on. Once creation needs fewer than nth allocations,
  // the fault is never hit, the device is created and the loop ends with n == 1. The limit of 20
  // only stops a loop that never gets there, and the check of n after it would then fail.
  for (long nth = 1; nth < 20; nth++) {
    struct mem_fault f = {};
    f.nth = nth;
    mem_fault_set(&f);
    klog_clear();
    n = clone_sda1();
    // The hits are read before the fault is cleared, because they decide whether this round failed
    // an allocation at all.
    long hits = mem_fault_hits();
    mem_fault_clear();
    if (!hits) break;
    EXPECT_EQ(n, -ENOMEM) << "allocation " << nth;
    EXPECT_TRUE(klog_contains("xsn: ERROR: could not create new replica for device (8,1).")) << nth;
    EXPECT_EQ(atomic_read(&clone_count), 0) << nth;
    EXPECT_TRUE(major_free()) << nth;
    EXPECT_EQ(mem_live_allocations(), before) << nth;
    failures++;
  }
  EXPECT_EQ(n, 1);
  EXPECT_GE(failures, 3) << "the record, the disk and the queue";
}

TEST_F(clone_test, opens_are_counted_as_the_agents_or_as_others_by_the_process_name) {
  ASSERT_EQ(clone_sda1(), 1);
  // A process counts as the agent when its name begins with "zel": "zelda" does, \"ze\" is too
  // short and "backup-zel" has the letters in the wrong place.
  struct {
    const char *comm;
    bool agent;
  } openers[] = {{"zel-agent", true}, {"zel", true},  {"zelda", true},
                 {"dd", false},       {"ze", false}, {"backup-zel", false}};
  std::vector<int> fds;
  for (auto &o : openers) {
    fds.push_back(open_in(proc(o.comm), xsn1));
    EXPECT_GE(fds.back(), 0) << o.comm;
  }
  EXPECT_EQ(users(1), 3);
  EXPECT_EQ(users_zel(1), 3);

  // The query returns the number of other users only and leaves the agent's own opens out. It also
  // marks the device as shutting down, but descriptors that are already open can still be closed,
  // as the loop below does.
  EXPECT_EQ(blkdev_shutdown(1), 3);
  EXPECT_TRUE(klog_contains("xsn: INFO: Shutdown request 1 on xsn device 1 with 3 users and 3 zel users."));
  for (size_t i = 0; i < fds.size(); i++) {
    EXPECT_EQ(close_in(procs[i], fds[i]), 0);
    // The three agent processes close first, so their count goes 2, 1, 0 for i = 0 to 2. The
    // others follow with 5 - i, which is again 2, 1, 0 for i = 3 to 5. procs[i] matches fds[i]
    // because SetUp creates no process.
    EXPECT_EQ(openers[i].agent ? users_zel(1) : users(1), openers[i].agent ? 2 - (int)i : 5 - (int)i)
        << openers[i].comm << " released its own count";
  }
  EXPECT_EQ(blkdev_shutdown(1), 0);
  EXPECT_TRUE(klog_contains("xsn: INFO: Shutdown request 2 on xsn device 1 with 0 users and 0 zel users."));
}

TEST_F(clone_test, the_agents_open_does_not_hold_the_stop_back_and_outlives_the_device) {
  ASSERT_EQ(clone_sda1(), 1);
  struct process *agent = proc("zel-agent");
  int fd = open_in(agent, xsn1);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(users_zel(1), 1);
  EXPECT_EQ(blkdev_shutdown(1), 0);
  EXPECT_TRUE(klog_contains("xsn: INFO: Shutdown request 1 on xsn device 1 with 0 users and 1 zel users."));
  // The device is destroyed while the agent still has it open. The descriptor outlives it, and
  // from here on the driver must not reach the freed record through it.
  EXPECT_EQ(blkdev_unclone(1), 0);
  EXPECT_EQ(get_blkdev_replica(1), nullptr);

  EXPECT_EQ(run(agent,
                [fd] {
                  unsigned long buf = mm_map(current->mm, 4096, VM_READ | VM_WRITE);
                  return (int)sys_pread64((unsigned int)fd, buf, 4096, 0);
                }),
            -EIO)
      << "I/O on the open of a destroyed device fails";

  // The new device has the same number as the one the old descriptor belongs to. A release that
  // looked its device up by number would lower the wrong count, to -1.
  ASSERT_EQ(clone_sda1(), 1) << "a new device takes the number";
  klog_clear();
  EXPECT_EQ(close_in(agent, fd), 0);
  EXPECT_TRUE(klog_contains("xsn: ERROR: Closing unknown xsn device!"));
  EXPECT_EQ(users_zel(1), 0) << "the stale release leaves the new device's count alone";
  EXPECT_EQ(users(1), 0);
}

TEST_F(clone_test, a_mount_holds_every_stop_attempt_back_and_keeps_working) {
  auto want = pattern(4096, 9);
  ASSERT_EQ(simdisk_medium_write(sda.d, 2048 + 16, want.data(), want.size()), 0);
  ASSERT_EQ(clone_sda1(), 1);
  struct process *mounter = proc("mount");
  ASSERT_EQ(run(mounter, [] { return sys_mount(xsn1, "/mnt/snap", MS_RDONLY); }), 0);
  EXPECT_EQ(users(1), 1);

  // Asking does not destroy anything. The caller may repeat the query until it returns 0, and each
  // one is numbered in the log.
  EXPECT_EQ(blkdev_shutdown(1), 1);
  EXPECT_EQ(blkdev_shutdown(1), 1);
  EXPECT_TRUE(klog_contains("xsn: INFO: Shutdown request 2 on xsn device 1 with 1 users and 0 zel users."));
  // After the first query new opens are refused for both kinds of process, the agent included. A
  // refused open must leave both counts as they were, or the stop would wait for a user that does
  // not exist.
  for (const char *comm : {"dd", "zel-agent"}) EXPECT_LT(open_in(proc(comm), xsn1), 0) << comm;
  EXPECT_EQ(klog_count("xsn: INFO: Denying open on xsn device 1 because it is being shutdown."), 2);
  EXPECT_EQ(users(1), 1);
  EXPECT_EQ(users_zel(1), 0);

  std::vector<char> got(4096);
  // Offset 8192 is sector 16 of the device, where the pattern was written on the medium above.
  EXPECT_EQ(fs_read("/mnt/snap", 8192, got.data(), got.size()), 4096);
  EXPECT_EQ(got, want) << "the mount still reads the device";

  ASSERT_EQ(run(mounter, [] { return sys_umount("/mnt/snap"); }), 0);
  EXPECT_EQ(blkdev_shutdown(1), 0);
}

// The count is chosen by the process that makes the call, at open and at release alike; a
// release from a process of the other kind than the open's (a descriptor handed over, or kept
// across an exec) gives back the other kind's open when none of its own is counted, so that no
// count stays up or falls below 0 and holds every later stop back.
TEST_F(clone_test, a_release_by_another_kind_of_process_gives_back_the_open_it_releases) {
  ASSERT_EQ(clone_sda1(), 1);
  struct {
    const char *opener, *releaser;
  } cases[] = {{"dd", "zel-agent"}, {"zel-agent", "dd"}};
  for (auto &c : cases) {
    SCOPED_TRACE(std::string(c.opener) + " opens, " + c.releaser + " releases");
    struct file *f = nullptr;
    // file_open gives a struct file without a descriptor, so a different process can drop the last
    // reference and run the release under its own name.
    ASSERT_EQ(run(proc(c.opener), [&f] { return file_open(xsn1, O_RDONLY, 0, &f); }), 0);
    EXPECT_EQ(users(1) + users_zel(1), 1);
    run(proc(c.releaser), [f] {
      fput(f);
      return 0;
    });
    EXPECT_EQ(users(1), 0);
    EXPECT_EQ(users_zel(1), 0);
  }
  // Both kinds open, and each release comes from the other kind: the counts end at 0 all the same.
  struct file *mine = nullptr, *theirs = nullptr;
  ASSERT_EQ(run(proc("zel-agent"), [&mine] { return file_open(xsn1, O_RDONLY, 0, &mine); }), 0);
  ASSERT_EQ(run(proc("dd"), [&theirs] { return file_open(xsn1, O_RDONLY, 0, &theirs); }), 0);
  // Each release lowers the count of its own kind as long as that is above 0. From one other user
  // and one agent user, dd's release leaves 0 and 1, and the agent's then leaves 0 and 0, although
  // each gave back the other's open.
  run(proc("dd"), [mine] {
    fput(mine);
    return 0;
  });
  EXPECT_EQ(users(1) + users_zel(1), 1);
  run(proc("zel-agent"), [theirs] {
    fput(theirs);
    return 0;
  });
  EXPECT_EQ(users(1), 0);
  EXPECT_EQ(users_zel(1), 0);
  EXPECT_EQ(blkdev_shutdown(1), 0) << "nobody holds the device: the stop goes ahead";
}

TEST_F(clone_test, numbers_without_a_device_are_ignored) {
  // The first round has device 1 in place, the second has none. The numbers cover free slots (2
  // and 254) as well as values outside the table on both sides.
  for (int n : {1, 0}) {
    if (n) {
      ASSERT_EQ(clone_sda1(), 1);
    }
    for (int id : {-1, 0, 2, 254, 255, 1000}) {
      EXPECT_EQ(blkdev_unclone(id), 0) << id;
      EXPECT_EQ(blkdev_shutdown(id), 0) << id;
      EXPECT_EQ(get_blkdev_replica(id), nullptr) << id;
    }
    // Destroying a number that has no device must not lower the count, or the major would be given
    // back while device 1 still uses it.
    EXPECT_EQ(atomic_read(&clone_count), n);
    EXPECT_EQ(major_free(), n == 0);
    if (n) {
      // Queries for other numbers must not mark device 1 as shutting down, since it would then
      // refuse opens.
      EXPECT_EQ(atomic_read(&get_blkdev_replica(1)->sd), 0);
      EXPECT_EQ(blkdev_unclone(1), 0);
    }
  }
  EXPECT_FALSE(klog_contains("Shutdown request"));
  EXPECT_FALSE(klog_contains("unregister_blkdev")) << "no major given back twice";
}

TEST_F(clone_test, operations_without_inode_device_disk_or_record_are_refused) {
  // These stand for the stages at which an operation can find nothing: an inode without a block
  // device, and a block device without a disk. The table also passes a null inode and a null
  // record.
  struct inode no_bdev = {};
  struct block_device closed = {};
  struct inode closed_inode = {};
  closed_inode.i_bdev = &closed;
  struct {
    const char *msg;
    std::function<int()> call;
  } cases[] = {
      {"xsn: ERROR: Open without inode!", [] { return clone_open_inode(nullptr, nullptr); }},
      {"xsn: ERROR: Open without blkdev!", [&] { return clone_open_inode(&no_bdev, nullptr); }},
      {"xsn: ERROR: Open request on unknown clone device!", [&] { return clone_open_inode(&closed_inode, nullptr); }},
      {"xsn: ERROR: Open request on unknown clone device!", [] { return kq_open_blkdev(nullptr); }},
      {"xsn: ERROR: Close without inode!", [] { return clone_close_inode(nullptr, nullptr); }},
      {"xsn: ERROR: Close without block device!", [&] { return clone_close_inode(&no_bdev, nullptr); }},
      {"xsn: ERROR: Close without disk!", [&] { return clone_close_inode(&closed_inode, nullptr); }},
      {"xsn: ERROR: Closing unknown xsn device!", [] { return kq_close_blkdev(nullptr); }},
  };
  for (auto &c : cases) {
    // Some messages occur in more than one case, so the log is cleared each time to make every
    // call produce its own.
    klog_clear();
    EXPECT_EQ(c.call(), -1) << c.msg;
    EXPECT_TRUE(klog_contains(c.msg)) << c.msg;
  }

  ASSERT_EQ(clone_sda1(), 1);
  EXPECT_EQ(run(proc("dd"),
                [] {
                  long fd = sys_open(xsn1, O_RDONLY, 0);
                  long ret = fd < 0 ? fd : sys_ioctl((unsigned int)fd, 0x4d2, 0);
                  if (fd >= 0) sys_close((unsigned int)fd);
                  return (int)ret;
                }),
            0)
      << "any other command is accepted";
}

// With a request-based origin and an unplug timer far away, a read through the clone device
// finishes at once only because unplugging the clone device unplugs the origin.
TEST_F(clone_test, unplugging_the_device_starts_a_request_based_origin) {
  simdisk_config cfg;
  cfg.name = "sdb";
  cfg.major = 65;
  cfg.capacity = 8192;
  cfg.request_based = true;
  struct simdisk *sdb = simdisk_create(&cfg);
  ASSERT_NE(sdb, nullptr);
  ASSERT_EQ(simdisk_add_partition(sdb, 1, 64, 4096), 0);
  struct block_device *sdb1 = bdget(simdisk_devt(sdb, 1));
  ASSERT_EQ(blkdev_get(sdb1, FMODE_READ | FMODE_WRITE, 0), 0);
  // A request-based queue collects requests until it is unplugged or its timer runs out. With the
  // timer at 60 seconds, a read that ends within 10 must have been started by the unplug.
  simdisk_queue(sdb)->unplug_delay = 60 * HZ;
  struct cow_session *cs_b = build_session(65, 0, 64, 4096);
  ASSERT_NE(cs_b, nullptr);
  auto want = pattern(4096, 5);
  ASSERT_EQ(simdisk_medium_write(sdb, 64, want.data(), want.size()), 0);

  ASSERT_EQ(blkdev_clone(simdisk_devt(sdb, 1), cs_b, to_origin), 1);
  unsigned long start = jiffies;
  int same = run(proc("dd"), [&] {
    long fd = sys_open(xsn1, O_RDONLY, 0);
    if (fd < 0) return (int)fd;
    unsigned long buf = mm_map(current->mm, 4096, VM_READ | VM_WRITE);
    ssize_t got = sys_pread64((unsigned int)fd, buf, 4096, 0);
    sys_close((unsigned int)fd);
    return (int)(got == 4096 && memcmp(mm_host_addr(current->mm, buf, 4096), want.data(), 4096) == 0);
  });
  EXPECT_EQ(same, 1);
  EXPECT_LT(jiffies - start, (unsigned long)(10 * HZ)) << "the read waited for the origin's unplug timer";
  struct simdisk_stats st;
  simdisk_get_stats(sdb, &st);
  EXPECT_GE(st.unplugs, 1);

  // A make_request origin has nothing to unplug; a queue without a record is left alone.
  ASSERT_EQ(clone_sda1(), 2);
  request_queue_t *q = get_blkdev_replica(2)->q;
  // Clone 2 sits on sda, whose queue takes bios directly, so the call only has to return without
  // harm. The queue made next has no queuedata, and clone_unplug must cope with that too.
  q->unplug_fn(q);
  request_queue_t *bare = blk_alloc_queue(GFP_KERNEL);
  clone_unplug(bare);
  blk_cleanup_queue(bare);

  // This clone cannot be left to TearDown, because its session and its origin disk are local to
  // the test and go away in the lines below. Clone 2 uses the fixture's session and can stay.
  blkdev_unclone(1);
  put_cow_session(cs_b);
  blkdev_put(sdb1);
  simdisk_destroy(sdb);
}

// Every open that got through is counted by the shutdown query it raced; the others were
// refused with the message.
TEST_F(clone_test, opens_racing_a_shutdown_are_either_refused_or_counted) {
  const int rounds = 300, openers = 4;
  for (int round = 0; round < rounds; round++) {
    // The query lands anywhere from before the first open to after the last.
    const auto delay = std::chrono::nanoseconds(round % 50 * 400);
    ASSERT_EQ(clone_sda1(), 1);
    klog_clear();
    struct process *dd = proc("dd");
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<struct task_struct *> tasks;
    for (int i = 0; i < openers; i++)
      tasks.push_back(process_thread(dd, [&] {
        // All openers report ready and then spin until go is set, so that they start together and
        // the delay is measured from a common point.
        ready++;
        while (!go) yield();
        return (int)sys_open(xsn1, O_RDONLY, 0);
      }));
    while (ready < openers) yield();
    go = true;
    // A busy loop, because a sleep is far too coarse for delays of a few hundred nanoseconds.
    for (auto until = std::chrono::steady_clock::now() + delay; std::chrono::steady_clock::now() < until;) {
    }
    int counted = blkdev_shutdown(1);
    std::vector<int> fds;
    for (struct task_struct *t : tasks) {
      int fd = task_join(t);
      if (fd >= 0) fds.push_back(fd);
    }
    int opened = (int)fds.size();
    // The first query may count more than got through, as an open can be counted for a moment and
    // then refused. It may never count fewer, because the stop would then destroy a device that
    // somebody has open.
    EXPECT_LE(opened, counted) << "round " << round;
    EXPECT_EQ(klog_count("xsn: INFO: Denying open on xsn device 1 because it is being shutdown."), openers - opened);
    EXPECT_EQ(blkdev_shutdown(1), opened) << "the counts settle on the opens that got through";
    // Descriptors belong to the process that opened them, so they are closed from a thread of the
    // same one.
    for (int fd : fds) EXPECT_EQ(close_in(dd, fd), 0);
    EXPECT_EQ(blkdev_shutdown(1), 0);
    EXPECT_EQ(blkdev_unclone(1), 0);
    if (HasFailure()) break;
  }
}

// The stop sequence as it runs: query until no other open is left, then destroy at once, while
// other processes keep opening and closing the device.
TEST_F(clone_test, destruction_right_after_the_last_release_races_opens_safely) {
  const int rounds = 20, openers = 3;
  for (int round = 0; round < rounds; round++) {
    ASSERT_EQ(clone_sda1(), 1);
    struct process *dd = proc("dd");
    std::atomic<int> opens{0};
    std::vector<struct task_struct *> tasks;
    for (int i = 0; i < openers; i++)
      tasks.push_back(process_thread(dd, [&] {
        // Each thread opens and closes until an open is refused, which happens once the first
        // query has marked the device. The threads therefore end by themselves and the joins below
        // cannot hang on them.
        for (;;) {
          long fd = sys_open(xsn1, O_RDONLY, 0);
          if (fd < 0) return 0;
          opens++;
          sys_close((unsigned int)fd);
        }
      }));
    while (opens < openers) yield();
    int attempts = 0;
    while (blkdev_shutdown(1) && attempts++ < 1000) msleep(1);
    EXPECT_LT(attempts, 1000) << "round " << round;
    // No pause is put in here: the other threads may still be inside a release or a refused open
    // when the record goes.
    EXPECT_EQ(blkdev_unclone(1), 0);
    for (struct task_struct *t : tasks) EXPECT_EQ(task_join(t), 0);
    if (HasFailure()) break;
  }
}

// The block layer runs the open and release operations under the device's bd_sem: holding it
// stands for an open in progress, which may still use the record.
TEST_F(clone_test, destruction_waits_for_an_open_in_progress) {
  ASSERT_EQ(clone_sda1(), 1);
  struct block_device *self = bdget(MKDEV(CLONE_MAJOR, 1));
  ASSERT_NE(self, nullptr);
  down(&self->bd_sem);
  std::atomic<bool> done{false};
  struct task_struct *stop = process_thread(proc("zel-agent"), [&] {
    blkdev_unclone(1);
    done = true;
    return 0;
  });
  // Gives the other thread time to get as far as it can. It must have taken the device out of the
  // table by then, but still be waiting for bd_sem before it frees the record.
  msleep(50);
  EXPECT_FALSE(done) << "the record went while an open could still use it";
  EXPECT_EQ(get_blkdev_replica(1), nullptr) << "a release that starts now finds no device";
  up(&self->bd_sem);
  EXPECT_EQ(task_join(stop), 0);
  EXPECT_TRUE(done);
  bdput(self);
}

// A request inside xsn1 that waits for a capture (the completion) the way the snapshot
// request path does: counted as inside its device until it goes on to the origin.
struct completion capture_done;
std::atomic<bool> in_capture;
int held_in_capture(request_queue_t *q, struct bio *bio) {
  // A successful lookup counts the request as inside the device, and destruction waits for that
  // count. Each one needs its put, which comes last here because clone->bdev is read from the
  // record just before it.
  struct blkdev_replica *clone = get_blkdev_replica_io((int)MINOR(bio->bi_bdev->bd_dev));
  if (!clone) {
    // Without a device the bio is completed with an error and 0 is returned, since a finished bio
    // must not be submitted again.
    bio_endio(bio, bio->bi_size, -EIO);
    return 0;
  }
  in_capture = true;
  wait_for_completion(&capture_done);
  bio->bi_bdev = clone->bdev;
  put_blkdev_replica_io(clone);
  return 1;
}

TEST_F(clone_test, destroying_one_device_does_not_wait_for_requests_inside_another) {
  // Both are globals, so they are reset before a device exists whose request function uses them.
  init_completion(&capture_done);
  in_capture = false;
  ASSERT_EQ(blkdev_clone(sda1, cs, held_in_capture), 1);
  ASSERT_EQ(clone_sda1(), 2);
  struct process *agent = proc("zel-agent");
  struct task_struct *reader = process_thread(agent, [] {
    long fd = sys_open(xsn1, O_RDONLY, 0);
    if (fd < 0) return (int)fd;
    unsigned long buf = mm_map(current->mm, 4096, VM_READ | VM_WRITE);
    ssize_t got = sys_pread64((unsigned int)fd, buf, 4096, 0);
    sys_close((unsigned int)fd);
    return (int)got;
  });
  while (!in_capture) yield();

  // The value ~0 means that the destruction has not finished. The loop below waits for about 200
  // ms at least, and if the value is still there the check fails, because ~0 is far above 5.
  std::atomic<unsigned long> took{~0ul};
  struct task_struct *stop = process_thread(agent, [&] {
    unsigned long start = jiffies;
    blkdev_unclone(2);
    took = jiffies - start;
    return 0;
  });
  for (int i = 0; i < 200 && took == ~0ul; i++) msleep(1);
  EXPECT_LE(took.load(), 5ul) << "destroying xsn2 waited for the request inside xsn1";
  // Reached even when the check above has failed, so the reader is let go and both joins can
  // return. One complete() lets one waiter through, which is enough for the single one-page read.
  complete(&capture_done);
  EXPECT_EQ(task_join(stop), 0);
  EXPECT_EQ(task_join(reader), 4096);
}

// The block layer looks the disk up before it takes bd_sem: an open that found the disk and
// then lost the race to a whole destruction must be refused, not handed the freed record.
TEST_F(clone_test, an_open_that_found_the_disk_before_its_destruction_is_refused) {
  // Only a process named "dd" is parked at this point, so the opener below has to carry that name.
  if (pause_arm("blkdev:open-found-disk", "dd") == -ENOSYS) GTEST_SKIP() << "built without test seams";
  ASSERT_EQ(clone_sda1(), 1);
  struct task_struct *opener = process_thread(proc("dd"), [] {
    long fd = sys_open(xsn1, O_RDONLY, 0);
    if (fd >= 0) sys_close((unsigned int)fd);
    return (int)fd;
  });
  ASSERT_EQ(pause_wait_parked("blkdev:open-found-disk", 1, 10000), 0);
  // The whole destruction runs while the opener is parked between finding the disk and taking
  // bd_sem. When it goes on, it still has the disk but must find no record behind it.
  EXPECT_EQ(blkdev_unclone(1), 0);
  klog_clear();
  pause_release("blkdev:open-found-disk");
  EXPECT_LT(task_join(opener), 0);
  // The message comes from the driver's own open operation, which shows that the opener really got
  // past the disk lookup and was refused there.
  EXPECT_TRUE(klog_contains("xsn: ERROR: Open request on unknown clone device!"));
}

}  // namespace
