// Covers kernel/module: load and unload running init and exit, reference counts that refuse unload (open char devices included), races of references against unload, misuse reports.
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "kernel/fs.h"
#include "kernel/module.h"
#include "tests/support/kernel_fixture.h"

namespace {

#define MOD_MAJOR 120

std::atomic<int> inits, exits, init_result;
std::atomic<int> opens;
std::atomic<bool> open_in_exit;
std::atomic<long> exit_open_result;
extern struct module test_mod;

int mod_open(struct inode *, struct file *) { return opens++, 0; }
int mod_ioctl(struct inode *, struct file *, unsigned int cmd, unsigned long) {
  return (int)module_refcount(&test_mod);
}
struct file_operations mod_fops = {.ioctl = mod_ioctl, .open = mod_open};

int mod_init() {
  inits++;
  if (init_result) return init_result;
  mod_fops.owner = &test_mod;
  return register_chrdev(MOD_MAJOR, "xsndriver", &mod_fops);
}
void mod_exit() {
  exits++;
  EXPECT_EQ(module_refcount(&test_mod), 0u);
  if (open_in_exit) exit_open_result = sys_open("/dev/xsndriver", O_RDWR, 0);  // the major is still there
  EXPECT_EQ(unregister_chrdev(MOD_MAJOR, "xsndriver"), 0);
}
DEFINE_MODULE(test_mod, "testmod", mod_init, mod_exit);

class module_test : public kernel_test {
 protected:
  void SetUp() override {
    kernel_test::SetUp();
    fs_init();
    inits = exits = init_result = opens = 0;
    open_in_exit = false;
  }
  void TearDown() override {
    if (find_module("testmod")) {
      EXPECT_EQ(module_unload(&test_mod), 0);
    }
    fs_exit();
    kernel_test::TearDown();
  }
};
using module_death = module_test;

TEST_F(module_test, load_runs_init_and_unload_runs_exit) {
  EXPECT_EQ(find_module("testmod"), nullptr);
  EXPECT_EQ(module_unload(&test_mod), -ENOENT);
  ASSERT_EQ(module_load(&test_mod), 0);
  EXPECT_EQ(inits, 1);
  EXPECT_EQ(find_module("testmod"), &test_mod);
  EXPECT_EQ(module_load(&test_mod), -EEXIST);
  EXPECT_EQ(inits, 1);
  EXPECT_EQ(module_unload(&test_mod), 0);
  EXPECT_EQ(exits, 1);
  EXPECT_EQ(find_module("testmod"), nullptr);
  EXPECT_EQ(try_module_get(&test_mod), 0);  // not loaded: no reference to be had

  // A failing init leaves the module unloaded; it can be loaded again afterwards.
  init_result = -EBUSY;
  EXPECT_EQ(module_load(&test_mod), -EBUSY);
  EXPECT_EQ(find_module("testmod"), nullptr);
  EXPECT_EQ(exits, 1);
  init_result = 0;
  EXPECT_EQ(module_load(&test_mod), 0);
  EXPECT_EQ(inits, 3);
}

TEST_F(module_test, references_refuse_unload_until_dropped) {
  EXPECT_EQ(try_module_get(nullptr), 1);  // the kernel itself
  module_put(nullptr);
  ASSERT_EQ(module_load(&test_mod), 0);
  EXPECT_EQ(try_module_get(&test_mod), 1);
  EXPECT_EQ(try_module_get(&test_mod), 1);
  EXPECT_EQ(module_refcount(&test_mod), 2u);
  EXPECT_EQ(module_unload(&test_mod), -EBUSY);
  module_put(&test_mod);
  EXPECT_EQ(module_unload(&test_mod), -EBUSY);
  module_put(&test_mod);
  EXPECT_EQ(module_unload(&test_mod), 0);
  EXPECT_EQ(exits, 1);
}

TEST_F(module_test, an_open_char_device_holds_its_module) {
  ASSERT_EQ(module_load(&test_mod), 0);
  ASSERT_EQ(sys_mknod("/dev/xsndriver", S_IFCHR, MKDEV(MOD_MAJOR, 0)), 0);
  struct process *agent = process_create("zel-agent");
  task_attach(agent);
  long fd = sys_open("/dev/xsndriver", O_RDWR, 0);
  ASSERT_GE(fd, 0);
  long fd2 = sys_open("/dev/xsndriver", O_RDWR, 0);
  ASSERT_GE(fd2, 0);
  EXPECT_EQ(opens, 2);
  EXPECT_EQ(sys_ioctl((unsigned)fd, 21, 0), 2);  // one reference per open file
  EXPECT_EQ(module_unload(&test_mod), -EBUSY);
  EXPECT_EQ(sys_close((unsigned)fd), 0);
  EXPECT_EQ(module_unload(&test_mod), -EBUSY);
  EXPECT_EQ(sys_close((unsigned)fd2), 0);
  EXPECT_EQ(module_refcount(&test_mod), 0u);
  open_in_exit = true;
  EXPECT_EQ(module_unload(&test_mod), 0);
  EXPECT_EQ(exit_open_result, -ENXIO);  // a module on its way out gives no new references
  EXPECT_EQ(opens, 2);
  EXPECT_EQ(sys_open("/dev/xsndriver", O_RDWR, 0), -ENXIO);  // the major went with the module
  task_detach();
  process_put(agent);
}

TEST_F(module_test, no_reference_is_taken_once_unload_has_begun) {
  // Takers race the unload; exit checks that it runs with no reference held, and after a
  // successful unload no taker gets one.
  ASSERT_EQ(module_load(&test_mod), 0);
  std::atomic<bool> unloaded{false}, stop{false};
  std::atomic<int> late_gets{0};
  struct process *p = process_create("takers");
  std::vector<struct task_struct *> takers;
  for (int i = 0; i < 4; i++) {
    takers.push_back(process_thread(p, [&] {
      while (!stop) {
        bool after = unloaded;
        if (try_module_get(&test_mod)) {
          if (after) late_gets++;
          module_put(&test_mod);
        }
      }
      return 0;
    }));
  }
  int attempts = 0;
  while (module_unload(&test_mod) == -EBUSY) attempts++;
  unloaded = true;
  for (int i = 0; i < 1000; i++) yield();
  stop = true;
  for (auto *t : takers) task_join(t);
  process_put(p);
  EXPECT_EQ(exits, 1);
  EXPECT_EQ(late_gets, 0);
  EXPECT_EQ(module_refcount(&test_mod), 0u);
  RecordProperty("busy_attempts", attempts);
}

TEST_F(module_death, putting_a_reference_not_taken_is_a_bug) {
  ASSERT_EQ(module_load(&test_mod), 0);
  EXPECT_DEATH(module_put(&test_mod), "BUG: module testmod: reference put that was not taken");
}

}  // namespace
