// The kernel log read by line number: what a reader that comes back later has not seen yet.
#include <gtest/gtest.h>

#include "kernel/printk.h"

TEST(printk, lines_since_a_number_and_past_the_ring) {
  klog_clear();
  unsigned long next;
  EXPECT_TRUE(klog_lines_since(0, &next).empty());
  EXPECT_EQ(next, 0u);
  printk(KERN_INFO "one\n");
  printk(KERN_ERR "two\nthree\n");
  auto got = klog_lines_since(1, &next);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].text, "two");
  EXPECT_EQ(got[0].level, 3);
  EXPECT_EQ(got[1].text, "three");
  EXPECT_EQ(next, 3u);
  EXPECT_TRUE(klog_lines_since(3, &next).empty());
  EXPECT_TRUE(klog_lines_since(99, &next).empty());
  EXPECT_EQ(next, 3u);

  // A reader that fell behind the ring gets the oldest line kept, numbered on as before.
  for (int i = 0; i < 20000; i++) printk("line %d\n", i);
  got = klog_lines_since(0, &next);
  EXPECT_EQ(next, 20003u);
  ASSERT_EQ(got.size(), 16384u);
  EXPECT_EQ(got.back().text, "line 19999");
  EXPECT_EQ(klog_lines_since(next - 1, &next)[0].text, "line 19999");

  klog_clear();  // numbering starts again
  printk("after\n");
  got = klog_lines_since(0, &next);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(next, 1u);
}
