// Test entry point: death tests run thread-safe (the kernel has threads), and a failing test
// prints the kernel log it produced.
#include <gtest/gtest.h>

#include "kernel/printk.h"

namespace {
class klog_on_failure : public testing::EmptyTestEventListener {
  void OnTestStart(const testing::TestInfo &) override { klog_clear(); }
  void OnTestEnd(const testing::TestInfo &info) override {
    if (info.result() && info.result()->Failed()) fprintf(stderr, "---- kernel log ----\n%s", klog_dump().c_str());
  }
};
}  // namespace

int main(int argc, char **argv) {
  testing::InitGoogleTest(&argc, argv);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testing::UnitTest::GetInstance()->listeners().Append(new klog_on_failure);
  return RUN_ALL_TESTS();
}
