// Covers what the driver leaves behind when devices go away under it: an origin unmounted during a snapshot or while tracked is unhooked by the stop and by the unload, so later writes land on the disk.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "backupdriver/cow_module.h"
#include "kernel/genhd.h"
#include "kernel/mm.h"
#include "kernel/module.h"
#include "kernel/printk.h"
#include "kernel/super.h"
#include "machine/machine.h"

namespace {

const sector_t part_start = 2048, part_sects = 8192;

std::string temp(const char *what) {
  return testing::TempDir() + "teardown_test." + std::to_string(getpid()) + "." + what;
}

class teardown_test : public testing::Test {
 protected:
  machine m{50};
  struct simdisk *sda = nullptr;
  struct process *zel = nullptr, *dd = nullptr;
  make_request_fn *own = nullptr;
  std::vector<std::string> files;

  void SetUp() override {
    sda = m.add_disk(sd_disk(0, part_start + part_sects), {{part_start, part_sects}});
    ASSERT_NE(sda, nullptr);
    own = simdisk_queue(sda)->make_request_fn;
    ASSERT_EQ(m.mount("/dev/sda1", "/mnt/data"), 0);
    ASSERT_EQ(m.load(THIS_MODULE), 0);
    zel = m.process("zel-agent");
    dd = m.process("dd");
  }
  void TearDown() override {
    for (auto &f : files) unlink(f.c_str());
    if (HasFailure()) fprintf(stderr, "%s", klog_dump().c_str());
  }
  std::string file(const char *what) {
    files.push_back(temp(what));
    unlink(files.back().c_str());
    return files.back();
  }
  // Starts a session of sda1 with one IO thread serving it; its id.
  int start(agent &a, int mode, struct task_struct **io) {
    std::string backing = file("cow"), t0 = file("cow.0");
    int id = 0;
    EXPECT_EQ(m.run(zel, [&] {
      struct agent_snapshot snap;
      if (a.open() || a.start("/dev/sda1", MKDEV(8, 1), backing.c_str(), mode | USER_SPACE_FILE, &snap)) return 1;
      id = snap.id;
      return a.set_backing_file(id, backing.c_str());
    }), 0);
    *io = m.thread(zel, [&a, id, t0] { return a.serve_io_thread(id, 0, t0.c_str()); });
    EXPECT_EQ(m.run(zel, [&] { return a.wait_io_thread(id); }), 0);
    return id;
  }
  int unload() {
    return m.run(zel, [] {
      long fd = sys_open("/dev/xsndriver", O_RDWR, 0);
      long r = sys_ioctl((unsigned)fd, Unload, 0);
      sys_close((unsigned)fd);
      return (int)r;
    });
  }
  // A process write of one block to /dev/sda1 at byte 4096 lands on the medium.
  void expect_write_lands(char fill) {
    EXPECT_EQ(m.run(dd, [&] {
      long fd = sys_open("/dev/sda1", O_RDWR, 0);
      if (fd < 0) return (int)fd;
      unsigned long buf = mm_map(current->mm, 4096, VM_READ | VM_WRITE);
      memset(mm_host_addr(current->mm, buf, 4096), fill, 4096);
      ssize_t put = sys_pwrite64((unsigned int)fd, buf, 4096, 4096);
      sys_close((unsigned int)fd);
      return (int)put;
    }), 4096);
    std::vector<char> got(4096);
    ASSERT_EQ(simdisk_medium_read(sda, part_start + 8, got.data(), got.size()), 0);
    EXPECT_EQ(got, std::vector<char>(4096, fill));
    EXPECT_EQ(simdisk_queue(sda)->make_request_fn, own) << "the disk carries its own function again";
    EXPECT_FALSE(klog_contains("could not find MRF."));
  }
};

TEST_F(teardown_test, an_origin_unmounted_during_a_snapshot_is_unhooked_by_the_stop) {
  agent a;
  struct task_struct *io;
  int id = start(a, 0, &io);
  ASSERT_NE(simdisk_queue(sda)->make_request_fn, own);
  ASSERT_EQ(m.umount("/mnt/data"), 0);

  EXPECT_EQ(m.run(zel, [&] { return a.stop(id); }), 0);
  EXPECT_EQ(m.join(io), 0);
  EXPECT_EQ(simdisk_queue(sda)->make_request_fn, own);
  EXPECT_FALSE(klog_contains("bd_disk is offline"));
  EXPECT_FALSE(klog_contains("could not set MRF to original MRF"));
  m.run(zel, [&] {
    a.close();
    return 0;
  });
  EXPECT_EQ(unload(), 0);
  ASSERT_EQ(m.unload(THIS_MODULE), 0);
  expect_write_lands('s');
}

TEST_F(teardown_test, a_tracked_device_unmounted_before_the_unload_is_unhooked_by_it) {
  agent a;
  struct task_struct *io;
  int id = start(a, CHANGE_TRACKING, &io);
  EXPECT_EQ(m.run(zel, [&] { return a.stop(id); }), 0);
  EXPECT_EQ(m.join(io), 0);
  ASSERT_NE(simdisk_queue(sda)->make_request_fn, own) << "the change-tracking record keeps the hook";
  ASSERT_EQ(m.umount("/mnt/data"), 0);

  m.run(zel, [&] {
    a.close();
    return 0;
  });
  EXPECT_EQ(unload(), 0);
  EXPECT_EQ(simdisk_queue(sda)->make_request_fn, own);
  EXPECT_FALSE(klog_contains("bd_disk is offline"));
  ASSERT_EQ(m.unload(THIS_MODULE), 0);
  expect_write_lands('t');
}

}  // namespace
