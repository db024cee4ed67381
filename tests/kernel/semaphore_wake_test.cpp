// Semaphore wake-ups with real threads: an up wakes no second sleeper while a woken one is still
// to retry, so every token must still reach a sleeper, whatever the mix of spinning takes,
// sleeping takes, signals and several tokens at once.
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "kernel/semaphore.h"
#include "kernel/wait.h"
#include "tests/support/kernel_fixture.h"

namespace {

using semaphore_wake_test = kernel_test;

// Waits (up to 10 s) until n tasks sleep on sem.
bool sleepers_queued(struct semaphore *sem, const std::vector<struct task_struct *> &ts, size_t n) {
  int64_t until = host_now_ns() + 10000000000;
  for (;;) {
    size_t asleep = 0;
    for (auto *t : ts) asleep += t->state.load() != TASK_RUNNING;
    if (asleep >= n && sem->waiters.load() >= (int)n) return true;
    if (host_now_ns() > until) return false;
    msleep(1);
  }
}

// Tokens given back to back reach as many sleepers: the first woken takes one and passes the
// next wake-up on, though the second up found a woken sleeper still to retry and woke nobody.
TEST_F(semaphore_wake_test, tokens_given_back_to_back_each_reach_a_sleeper) {
  for (int sleepers : {2, 3, 6}) {
    struct semaphore sem;
    init_MUTEX_LOCKED(&sem);
    std::atomic<int> through{0};
    struct process *p = process_create("sem");
    std::vector<struct task_struct *> ts;
    for (int i = 0; i < sleepers; i++)
      ts.push_back(process_thread(p, [&] {
        down(&sem);
        through++;
        return 0;
      }));
    ASSERT_TRUE(sleepers_queued(&sem, ts, (size_t)sleepers)) << sleepers << " sleepers";
    for (int i = 0; i < sleepers; i++) up(&sem);
    int64_t until = host_now_ns() + 10000000000;
    while (through.load() < sleepers && host_now_ns() < until) msleep(1);
    EXPECT_EQ(through.load(), sleepers) << "a token was left with a sleeper asleep";
    for (int i = through.load(); i < sleepers; i++) up(&sem);  // let the test end either way
    for (auto *t : ts) task_join(t);
    EXPECT_EQ(sem.count.load(), 0);
    EXPECT_EQ(sem.waiters.load(), 0);
    process_put(p);
  }
}

// A sleeper that leaves with a signal after an up picked it hands that wake-up on: the sleeper
// behind it gets the token.
TEST_F(semaphore_wake_test, a_sleeper_leaving_with_a_signal_passes_its_wake_up_on) {
  struct semaphore sem;
  init_MUTEX_LOCKED(&sem);
  struct process *agent = process_create("zel-agent"), *other = process_create("sem");
  std::atomic<int> got{0};
  struct task_struct *first = process_thread(agent, [&] { return down_interruptible(&sem); });
  ASSERT_TRUE(sleepers_queued(&sem, {first}, 1));
  struct task_struct *second = process_thread(other, [&] {
    down(&sem);
    got = 1;
    return 0;
  });
  ASSERT_TRUE(sleepers_queued(&sem, {first, second}, 2));
  // The signal and the up race: either the first takes the token, or it leaves with -EINTR and
  // the second must get it.
  send_sig(SIGUSR1, first, 0);
  up(&sem);
  int r = task_join(first);
  if (r == 0) up(&sem);
  EXPECT_TRUE(r == 0 || r == -EINTR) << r;
  int64_t until = host_now_ns() + 10000000000;
  while (!got.load() && host_now_ns() < until) msleep(1);
  EXPECT_EQ(got.load(), 1) << "the token stayed with nobody to take it";
  if (!got.load()) up(&sem);
  task_join(second);
  EXPECT_EQ(sem.count.load(), 0);
  process_put(agent);
  process_put(other);
}

}  // namespace
