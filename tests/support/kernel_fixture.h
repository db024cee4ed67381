// Fixtures that boot the stand-in kernel per test and tear it down with the leak and thread
// checks: kernel_test brings up tasks, time and memory only (for tests of those services);
// booted_kernel_test brings up everything (files, the block layer, the file-system stand-in)
// through kernel_boot.
#pragma once

#include <gtest/gtest.h>

#include "kernel/boot.h"
#include "kernel/sched.h"
#include "kernel/slab.h"

class kernel_test : public testing::Test {
 protected:
  void SetUp() override {
    sched_init();
    mem_init();
  }
  void TearDown() override {
    mem_exit();
    sched_exit();
  }
};

class booted_kernel_test : public testing::Test {
 protected:
  void SetUp() override { kernel_boot(); }
  void TearDown() override { kernel_shutdown(); }
};
