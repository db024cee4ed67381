// Covers what the driver leaves behind when devices go away under it: an origin unmounted during a snapshot or while tracked is unhooked by the stop and by the unload, so later writes land on the disk.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "backupdriver/cow.h"
#include "kernel/jiffies.h"
#include "kernel/pause.h"
#include "kernel/printk.h"
#include "machine/machine.h"
#include "tests/agent/agent_machine.h"

namespace {

const sector_t part_start = 2048, part_sects = 8192;

class teardown_test : public agent_machine {
 protected:
  make_request_fn *own = nullptr;

  void SetUp() override {
    boot(part_start, part_sects);
    if (HasFatalFailure()) return;
    own = simdisk_queue(sda)->make_request_fn;
  }
  // A process write of one block to /dev/sda1 at byte 4096 lands on the medium.
  void expect_write_lands(char fill) {
    std::vector<char> put(4096, fill), got(4096);
    EXPECT_EQ(raw_write(dd, "/dev/sda1", 4096, put.data(), put.size()), 4096);
    ASSERT_EQ(simdisk_medium_read(sda, part_start + 8, got.data(), got.size()), 0);
    EXPECT_EQ(got, put);
    EXPECT_EQ(simdisk_queue(sda)->make_request_fn, own) << "the disk carries its own function again";
    EXPECT_FALSE(klog_contains("could not find MRF."));
  }
};

TEST_F(teardown_test, an_origin_unmounted_during_a_snapshot_is_unhooked_by_the_stop) {
  agent a;
  struct task_struct *io;
  int id = start_served(a, USER_SPACE_FILE, &io);
  ASSERT_NE(simdisk_queue(sda)->make_request_fn, own);
  ASSERT_EQ(m.umount("/mnt/data"), 0);

  EXPECT_EQ(stop_served(a, id, io), 0);
  EXPECT_EQ(simdisk_queue(sda)->make_request_fn, own);
  EXPECT_FALSE(klog_contains("bd_disk is offline"));
  EXPECT_FALSE(klog_contains("could not set MRF to original MRF"));
  EXPECT_EQ(unload_ioctl(), 0);
  ASSERT_EQ(m.unload(THIS_MODULE), 0);
  expect_write_lands('s');
}

TEST_F(teardown_test, a_tracked_device_unmounted_before_the_unload_is_unhooked_by_it) {
  agent a;
  struct task_struct *io;
  int id = start_served(a, CHANGE_TRACKING | USER_SPACE_FILE, &io);
  EXPECT_EQ(stop_served(a, id, io), 0);
  ASSERT_NE(simdisk_queue(sda)->make_request_fn, own) << "the change-tracking record keeps the hook";
  ASSERT_EQ(m.umount("/mnt/data"), 0);

  EXPECT_EQ(unload_ioctl(), 0);
  EXPECT_EQ(simdisk_queue(sda)->make_request_fn, own);
  EXPECT_FALSE(klog_contains("bd_disk is offline"));
  ASSERT_EQ(m.unload(THIS_MODULE), 0);
  expect_write_lands('t');
}

// A write that came into the hook just before the unload took it off is still inside when the
// module goes: the removal waits for it, and the write lands.
TEST_F(teardown_test, the_module_goes_only_once_the_last_request_inside_its_hook_has_left) {
  if (pause_arm("cow:entered", "dd") == -ENOSYS) GTEST_SKIP() << "built without test seams";
  agent a;
  struct task_struct *io;
  int id = start_served(a, USER_SPACE_FILE, &io);
  ASSERT_GT(id, 0);
  std::vector<char> put(4096, 'w'), got(4096);
  struct task_struct *writer = m.thread(dd, [&] { return (int)raw_pwrite("/dev/sda1", 4096, put.data(), put.size()); });
  ASSERT_EQ(pause_wait_parked("cow:entered", 1, 10000), 0);
  EXPECT_EQ(stop_served(a, id, io), 0);
  EXPECT_EQ(unload_ioctl(), 0);
  EXPECT_EQ(simdisk_queue(sda)->make_request_fn, own);

  std::atomic<int> removed{0};
  struct task_struct *remover = m.thread(zel, [&] {
    int r = m.unload(THIS_MODULE);
    removed = 1;
    return r;
  });
  msleep(1000);
  EXPECT_EQ(removed.load(), 0) << "the module went with a request inside its hook";
  pause_release("cow:entered");
  EXPECT_EQ(m.join(writer), 4096);
  EXPECT_EQ(m.join(remover), 0);
  ASSERT_EQ(simdisk_medium_read(sda, part_start + 8, got.data(), got.size()), 0);
  EXPECT_EQ(got, put);
  EXPECT_FALSE(klog_contains("could not find MRF."));
}

// A write that picked up the device's tracking record just before the unload ended it records
// nothing into the freed record: it decides again, and lands untracked.
TEST_F(teardown_test, a_write_holding_the_tracking_record_that_the_unload_ends_decides_again) {
  if (pause_arm("cow:decided", "dd") == -ENOSYS) GTEST_SKIP() << "built without test seams";
  agent a;
  struct task_struct *io;
  int id = start_served(a, CHANGE_TRACKING | USER_SPACE_FILE, &io);
  ASSERT_GT(id, 0);
  EXPECT_EQ(stop_served(a, id, io), 0);  // the tracking record stays, with the hook
  std::vector<char> put(4096, 'c'), got(4096);
  struct task_struct *writer = m.thread(dd, [&] { return (int)raw_pwrite("/dev/sda1", 4096, put.data(), put.size()); });
  ASSERT_EQ(pause_wait_parked("cow:decided", 1, 10000), 0);
  EXPECT_EQ(unload_ioctl(), 0);
  pause_release("cow:decided");
  EXPECT_EQ(m.join(writer), 4096);
  EXPECT_EQ(atomic_read(&record_list_lenght), 0) << "a record was queued for a tracking record that is gone";
  ASSERT_EQ(simdisk_medium_read(sda, part_start + 8, got.data(), got.size()), 0);
  EXPECT_EQ(got, put);
}

}  // namespace
