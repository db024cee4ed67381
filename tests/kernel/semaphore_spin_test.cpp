// Spinning takes with real threads: more takers than may spin, with short holds and every kind
// of take or with holders that sometimes sleep; no take may exceed the tokens, every take must
// end, and the counts must come back. Spinners must also stop spinning for a holder that sleeps,
// and one that spun long gets the next token ahead of the holder taking it straight back.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "kernel/semaphore.h"
#include "kernel/wait.h"
#include "tests/support/kernel_fixture.h"

namespace {

using semaphore_spin_test = kernel_test;

// Waits (up to `seconds`) for cond; true when it held.
template <class F>
bool within(int seconds, F cond) {
  int64_t until = host_now_ns() + (int64_t)seconds * 1000000000;
  while (!cond()) {
    if (host_now_ns() > until) return false;
    msleep(1);
  }
  return true;
}

// More takers than may spin, on one and two tokens: none is handed out twice, every take ends,
// and the counts come back. Holds too short to sleep, with down, down_interruptible and
// down_trylock in turn, pass the tokens by spins thousands of times; holders that sometimes
// sleep make the spinners see a sleeping holder, so takes queue to sleep.
TEST_F(semaphore_spin_test, more_takers_than_spinners_exclude_and_all_finish) {
  struct {
    const char *what;
    int threads, rounds;
    bool every_kind;  // else down only
    int sleep_every;  // a holder sleeps 1 ms every this many holds; 0: never
    int seconds;      // for all the takes to end
  } cases[] = {{"short holds, every kind of take", 32, 2000, true, 0, 10},
               {"holders that sometimes sleep", 24, 400, false, 50, 60}};
  for (auto &c : cases)
    for (int tokens : {1, 2}) {
      SCOPED_TRACE(std::string(c.what) + ", " + std::to_string(tokens) + " tokens");
      struct semaphore sem;
      sema_init(&sem, tokens);
      std::atomic<int> inside{0}, over{0}, done{0};
      struct process *p = process_create("sem");
      std::vector<struct task_struct *> ts;
      for (int i = 0; i < c.threads; i++)
        ts.push_back(process_thread(p, [&, i] {
          for (int n = 0; n < c.rounds; n++) {
            int how = c.every_kind ? (n + i) % 3 : 0;
            if (how == 0)
              down(&sem);
            else if (how == 1 && down_interruptible(&sem))
              return 1;
            else if (how == 2 && down_trylock(&sem))
              continue;
            if (inside.fetch_add(1) >= tokens) over++;
            if (c.sleep_every && (n + i) % c.sleep_every == 0)
              msleep(1);
            else
              for (int k = 0; k < 50; k++) host_cpu_relax();
            inside.fetch_sub(1);
            up(&sem);
          }
          done++;
          return 0;
        }));
      EXPECT_TRUE(within(c.seconds, [&] { return done.load() == c.threads; }))
          << "takes still waiting with " << sem.count.load() << " tokens free";
      for (auto *t : ts) EXPECT_EQ(task_join(t), 0);
      EXPECT_EQ(over.load(), 0);
      EXPECT_EQ(sem.count.load(), tokens);
      EXPECT_EQ(sem.waiters.load(), 0);
      EXPECT_EQ(sem.spinning.load(), 0);
      EXPECT_EQ(sem.head.load(), nullptr);  // every way out of a spin gives the head's place up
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
  ASSERT_TRUE(within(10, [&] { return sem.count.load() == 0; }));
  std::vector<struct task_struct *> ts;
  for (int i = 0; i < takers; i++)
    ts.push_back(process_thread(p, [&] {
      down(&sem);
      through++;
      up(&sem);
      return 0;
    }));
  EXPECT_TRUE(within(10, [&] { return sem.waiters.load() == takers && sem.spinning.load() == 0; }))
      << sem.spinning.load() << " still spinning for a sleeping holder";
  EXPECT_EQ(sem.head.load(), nullptr);
  release = true;
  EXPECT_TRUE(within(10, [&] { return through.load() == takers; }));
  task_join(holder);
  for (auto *t : ts) task_join(t);
  EXPECT_EQ(sem.count.load(), 1);
  EXPECT_EQ(sem.waiters.load(), 0);
  EXPECT_EQ(sem.spinning.load(), 0);
  process_put(p);
}

// A spinner that has waited long is handed the next token: the holder that gives it back and at
// once tries again finds none, where the token it just gave would otherwise still be in its own
// cache and taken back before the spinner could look (it is, all but once or twice in twenty,
// when the up does not hand over). Rounds in which the holder did not see the spinner ask do not
// count; one the host preempts between its look and its up may lose the spinner, which withdraws
// once it has spun its time, so on a loaded machine (or under a sanitizer) only most rounds
// are sure to hand over.
TEST_F(semaphore_spin_test, a_long_spinner_gets_the_next_token_before_its_giver_takes_it_back) {
  struct semaphore sem;
  init_MUTEX(&sem);
  struct process *p = process_create("sem");
  int handed = 0, rounds = 0;
  // Under the thread sanitizer the spin loop runs slowly and unevenly, and a spinner is seen
  // asking in few attempts: fewer rounds make the sample there.
#if defined(__SANITIZE_THREAD__)
  const int want = 4;
#else
  const int want = 20;
#endif
  // Attempts whose spinner started too late to be seen asking (a loaded machine) do not count.
  for (int attempt = 0; attempt < 1000 && rounds < want; attempt++) {
    down(&sem);
    std::atomic<bool> held{false};
    struct task_struct *spinner = process_thread(p, [&] {
      down(&sem);
      held = true;
      up(&sem);
      return 0;
    });
    // The holder keeps running, so the spinner spins; it asks for the token once it waited long.
    int64_t until = host_now_ns() + 5000000;
    while (sem.wanted.load() != spinner && host_now_ns() < until) host_cpu_relax();
    bool asked = sem.wanted.load() == spinner;
    up(&sem);
    int again = down_trylock(&sem);
    if (!again) up(&sem);
    task_join(spinner);
    ASSERT_TRUE(held.load());
    if (!asked) continue;
    rounds++;
    handed += again;
  }
  EXPECT_EQ(rounds, want) << "the spinner seldom asked for the token";
  EXPECT_GE(handed, rounds / 2) << "the giver took back tokens the spinner had asked for";
  EXPECT_EQ(sem.count.load(), 1);
  EXPECT_EQ(sem.wanted.load(), nullptr);
  process_put(p);
}

}  // namespace
