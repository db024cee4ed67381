// The line of spinners with real threads: only the head polls the count, so every take must
// still end, no take may exceed the tokens, spinners that leave the line must leave it whole,
// and the counts must come back however the takes end (token, sleep, signal, trylock).
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "kernel/semaphore.h"
#include "kernel/wait.h"
#include "tests/support/kernel_fixture.h"

namespace {

using semaphore_queue_test = kernel_test;

const int64_t second = 1000000000;

// Waits (up to 10 s) for cond; true when it held.
template <class F>
bool within_10s(F cond) {
  int64_t until = host_now_ns() + 10 * second;
  while (!cond()) {
    if (host_now_ns() > until) return false;
    msleep(1);
  }
  return true;
}

// Nobody spins and nobody is left in line.
void expect_line_empty(struct semaphore *sem) {
  EXPECT_EQ(sem->spinning.load(), 0);
  uint64_t head = sem->spin_head.load();
  EXPECT_EQ((unsigned)head, sem->spin_tail.load()) << "the head is not the next place";
  EXPECT_EQ(head >> 32, 0u) << "places marked left after the head";
}

// Twice the spinner bound of takers with holds too short to sleep, on one and two tokens, each
// taking by down, down_interruptible or down_trylock in turn: the line forms, turns over
// thousands of times, and hands no token twice.
TEST_F(semaphore_queue_test, more_takers_than_spinners_exclude_and_all_finish) {
  for (int tokens : {1, 2}) {
    struct semaphore sem;
    sema_init(&sem, tokens);
    std::atomic<int> inside{0}, over{0}, done{0}, tries_failed{0};
    const int threads = 32, rounds = 2000;
    struct process *p = process_create("sem");
    std::vector<struct task_struct *> ts;
    for (int i = 0; i < threads; i++)
      ts.push_back(process_thread(p, [&, i] {
        for (int n = 0; n < rounds; n++) {
          int how = (n + i) % 3;
          if (how == 0) {
            down(&sem);
          } else if (how == 1) {
            if (down_interruptible(&sem)) return 1;
          } else if (down_trylock(&sem)) {
            tries_failed++;
            continue;
          }
          if (inside.fetch_add(1) >= tokens) over++;
          for (int k = 0; k < 50; k++) host_cpu_relax();
          inside.fetch_sub(1);
          up(&sem);
        }
        done++;
        return 0;
      }));
    bool finished = within_10s([&] { return done.load() == threads; });
    EXPECT_TRUE(finished) << tokens << " tokens: takes still waiting with " << sem.count.load()
                          << " free";
    for (auto *t : ts) EXPECT_EQ(task_join(t), 0);
    EXPECT_EQ(over.load(), 0) << tokens << " tokens";
    EXPECT_EQ(sem.count.load(), tokens);
    EXPECT_EQ(sem.waiters.load(), 0);
    expect_line_empty(&sem);
    process_put(p);
  }
}

// A holder that sleeps while holding: the head gives up and the spinners in line leave it, so
// they all sleep before the holder wakes (it sleeps long enough for every one to see it), and
// all get the token in turn afterwards.
TEST_F(semaphore_queue_test, spinners_leave_the_line_when_the_holder_sleeps) {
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
  expect_line_empty(&sem);
  process_put(p);
}

// A head that never moves (a place taken in line by hand, as a preempted head holds it): the
// spinners behind it leave the line when their time in it is over and sleep, each marking its
// place so that head-ship will skip it; once the head passes on, the line is whole again and
// the sleepers get their tokens.
TEST_F(semaphore_queue_test, spinners_behind_a_stuck_head_leave_and_sleep) {
  struct semaphore sem;
  init_MUTEX_LOCKED(&sem);  // no taker to watch: only the time in line ends their wait
  ASSERT_EQ(sem.spin_tail.fetch_add(1), 0u);
  sem.spinning.fetch_add(1);
  const int takers = 6;
  std::atomic<int> through{0};
  struct process *p = process_create("sem");
  std::vector<struct task_struct *> ts;
  for (int i = 0; i < takers; i++)
    ts.push_back(process_thread(p, [&] {
      down(&sem);
      through++;
      return 0;
    }));
  EXPECT_TRUE(within_10s([&] { return sem.waiters.load() == takers; }))
      << "spinners still in line behind a head that does not move";
  uint64_t head = sem.spin_head.load();
  EXPECT_EQ((unsigned)head, 0u);
  EXPECT_EQ(head >> 32, (1u << takers) - 1) << "every place after the head is marked left";
  EXPECT_EQ(sem.spinning.load(), takers + 1) << "the places left are counted until skipped";
  // The head passes on: past the places left, and their counts with it.
  sem.spin_head.store(sem.spin_tail.load());
  sem.spinning.fetch_sub(takers + 1);
  for (int i = 0; i < takers; i++) up(&sem);
  EXPECT_TRUE(within_10s([&] { return through.load() == takers; }));
  for (auto *t : ts) task_join(t);
  EXPECT_EQ(sem.count.load(), 0);
  EXPECT_EQ(sem.waiters.load(), 0);
  expect_line_empty(&sem);
  process_put(p);
}

// The spin barrier waits for a spinner still in line, not only for heads: when it returns, the
// spinner that queued before it has left the line.
TEST_F(semaphore_queue_test, the_spin_barrier_waits_for_spinners_in_line) {
  struct semaphore sem;
  init_MUTEX_LOCKED(&sem);
  ASSERT_EQ(sem.spin_tail.fetch_add(1), 0u);  // a head that does not move
  sem.spinning.fetch_add(1);
  struct process *p = process_create("sem");
  struct task_struct *t = process_thread(p, [&] {
    down(&sem);
    return 0;
  });
  ASSERT_TRUE(within_10s([&] { return sem.spin_tail.load() == 2; }));
  sem_spin_barrier_();
  EXPECT_EQ(sem.spin_head.load() >> 32, 1u) << "the barrier returned with a spinner in line";
  sem.spin_head.store(2);
  sem.spinning.fetch_sub(2);
  up(&sem);
  task_join(t);
  expect_line_empty(&sem);
  process_put(p);
}

}  // namespace
