// Spinning takes with real threads: more takers than may spin, holds too short to sleep, every
// kind of take; no take may exceed the tokens, every take must end, and the counts must come
// back. Spinners must also stop spinning for a holder that sleeps.
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "kernel/semaphore.h"
#include "kernel/wait.h"
#include "tests/support/kernel_fixture.h"

namespace {

using semaphore_spin_test = kernel_test;

// Waits (up to 10 s) for cond; true when it held.
template <class F>
bool within_10s(F cond) {
  int64_t until = host_now_ns() + 10000000000;
  while (!cond()) {
    if (host_now_ns() > until) return false;
    msleep(1);
  }
  return true;
}

// Twice the spinner bound of takers on one and two tokens, each taking by down,
// down_interruptible or down_trylock in turn, with holds too short to sleep: the tokens pass
// by spins thousands of times, and none is handed out twice.
TEST_F(semaphore_spin_test, more_takers_than_spinners_exclude_and_all_finish) {
  for (int tokens : {1, 2}) {
    struct semaphore sem;
    sema_init(&sem, tokens);
    std::atomic<int> inside{0}, over{0}, done{0};
    const int threads = 32, rounds = 2000;
    struct process *p = process_create("sem");
    std::vector<struct task_struct *> ts;
    for (int i = 0; i < threads; i++)
      ts.push_back(process_thread(p, [&, i] {
        for (int n = 0; n < rounds; n++) {
          int how = (n + i) % 3;
          if (how == 0)
            down(&sem);
          else if (how == 1 && down_interruptible(&sem))
            return 1;
          else if (how == 2 && down_trylock(&sem))
            continue;
          if (inside.fetch_add(1) >= tokens) over++;
          for (int k = 0; k < 50; k++) host_cpu_relax();
          inside.fetch_sub(1);
          up(&sem);
        }
        done++;
        return 0;
      }));
    EXPECT_TRUE(within_10s([&] { return done.load() == threads; }))
        << tokens << " tokens: takes still waiting with " << sem.count.load() << " free";
    for (auto *t : ts) EXPECT_EQ(task_join(t), 0);
    EXPECT_EQ(over.load(), 0) << tokens << " tokens";
    EXPECT_EQ(sem.count.load(), tokens);
    EXPECT_EQ(sem.waiters.load(), 0);
    EXPECT_EQ(sem.spinning.load(), 0);
    process_put(p);
  }
}

// A holder that sleeps while holding: every taker stops spinning and sleeps before the holder
// wakes (it sleeps until they all do), and all get the token in turn afterwards.
TEST_F(semaphore_spin_test, spinners_stop_when_the_holder_sleeps) {
  struct semaphore sem;
  init_MUTEX(&sem);
  const int takers = 12;
  std::atomic<int> through{0};
  std::atomic<bool> release{false};
  struct process *p = process_create("sem");
  struct task_struct *holder = process_thread(p, [&] {
    down(&sem);
    while (!release.load()) msleep(1);
    up(&sem);
    return 0;
  });
  ASSERT_TRUE(within_10s([&] { return sem.count.load() == 0; }));
  std::vector<struct task_struct *> ts;
  for (int i = 0; i < takers; i++)
    ts.push_back(process_thread(p, [&] {
      down(&sem);
      through++;
      up(&sem);
      return 0;
    }));
  EXPECT_TRUE(within_10s([&] { return sem.waiters.load() == takers && sem.spinning.load() == 0; }))
      << sem.spinning.load() << " still spinning for a sleeping holder";
  release = true;
  EXPECT_TRUE(within_10s([&] { return through.load() == takers; }));
  task_join(holder);
  for (auto *t : ts) task_join(t);
  EXPECT_EQ(sem.count.load(), 1);
  EXPECT_EQ(sem.waiters.load(), 0);
  EXPECT_EQ(sem.spinning.load(), 0);
  process_put(p);
}

}  // namespace
