// A booted stand-in kernel per test: tasks, time and memory up in SetUp, torn down with the
// leak and thread checks in TearDown.
#pragma once

#include <gtest/gtest.h>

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
