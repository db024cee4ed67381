// Covers kernel/pause: an armed point parks only the tasks it names, as many as it was armed for, while they hold what they took; a release lets them go and disarms the point; a point reached under a spin lock is reported as a sleep in the wrong context.
#include "kernel/pause.h"

#include <gtest/gtest.h>

#include <atomic>

#include "kernel/sched.h"
#include "kernel/semaphore.h"
#include "kernel/spinlock.h"
#include "tests/support/kernel_fixture.h"

namespace {

class pause_test : public kernel_test {
 protected:
  void SetUp() override {
    kernel_test::SetUp();
    if (pause_arm("test:probe", "nobody", 0) == -ENOSYS) GTEST_SKIP() << "built without XSN_TEST_SEAMS";
    pause_release("test:probe");
  }
  void TearDown() override {
    pause_reset();
    kernel_test::TearDown();
  }
};

// A task that passes the point once and counts its passage.
struct task_struct *passer(struct process *p, std::atomic<int> *passed, struct semaphore *held = nullptr) {
  return process_thread(p, [=] {
    if (held) down(held);
    PAUSE_POINT("test:point");
    passed->fetch_add(1);
    if (held) up(held);
    return 0;
  });
}

TEST_F(pause_test, an_armed_point_parks_the_named_task_until_released) {
  struct process *a = process_create("task-a"), *b = process_create("task-b");
  std::atomic<int> passed_a{0}, passed_b{0};
  struct semaphore held;
  sema_init(&held, 1);

  ASSERT_EQ(pause_arm("test:point", "task-a"), 0);
  struct task_struct *tb = passer(b, &passed_b);
  struct task_struct *ta = passer(a, &passed_a, &held);
  ASSERT_EQ(pause_wait_parked("test:point", 1, 10000), 0);
  EXPECT_EQ(task_join(tb), 0);  // not named: passes
  EXPECT_EQ(passed_b.load(), 1);
  EXPECT_EQ(passed_a.load(), 0);
  EXPECT_EQ(pause_parked("test:point"), 1);
  EXPECT_EQ(down_trylock(&held), 1);  // what the parked task holds stays held

  pause_release("test:point");
  EXPECT_EQ(task_join(ta), 0);
  EXPECT_EQ(passed_a.load(), 1);
  EXPECT_EQ(down_trylock(&held), 0);
  up(&held);

  // Disarmed: the same task passes straight through.
  ta = passer(a, &passed_a);
  EXPECT_EQ(task_join(ta), 0);
  EXPECT_EQ(passed_a.load(), 2);
  EXPECT_EQ(pause_parked("test:point"), 0);
  process_put(a);
  process_put(b);
}

TEST_F(pause_test, a_point_armed_for_two_parks_two_and_lets_the_third_pass) {
  struct process *p = process_create("many");
  std::atomic<int> passed{0};

  ASSERT_EQ(pause_arm("test:point", nullptr, 2), 0);
  struct task_struct *t[3] = {passer(p, &passed), passer(p, &passed), nullptr};
  ASSERT_EQ(pause_wait_parked("test:point", 2, 10000), 0);
  t[2] = passer(p, &passed);
  EXPECT_EQ(task_join(t[2]), 0);
  EXPECT_EQ(passed.load(), 1);
  EXPECT_EQ(pause_wait_parked("test:point", 3, 50), -1);  // nobody else is parked

  pause_release("test:point");
  EXPECT_EQ(task_join(t[0]), 0);
  EXPECT_EQ(task_join(t[1]), 0);
  EXPECT_EQ(passed.load(), 3);
  process_put(p);
}

void park_under_spin_lock() {
  DEFINE_SPINLOCK(lock);
  unsigned long flags;
  pause_arm("test:point");
  spin_lock_irqsave(&lock, flags);
  PAUSE_POINT("test:point");
  spin_unlock_irqrestore(&lock, flags);
}

using pause_death = pause_test;

TEST_F(pause_death, parking_under_a_spin_lock_is_reported) {
  EXPECT_DEATH(park_under_spin_lock(), "BUG: sleeping function called from invalid context(.|\n)*held spin lock: lock");
}

}  // namespace
