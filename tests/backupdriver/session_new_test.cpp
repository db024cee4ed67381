// Covers backupdriver/session_new: sessions built from snapshot requests for mounted partitions and whole disks (geometry, sector sizes, names, backing-file numbering, change-tracking records), the refusals of missing and unmounted devices, and out-of-memory at every step leaving nothing behind.
#include "backupdriver/session_new.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "backupdriver/clone.h"
#include "backupdriver/cow.h"
#include "backupdriver/session.h"
#include "backupdriver/session_cts.h"
#include "drivers/disk.h"
#include "kernel/boot.h"
#include "kernel/fs.h"
#include "kernel/genhd.h"
#include "kernel/printk.h"
#include "kernel/slab.h"
#include "kernel/super.h"

namespace {

// Request function for the replicas that a test registers just to occupy their numbers.
int no_io(request_queue_t *, struct bio *) { return 0; }

// A booted kernel with the driver's globals fresh, and disk "sda" (major 8) of 16384 sectors
// with partitions 1 (2048+4096) and 2 (6144+4096), made per test with the sector size asked.
class session_new_test : public testing::Test {
 protected:
  // Null while there is no disk, which lets destroy_disk() run again in TearDown after a test has
  // already destroyed its disk.
  struct simdisk *d = nullptr;
  // Directories that TearDown still has to unmount. A test that unmounts one itself must take it
  // out, or the second unmount is reported as a failure.
  std::vector<std::string> mounts;
  // Sessions the fixture owns: create() adds them, forget() removes them, TearDown frees what is
  // left.
  std::vector<struct cow_session *> sessions;
  // Indexed by partition number, which is also the minor number here because the disk starts at
  // minor 0.
  static constexpr const char *nodes[] = {"/dev/sda", "/dev/sda1", "/dev/sda2"};

  void SetUp() override {
    kernel_boot();
    init_globals();
    init_clone_globals();
  }
  // The order matters: replicas refer to sessions, so they go first, and the disk goes only after
  // the sessions on it are freed and its file systems are unmounted. The log is dumped before the
  // kernel that holds it shuts down.
  void TearDown() override {
    for (int n = 1; n < MAX_REPLICAS; n++)
      if (get_blkdev_replica(n)) blkdev_unclone(n);
    for (struct cow_session *cs : sessions) drop(cs);
    for (auto &m : mounts) EXPECT_EQ(sys_umount(m.c_str()), 0) << m;
    destroy_disk();
    if (HasFailure()) fprintf(stderr, "%s", klog_dump().c_str());
    kernel_shutdown();
  }

  void make_disk(unsigned short hardsect = 512) {
    simdisk_config cfg;
    cfg.capacity = 16384;
    cfg.hardsect = hardsect;
    d = simdisk_create(&cfg);
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(simdisk_add_partition(d, 1, 2048, 4096), 0);
    ASSERT_EQ(simdisk_add_partition(d, 2, 6144, 4096), 0);
    for (int p = 0; p < 3; p++) ASSERT_EQ(sys_mknod(nodes[p], S_IFBLK, simdisk_devt(d, p)), 0);
  }
  void destroy_disk() {
    if (!d) return;
    for (const char *n : nodes) sys_unlink(n);
    simdisk_destroy(d);
    d = nullptr;
  }
  // The directory is recorded only after the mount succeeded, because a failed ASSERT leaves this
  // helper at once.
  void mount(const char *dev, const char *dir) {
    ASSERT_EQ(sys_mount(dev, dir, 0), 0) << dev;
    mounts.push_back(dir);
  }

  // The names stay those of sda1 for whatever minor is asked, so geometry checks on other minors
  // depend on the major and minor numbers alone. bfree needs more than 32 bits, so a truncated
  // copy would show.
  static struct snap_shot_request request(int minor, int mode) {
    struct snap_shot_request r;
    memset(&r, 0, sizeof r);
    r.major = 8;
    r.minor = minor;
    r.mode = mode;
    strcpy(r.device_name, "sda1");
    strcpy(r.device_path, "/dev/sda1");
    strcpy(r.backing_file, "/backup/store");
    strcpy(r.backing_dev, "/dev/sdb1");
    r.bfree = 0x123456789aULL;
    return r;
  }
  // Works on its own copy of the request, so a caller can change its request and use it again.
  struct cow_session *create(struct snap_shot_request r) {
    struct cow_session *cs = new_cow_session(&r);
    if (cs) sessions.push_back(cs);
    return cs;
  }
  // A session that never started is the only holder of a record made for it.
  static void drop(struct cow_session *cs) {
    // The record is released first, while the session still points to it. A started record may be
    // shared by other sessions and is left for stop_all_cts().
    if (cs->cts && !atomic_read(&cs->cts->started)) put_cts_session(cs->cts);
    put_cow_session(cs);
  }
  // Erasing the pointer keeps TearDown from freeing the session a second time.
  void forget(struct cow_session *cs) {
    drop(cs);
    std::erase(sessions, cs);
  }
};

TEST_F(session_new_test, a_mounted_partition_gives_a_built_session_that_nothing_reaches_yet) {
  make_disk();
  mount("/dev/sda1", "/mnt/data");
  request_queue_t *q = simdisk_queue(d);
  // Kept to show further down that creation leaves the request function of the queue alone.
  make_request_fn *own = q->make_request_fn;
  // Snapshot devices 1 and 2 exist: the session will be number 3.
  struct cow_session *first = create(request(1, USER_SPACE_FILE));
  ASSERT_NE(first, nullptr);
  ASSERT_EQ(blkdev_clone(MKDEV(8, 1), first, no_io), 1);
  ASSERT_EQ(blkdev_clone(MKDEV(8, 1), first, no_io), 2);
  klog_clear();

  struct cow_session *cs = create(request(1, USER_SPACE_FILE));
  ASSERT_NE(cs, nullptr);
  EXPECT_EQ(klog_count("xsn:"), 0);
  // The suffix uses the next free replica number, yet clone_id is still 0 below: creation names
  // the file without taking the number.
  EXPECT_STREQ(cs->other_info->backing_file, "/backup/store.cow_xsn3");
  EXPECT_STREQ(cs->other_info->device_name, "sda1");
  EXPECT_STREQ(cs->other_info->device_path, "/dev/sda1");
  EXPECT_STREQ(cs->other_info->backing_device, "/dev/sdb1");

  // dev is the partition, (8,1), while first_minor is that of the whole disk, 0.
  EXPECT_EQ(cs->dev, MKDEV(8, 1));
  EXPECT_EQ(cs->major, 8);
  EXPECT_EQ(cs->first_minor, 0);
  EXPECT_EQ(cs->part.start_sect, 2048u);
  EXPECT_EQ(cs->part.nr_sects, 4096u);
  EXPECT_EQ(cs->part.partno, 1);
  EXPECT_EQ(cs->hw_sector_size, 512u);
  // A chunk is 1 << 16 = 65536 bytes, or 128 sectors of 512 bytes, so this partition of 4096
  // sectors spans 32 chunks. The mask is the chunk size less one.
  EXPECT_EQ(cs->chunk_size, 0x10000u);
  EXPECT_EQ(cs->chunk_mask, 0xffffu);
  EXPECT_EQ(cs->chunk_shift, 16u);
  EXPECT_EQ(cs->sector_shift, 9u);
  for (struct chunk_table *t : {&cs->chunk_table, &cs->if_table}) {
    ASSERT_NE(t->table, nullptr);
    EXPECT_EQ(t->hash_mask, (u32)CHUNK_TABLE_SIZE - 1);
    EXPECT_TRUE(list_empty(&t->table[0]) && list_empty(&t->table[CHUNK_TABLE_SIZE - 1]));
  }
  // The slots are allocated up front, but no thread serves them yet.
  for (int i = 0; i < MAX_IO_THREADS; i++) {
    struct io_thread *iot = cs->thread_info->io_threads[i];
    ASSERT_NE(iot, nullptr) << i;
    EXPECT_TRUE(list_empty(&iot->io_list));
    EXPECT_EQ(atomic_read(&iot->started), 0);
    EXPECT_EQ(iot->thread_pos, 0u);
  }
  EXPECT_EQ(atomic_read(&cs->thread_info->io_threads_started), 0);
  EXPECT_EQ(atomic_read(&cs->thread_info->io_threads_stop), 0);
  EXPECT_EQ(cs->thread_info->io_thread_done.done, 0u);
  EXPECT_EQ(cs->bfree, 0x123456789aULL);
  EXPECT_EQ(cs->mode, USER_SPACE_FILE);
  EXPECT_EQ(cs->cts, nullptr);
  EXPECT_EQ(cs->clone_id, 0);
  EXPECT_EQ(cs->set_mrf, 0);
  EXPECT_EQ(cs->cow_file, nullptr);
  EXPECT_EQ(cs->pos, 0u);
  EXPECT_EQ(get_users(cs), 0u);
  EXPECT_TRUE(is_valid_session(cs));
  // Compares the whole array instead of a C string, so stray bytes behind the first zero are found
  // too.
  EXPECT_EQ(std::string(cs->errorMsg, sizeof cs->errorMsg), std::string(sizeof cs->errorMsg, '\0'));
  EXPECT_TRUE(list_empty(&cs->spc->list));
  EXPECT_EQ(cs->spc->size, 0);
  // Not listed, not hooked, not counted; the device's mount semaphore is free again.
  EXPECT_TRUE(list_empty(&cs->list));
  EXPECT_TRUE(list_empty(&session_list_head));
  EXPECT_EQ(session_count, 0);
  EXPECT_EQ(q->make_request_fn, own);
  struct block_device *bdev = bdget(MKDEV(8, 1));
  // down_trylock() returns 0 when it got the semaphore, so the test now holds it and must give it
  // back.
  EXPECT_EQ(down_trylock(&bdev->bd_mount_sem), 0);
  up(&bdev->bd_mount_sem);
  bdput(bdev);
}

// The session takes its range from the partition, or from the full capacity for minor 0, and its
// sector size from the queue. With no queue, or one that reports 0, it falls back to 512. A size
// that does not divide the 65536-byte chunk is refused: 4096 fits 16 times, while 3072 fits 21
// times and leaves 1024.
TEST_F(session_new_test, geometry_and_sector_size_follow_the_device_and_its_queue) {
  struct {
    const char *what;
    unsigned short hardsect;  // the disk's
    int minor;                // 0: the whole disk
    int queue;                // what the queue reports at creation: -1 no queue, 0 as made
    unsigned hw;              // 0: refused
    sector_t start, nr;
  } cases[] = {
      {"partition", 512, 1, 0, 512, 2048, 4096},
      {"whole disk", 512, 0, 0, 512, 0, 16384},
      {"4096-byte sectors", 4096, 2, 0, 4096, 6144, 4096},
      {"queue reports 0", 0, 1, 0, 512, 2048, 4096},
      {"no queue", 512, 1, -1, 512, 2048, 4096},
      {"3072-byte sectors", 1024, 1, 3072, 0, 0, 0},
  };
  for (auto &k : cases) {
    SCOPED_TRACE(k.what);
    make_disk(k.hardsect);
    mount(nodes[k.minor], "/mnt/data");
    struct gendisk *disk = simdisk_gendisk(d);
    request_queue_t *q = disk->queue;
    // The queue is altered only around the creation. Pointer and sector size are put back right
    // after it, before the unmount and the disk's destruction need them.
    unsigned short made = q->hardsect_size;
    if (k.queue < 0) disk->queue = nullptr;
    if (k.queue > 0) q->hardsect_size = (unsigned short)k.queue;
    klog_clear();

    struct cow_session *cs = create(request(k.minor, USER_SPACE_FILE));
    disk->queue = q;
    q->hardsect_size = made;
    if (!k.hw) {
      EXPECT_EQ(cs, nullptr);
      EXPECT_EQ(klog_count("xsn: ERROR: chunk size is not a multiple of device block size."), 1);
      EXPECT_EQ(klog_count("xsn:"), 1);
    } else {
      ASSERT_NE(cs, nullptr);
      EXPECT_EQ(cs->hw_sector_size, k.hw);
      EXPECT_EQ(cs->part.start_sect, k.start);
      EXPECT_EQ(cs->part.nr_sects, k.nr);
      EXPECT_EQ(cs->part.partno, k.minor);
      EXPECT_EQ(cs->dev, MKDEV(8, k.minor));
      forget(cs);
    }
    ASSERT_EQ(sys_umount("/mnt/data"), 0);
    // Already unmounted here, so TearDown must not try again; the next row mounts at the same
    // directory.
    mounts.clear();
    destroy_disk();
  }
}

// A minor without a device logs two lines, the failed lookup and then the hint about mounting. A
// device that exists but is not mounted logs just the hint, and a mounted partition does not make
// the whole disk count as mounted.
TEST_F(session_new_test, a_missing_or_unmounted_device_is_refused_with_its_messages) {
  make_disk();
  mount("/dev/sda1", "/mnt/data");
  struct {
    int minor;
    std::vector<std::string> lines;
  } cases[] = {
      {5, {"xsn: ERROR: could not get block device info for (8,5).", "xsn: ERROR: please check that the device (8,5) is mounted!"}},
      {2, {"xsn: ERROR: please check that the device (8,2) is mounted!"}},
      {0, {"xsn: ERROR: please check that the device (8,0) is mounted!"}},  // only its partition is
  };
  // Taken with the disk and the mount in place, so a difference after a refusal is memory that the
  // refused creation kept.
  long before = mem_live_allocations();
  for (auto &k : cases) {
    SCOPED_TRACE(k.minor);
    klog_clear();
    EXPECT_EQ(create(request(k.minor, USER_SPACE_FILE | CHANGE_TRACKING)), nullptr);
    std::vector<klog_line> lines = klog_lines();
    ASSERT_EQ(lines.size(), k.lines.size());
    for (size_t i = 0; i < lines.size(); i++) {
      // Level 3 is the kernel's KERN_ERR.
      EXPECT_EQ(lines[i].level, 3);
      EXPECT_EQ(lines[i].text, k.lines[i]);
    }
    EXPECT_EQ(mem_live_allocations(), before);
  }
}

TEST_F(session_new_test, names_are_bounded_by_their_fields_and_always_terminated) {
  make_disk();
  mount("/dev/sda1", "/mnt/data");
  struct snap_shot_request r = request(1, USER_SPACE_FILE);
  // Fills the fields to the last byte, leaving no terminator in the request. The session must cut
  // them itself: 256 bytes become 255 characters and 4096 become 4095. A backing file name that is
  // already full gets no suffix.
  memset(r.device_name, 'n', sizeof r.device_name);
  memset(r.device_path, 'p', sizeof r.device_path);
  memset(r.backing_file, 'b', sizeof r.backing_file);
  strcpy(r.backing_dev, "");
  struct cow_session *cs = create(r);
  ASSERT_NE(cs, nullptr);
  EXPECT_EQ(std::string(cs->other_info->device_name), std::string(255, 'n'));
  EXPECT_EQ(std::string(cs->other_info->device_path), std::string(4095, 'p'));
  EXPECT_EQ(std::string(cs->other_info->backing_file), std::string(4095, 'b'));
  EXPECT_STREQ(cs->other_info->backing_device, "");

  strcpy(r.backing_file, std::string(4084, 'b').c_str());  // room left for ".cow_xsn1" and no more
  // The number is 1 again because the session created before it was never started and registered
  // no replica.
  cs = create(r);
  ASSERT_NE(cs, nullptr);
  EXPECT_EQ(std::string(cs->other_info->backing_file), std::string(4084, 'b') + ".cow_xsn1");
}

TEST_F(session_new_test, change_tracking_gets_a_record_of_the_device_range_only_when_asked) {
  make_disk();
  mount("/dev/sda2", "/mnt/data");
  struct cow_session *plain = create(request(2, USER_SPACE_FILE));
  struct cow_session *tracked = create(request(2, USER_SPACE_FILE | CHANGE_TRACKING));
  ASSERT_TRUE(plain && tracked);
  EXPECT_EQ(plain->cts, nullptr);
  struct ct_session *cts = tracked->cts;
  ASSERT_NE(cts, nullptr);
  EXPECT_EQ(cts->dev, MKDEV(8, 2));
  EXPECT_EQ(cts->major, 8);
  EXPECT_EQ(cts->first_minor, 0);
  EXPECT_EQ(cts->start_sect, 6144u);
  EXPECT_EQ(cts->nr_sects, 4096u);
  EXPECT_EQ(atomic_read(&cts->started), 0);
  EXPECT_EQ(atomic_read(&cts->missed_write), 0);
  ASSERT_NE(cts->bdev, nullptr);
  // The record refers to the block device of the whole disk, although dev and the range are those
  // of the partition.
  EXPECT_EQ(cts->bdev->bd_dev, MKDEV(8, 0));
  EXPECT_TRUE(list_empty(&ct_list_head));  // it joins only when the session starts

  // A started record of the same range is shared, whatever else is listed.
  down(&session_list_lock);
  // The test holds session_list_lock around this call because starting puts the record on the
  // shared list.
  start_cts(cts);
  up(&session_list_lock);
  struct cow_session *again = create(request(2, USER_SPACE_FILE | CHANGE_TRACKING));
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->cts, cts);
  // stop_all_cts() frees the shared record, so neither session may keep pointing to it: drop()
  // reads cts->started and would touch freed memory.
  again->cts = nullptr;
  stop_all_cts(savedMRFS);  // the record held no hook; it is freed with its list link
  tracked->cts = nullptr;
}

// Fails the first allocation, then the second, and so on, until a creation finishes without
// reaching the failing one. A refused creation has to log a reason and return the count of live
// allocations to where it was.
TEST_F(session_new_test, out_of_memory_at_any_step_fails_with_its_message_and_leaves_nothing) {
  make_disk();
  mount("/dev/sda1", "/mnt/data");
  long before = mem_live_allocations();
  std::vector<std::string> seen;
  bool io_thread_36 = false;
  struct cow_session *cs = nullptr;
  // The bound only stops a runaway loop; the usual way out is the break below.
  for (long nth = 1; nth < 400; nth++) {
    struct mem_fault f = {};
    f.nth = nth;
    mem_fault_set(&f);
    klog_clear();
    cs = create(request(1, USER_SPACE_FILE | CHANGE_TRACKING));
    long hits = mem_fault_hits();
    mem_fault_clear();
    // No allocation was refused, so creation needs fewer than nth of them. This session stays in
    // cs, and TearDown frees it.
    if (!hits) break;
    if (cs) {  // an allocation creation can do without
      forget(cs);
      cs = nullptr;
      continue;
    }
    std::vector<klog_line> lines;
    for (auto &l : klog_lines())
      if (l.text.starts_with("xsn:")) lines.push_back(l);
    ASSERT_FALSE(lines.empty()) << "allocation " << nth;
    for (auto &l : lines) seen.push_back(l.text);
    // A failure in the middle of the slots: 0 to 35 are already allocated and must be given back.
    // The slot allocator logs its line first, then session creation adds its own.
    if (lines[0].text == "xsn: ERROR: Failed to alloc 36th iothread") {
      io_thread_36 = true;
      ASSERT_EQ(lines.size(), 2u);
      EXPECT_EQ(lines[1].text, "xsn: ERROR: could not allocate io thread info for (8,1).");
    }
    EXPECT_EQ(mem_live_allocations(), before) << "allocation " << nth;
  }
  ASSERT_NE(cs, nullptr) << "creation never got through";
  EXPECT_TRUE(io_thread_36);
  // Compared letter by letter, so the spelling has to match the driver's messages exactly. Slots 0
  // and 63 are the first and last of the 64.
  for (const char *want : {
           "xsn: ERROR: could not allocate new cow session for (8,1).",
           "xsn: ERROR: cound not allocate thread info storage for (8,1).",
           "xsn: ERROR: could not allocate snap info storage for (8,1).",
           "xsn: ERROR: could not allocate other info storage for (8,1).",
           "xsn: ERROR: could not allocate simple page cache for (8,1).",
           "xsn: ERROR: could not create chunk table for (8,1).",
           "xsn: ERROR: could not create in flight table for (8,1).",
           "xsn: ERROR: Failed to alloc 0th iothread",
           "xsn: ERROR: Failed to alloc 63th iothread",
           "xsn: ERROR: could not create new change tracking session for device:(8,1).",
       })
    EXPECT_NE(std::find(seen.begin(), seen.end(), want), seen.end()) << want;
}

}  // namespace
