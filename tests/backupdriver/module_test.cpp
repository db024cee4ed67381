// Covers backupdriver/cow_module: load with its caches, pool, control device and watchdog, and the load's failures; the control device's file operations and the last close clearing change tracking; Unload and removal.
#include "backupdriver/cow_module.h"

#include <gtest/gtest.h>

#include <cstring>

#include "backupdriver/cow.h"
#include "backupdriver/cow_records.h"
#include "backupdriver/fc.h"
#include "backupdriver/session.h"
#include "backupdriver/session_cts.h"
#include "backupdriver/xsndriver.h"
#include "kernel/boot.h"
#include "kernel/jiffies.h"
#include "kernel/module.h"
#include "kernel/printk.h"
#include "kernel/sched.h"
#include "kernel/slab.h"
#include "kernel/uaccess.h"

namespace {

class module_test : public testing::Test {
 protected:
  struct process *agent = nullptr;

  void SetUp() override {
    kernel_boot();
    // The node only ties a path to the major number. It can exist without the driver, in which
    // case an open fails with -ENXIO, as the end of the first test shows.
    ASSERT_EQ(sys_mknod("/dev/xsndriver", S_IFCHR, MKDEV(XSN_CHRDEV_MAJOR, 0)), 0);
    agent = process_create("zel-agent");
    task_attach(agent);
  }
  void TearDown() override {
    // Faults are cleared first so that one still armed by a test that stopped early cannot hit an
    // allocation made during teardown.
    mem_fault_clear();
    // Some tests unload the module themselves and others end with a failed load, so it is removed
    // here only if it is still registered.
    if (find_module("xsndriver")) {
      EXPECT_EQ(module_unload(THIS_MODULE), 0);
    }
    task_detach();
    process_put(agent);
    if (HasFailure()) fprintf(stderr, "%s", klog_dump().c_str());
    kernel_shutdown();
  }
  // Index of the first log line containing text, or -1.
  static int line_of(const char *text) {
    std::vector<klog_line> lines = klog_lines();
    for (size_t i = 0; i < lines.size(); i++)
      if (lines[i].text.find(text) != std::string::npos) return (int)i;
    return -1;
  }
};

TEST_F(module_test, load_brings_up_the_control_device_and_the_watchdog_and_removal_takes_them_away) {
  int threads = sched_live_threads();
  ASSERT_EQ(module_load(THIS_MODULE), 0);
  EXPECT_TRUE(klog_contains("xsn: INFO: xsn driver loaded: 4.4.0 build 18929, NR_CPUS: 1"));
  EXPECT_EQ(sched_live_threads(), threads + 1);  // the watchdog
  // The pid is saved now because it is needed after the unload, to check that the thread has
  // really gone.
  pid_t watchdog = lock_wait_pid;
  EXPECT_GE(watchdog, 0);
  EXPECT_EQ(atomic_read(&global_shutdown), 0);
  for (kmem_cache_kq *c : {record_cache, saved_cache, cl_cache, fc_cache, rb_cache}) EXPECT_NE(c, nullptr);
  EXPECT_NE(zel_bp_cache, nullptr);

  long fd = sys_open("/dev/xsndriver", O_RDWR, 0);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(module_unload(THIS_MODULE), -EBUSY);  // an open descriptor holds the module
  unsigned long u = mm_map(current->mm, 4096, VM_READ | VM_WRITE);
  EXPECT_EQ(sys_ioctl((unsigned)fd, GetVersion, u), 0);
  // The reply is read as 64-bit words through the host address of the user page. The fourth word,
  // bytes 24 to 31, is the build number that the load message also prints.
  EXPECT_EQ(((uint64_t *)mm_host_addr(current->mm, u, 32))[3], 18929u);
  EXPECT_EQ(sys_read((unsigned)fd, u, 100), 0);
  EXPECT_EQ(sys_write((unsigned)fd, u, 100), 0);
  sys_close((unsigned)fd);

  ASSERT_EQ(module_unload(THIS_MODULE), 0);
  int stopped = line_of("xsn_watchdog"), unloaded = line_of("xsn: INFO: driver unloaded.");
  EXPECT_TRUE(klog_contains("xsn: INFO: xsn driver has been shutdown."));
  ASSERT_GE(unloaded, 0);
  EXPECT_LT(line_of("stopped"), unloaded);
  EXPECT_GE(stopped, 0);
  // The thread may still be finishing when module_unload returns, so its disappearance is polled
  // for up to 1000 short sleeps instead of being checked once.
  for (int i = 0; i < 1000 && find_task_by_pid(watchdog); i++) msleep(1);  // its last steps
  EXPECT_EQ(find_task_by_pid(watchdog), nullptr);
  EXPECT_EQ(sys_open("/dev/xsndriver", O_RDWR, 0), -ENXIO);
}

TEST_F(module_test, a_cache_that_cannot_be_made_leaves_its_records_to_the_general_allocator) {
  struct mem_fault f = {};
  // The fault picks its target by cache name, so the other caches are created normally and the
  // load goes on with fc_cache null.
  f.create_name = "zel_fc_cache";
  mem_fault_set(&f);
  ASSERT_EQ(module_load(THIS_MODULE), 0);
  mem_fault_clear();
  EXPECT_TRUE(klog_contains("xsn: ERROR: Could not create zle fc cache."));
  EXPECT_EQ(fc_cache, nullptr);
  EXPECT_NE(rb_cache, nullptr);
  struct cow_session cs = {};
  long before = mem_live_at("cow_globals.cpp");
  struct file_copy *fc = alloc_file_copy(&cs);
  ASSERT_NE(fc, nullptr);
  // Live allocations are counted by the source file that made them, so one more under
  // cow_globals.cpp shows that the record did not come from a cache.
  EXPECT_EQ(mem_live_at("cow_globals.cpp"), before + 1);  // a general allocation of the driver
  put_file_copy(fc, &cs);
}

TEST_F(module_test, a_load_without_its_pool_or_its_major_undoes_itself) {
  struct mem_fault pool = {};
  pool.nth = 6;  // after the five caches: the pool
  struct {
    const char *what;
    const struct mem_fault *fault;
    bool take_major;
    const char *message;
  } cases[] = {
      {"pool", &pool, false, "xsn: ERROR: Could not create zel bp cache."},
      {"major", nullptr, true, "xsn: ERROR: Could not register char device."},
  };
  static const struct file_operations other_fops = {};
  for (auto &k : cases) {
    SCOPED_TRACE(k.what);
    // Both cases run in the same booted kernel. Clearing the log keeps a message from the first
    // case from satisfying the check in the second.
    klog_clear();
    int threads = sched_live_threads();
    if (k.take_major) {
      // Taking the major first makes the driver's own registration fail. The empty operations
      // table is enough, since nothing opens this device.
      ASSERT_EQ(register_chrdev(XSN_CHRDEV_MAJOR, "other", &other_fops), 0);
    }
    if (k.fault) mem_fault_set(k.fault);
    EXPECT_EQ(module_load(THIS_MODULE), -1);
    mem_fault_clear();
    EXPECT_TRUE(klog_contains(k.message));
    // Caches that were created before the failing step must be destroyed and their pointers reset,
    // so a failed load leaves the same state as no load at all.
    for (kmem_cache_kq *c : {record_cache, saved_cache, cl_cache, fc_cache, rb_cache}) EXPECT_EQ(c, nullptr);
    EXPECT_EQ(zel_bp_cache, nullptr);
    EXPECT_EQ(sched_live_threads(), threads);
    EXPECT_EQ(find_module("xsndriver"), nullptr);
    if (k.take_major) {
      // The other registration belongs to the test, so the test gives the major back.
      EXPECT_EQ(unregister_chrdev(XSN_CHRDEV_MAJOR, "other"), 0);
    }
  }
}

TEST_F(module_test, the_last_close_of_the_control_device_drops_the_queued_change_records) {
  ASSERT_EQ(module_load(THIS_MODULE), 0);
  long a = sys_open("/dev/xsndriver", O_RDWR, 0), b = sys_open("/dev/xsndriver", O_RDWR, 0);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  EXPECT_EQ(atomic_read(&users), 2);
  struct ct_session *cts = alloc_cts_session();
  struct bio *bio = bio_alloc(GFP_KERNEL, 1);
  bio->bi_size = 4096;
  // The record is queued on a list shared by the whole driver, not tied to either descriptor. That
  // is why closing the first one leaves it in place and the count stays at 1 until users reaches
  // 0.
  record_change(cts, bio, 0);
  EXPECT_EQ(atomic_read(&record_list_lenght), 1);
  sys_close((unsigned)a);
  EXPECT_EQ(atomic_read(&record_list_lenght), 1);
  sys_close((unsigned)b);
  EXPECT_EQ(atomic_read(&record_list_lenght), 0);
  EXPECT_EQ(atomic_read(&users), 0);
  bio_put(bio);
  put_cts_session(cts);
}

TEST_F(module_test, unload_with_no_session_succeeds_and_refuses_later_starts) {
  ASSERT_EQ(module_load(THIS_MODULE), 0);
  long fd = sys_open("/dev/xsndriver", O_RDWR, 0);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(sys_ioctl((unsigned)fd, Unload, 0), 0);
  EXPECT_TRUE(klog_contains("xsn: INFO: xsn driver has been shutdown."));
  // The ioctl shuts the driver down but leaves the module loaded and the descriptor open, so the
  // start request below still reaches the driver and is turned away by it with -1.
  EXPECT_EQ(atomic_read(&shutdown_requested), 1);
  unsigned long u = mm_map(current->mm, sizeof(struct snap_shot_request), VM_READ | VM_WRITE);
  auto *ssr = (struct snap_shot_request *)mm_host_addr(current->mm, u, sizeof(struct snap_shot_request));
  ssr->major = 8;
  EXPECT_EQ(sys_ioctl((unsigned)fd, StartXS2, u), -1);
  EXPECT_TRUE(klog_contains("xsn: ERROR: Driver is currently not accepting new Xsnap sessions request."));
  // An open descriptor holds the module, so without this close the unload in TearDown would fail
  // with -EBUSY.
  sys_close((unsigned)fd);
}

}  // namespace
