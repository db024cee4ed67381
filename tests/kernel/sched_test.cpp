// Tasks, the sleep/wake protocol, signals, semaphores, completions, wait queues and the
// context rules of the stand-in kernel.
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "kernel/printk.h"
#include "kernel/semaphore.h"
#include "kernel/wait.h"
#include "tests/support/kernel_fixture.h"

namespace {

using sched_test = kernel_test;
using sched_death = kernel_test;

TEST_F(sched_test, schedule_timeout_returns_ticks_left_or_zero) {
  // Runnable: a yield that keeps the whole timeout.
  EXPECT_EQ(schedule_timeout(1000), 1000);

  // Asleep with nobody to wake us: the full timeout passes.
  unsigned long start = jiffies;
  // The state has to be set before the call: schedule_timeout sleeps only if the task is no longer
  // marked running, as the first check in this test shows.
  set_current_state(TASK_UNINTERRUPTIBLE);
  EXPECT_EQ(schedule_timeout(20), 0);
  EXPECT_GE(jiffies - start, 20u);
  EXPECT_EQ(current->state.load(), TASK_RUNNING);

  // Woken early: the ticks left come back.
  struct task_struct *me = current;
  struct process *p = process_create("waker");
  // The 50 ms delay lets the main task mark itself asleep first. A wake-up sent before that would
  // find a running task, and the main task would then sleep through all 10000 ticks and get 0
  // back.
  struct task_struct *waker = process_thread(p, [me] {
    msleep(50);
    return wake_up_process(me);
  });
  set_current_state(TASK_INTERRUPTIBLE);
  long left = schedule_timeout(10000);
  // The thread returns what wake_up_process returned, so a join result of 1 means the call really
  // found a sleeper to wake.
  EXPECT_EQ(task_join(waker), 1);
  // Together the two bounds say that at least one tick but fewer than 1000 passed before the
  // wake-up.
  EXPECT_GT(left, 9000);
  EXPECT_LT(left, 10000);
  process_put(p);
}

TEST_F(sched_test, no_wake_up_lost_between_state_change_and_sleep) {
  // Ping-pong on a flag per side: a lost wake-up leaves a side asleep forever, which the
  // timeout turns into a failure instead of a hang.
  const int rounds = 20000;
  // The parity of turn says who may move: side 0 on even values, side 1 on odd ones. Each side
  // adds 20000, so the game ends at 40000.
  std::atomic<int> turn{0};
  std::atomic<int> stalls{0};
  struct process *p = process_create("pingpong");
  std::atomic<struct task_struct *> side[2] = {nullptr, nullptr};
  auto player = [&](int me) {
    // Each side publishes its own task and then waits for the other's, so the wake_up_process call
    // below never reads a null pointer.
    side[me].store(current);
    while (!side[1 - me].load()) yield();
    for (int i = 0; i < rounds; i++) {
      for (;;) {
        // The state is set before turn is read. If the partner moves and wakes us between the
        // check and the sleep, the wake-up sets the state back to running and schedule_timeout
        // returns at once. With the two steps swapped, that wake-up would be lost.
        set_current_state(TASK_UNINTERRUPTIBLE);
        if (turn.load() % 2 == me) break;
        // Zero comes back only when the full five seconds ran out. A non-zero result is an early
        // wake-up, and the loop simply checks turn again.
        if (!schedule_timeout(5 * HZ)) stalls++;
      }
      // The break leaves the loop with the task still marked as sleeping, so the mark must be
      // cleared before it carries on.
      __set_current_state(TASK_RUNNING);
      turn.fetch_add(1);
      wake_up_process(side[1 - me].load());
    }
    return 0;
  };
  struct task_struct *a = process_thread(p, [&] { return player(0); });
  struct task_struct *b = process_thread(p, [&] { return player(1); });
  // Each side wakes the other up to its last turn, so neither may go before both are done.
  get_task_struct(a);
  get_task_struct(b);
  task_join(a);
  task_join(b);
  put_task_struct(a);
  put_task_struct(b);
  EXPECT_EQ(stalls.load(), 0);
  EXPECT_EQ(turn.load(), 2 * rounds);
  process_put(p);
}

TEST_F(sched_test, wait_event_under_many_threads_loses_no_wake_up) {
  DECLARE_WAIT_QUEUE_HEAD(wq);
  std::atomic<int> produced{0}, consumed{0};
  const int per_thread = 2000, threads = 8;
  struct process *p = process_create("wq-stress");
  std::vector<struct task_struct *> ts;
  for (int i = 0; i < threads; i++) {
    ts.push_back(process_thread(p, [&] {
      for (int n = 0; n < per_thread; n++) {
        for (;;) {
          int c = consumed.load();
          if (c < produced.load()) {
            // The exchange claims one item and succeeds only if consumed is still c, so consumed
            // can't pass produced. A loser goes round again without sleeping, since more items may
            // be there.
            if (consumed.compare_exchange_strong(c, c + 1)) break;
            continue;
          }
          // A true condition is only a hint, because another consumer may claim the item first;
          // hence the outer loop. A result of 0 means five seconds passed with nothing to take,
          // and the thread's exit code of 1 is added to timeouts.
          if (!wait_event_timeout(wq, consumed.load() < produced.load(), 5 * HZ)) return 1;
        }
      }
      return 0;
    }));
  }
  // Exactly as many items are produced as the consumers take together, 2000 * 8 = 16000, so each
  // thread can finish without a stop flag.
  for (int n = 0; n < per_thread * threads; n++) {
    produced.fetch_add(1);
    wake_up(&wq);
  }
  int timeouts = 0;
  for (auto *t : ts) timeouts += task_join(t);
  EXPECT_EQ(timeouts, 0);
  EXPECT_EQ(consumed.load(), per_thread * threads);
  process_put(p);
}

TEST_F(sched_test, exclusive_waiters_are_woken_one_at_a_time) {
  DECLARE_WAIT_QUEUE_HEAD(wq);
  std::atomic<int> tokens{0}, woken{0}, queued{0};
  struct process *p = process_create("excl");
  std::vector<struct task_struct *> ts;
  for (int i = 0; i < 3; i++) {
    ts.push_back(process_thread(p, [&] {
      DEFINE_WAIT(w);
      prepare_to_wait_exclusive(&wq, &w, TASK_UNINTERRUPTIBLE);
      // Counted only after the task is on the queue, so queued == 3 means that a wake_up can reach
      // all three.
      queued++;
      while (tokens.load() == 0) {
        schedule();
        // A woken task queues and marks itself asleep again before it rereads tokens, so a token
        // added in between is not missed.
        prepare_to_wait_exclusive(&wq, &w, TASK_UNINTERRUPTIBLE);
      }
      finish_wait(&wq, &w);
      // Testing and taking a token are separate steps. That holds here because the test never
      // wakes more tasks than there are tokens: one for one, then two for two.
      tokens--;
      woken++;
      return 0;
    }));
  }
  while (queued.load() < 3) msleep(1);
  msleep(20);
  tokens++;
  wake_up(&wq);
  // Leaves time for a second waiter to show up in woken if the single wake_up had let more than
  // one go.
  msleep(100);
  EXPECT_EQ(woken.load(), 1);
  tokens += 2;
  wake_up_all(&wq);
  for (auto *t : ts) task_join(t);
  EXPECT_EQ(woken.load(), 3);
  process_put(p);
}

TEST_F(sched_test, semaphore_excludes_and_counts) {
  struct semaphore sem;
  sema_init(&sem, 1);
  EXPECT_EQ(down_trylock(&sem), 0);
  // down_trylock returns 0 when it got the semaphore and 1 when it didn't, the reverse of
  // down_read_trylock further down.
  EXPECT_EQ(down_trylock(&sem), 1);
  EXPECT_EQ(task_sem_held(current), 1);
  up(&sem);

  // A plain long on purpose of the check: only the semaphore protects it, so two tasks inside at
  // once could lose an increment and miss the total of 18000.
  long counter = 0;
  std::atomic<int> inside{0}, overlap{0};
  struct process *p = process_create("sem");
  std::vector<struct task_struct *> ts;
  for (int i = 0; i < 6; i++) {
    ts.push_back(process_thread(p, [&] {
      for (int n = 0; n < 3000; n++) {
        down(&sem);
        // fetch_add returns the old value, so anything but 0 means another task was already
        // between down and up.
        if (inside.fetch_add(1)) overlap++;
        counter++;
        inside.fetch_sub(1);
        up(&sem);
      }
      return 0;
    }));
  }
  for (auto *t : ts) task_join(t);
  EXPECT_EQ(overlap.load(), 0);
  EXPECT_EQ(counter, 6 * 3000);
  EXPECT_EQ(sem.count.load(), 1);
  process_put(p);
}

// A take that finds the token gone while its holder runs waits for it without queueing to
// sleep. Tried a few times: the holder looks the moment the taker spins, and a host that
// stops it for the spin's whole length would make one try inconclusive.
TEST_F(sched_test, serial_a_take_waits_for_a_running_holder_without_sleeping) {
  struct semaphore sem;
  sema_init(&sem, 1);
  struct process *p = process_create("sem");
  int handed_over = 0;
  // Either thread may be preempted on a loaded machine, past the spin's 20 us: attempts go on for
  // up to 5 s, and any one hand-over without a sleep shows the spin (without it every attempt
  // sleeps at once).
  int64_t until = host_now_ns() + 5000000000;
  for (int attempt = 0; (attempt < 5 || host_now_ns() < until) && !handed_over; attempt++) {
    std::atomic<int> stage{0}, slept{0}, seen{0};
    struct task_struct *holder = process_thread(p, [&] {
      down(&sem);
      stage = 1;
      // The holder keeps the semaphore until the taker is seen spinning or queued, but for one
      // second at most, so an attempt can't hang if neither is ever seen.
      int64_t give_up = host_now_ns() + 1000000000;
      while (!sem.spinning.load() && !sem.waiters.load() && host_now_ns() < give_up) host_cpu_relax();
      // Both values are read before up, because the release lets the taker through and ends the
      // very state being sampled. An attempt counts only if the taker was spinning and nobody was
      // queued.
      seen = sem.spinning.load() > 0;
      slept = sem.waiters.load() > 0;
      up(&sem);
      return 0;
    });
    struct task_struct *taker = process_thread(p, [&] {
      while (!stage.load()) host_cpu_relax();
      down(&sem);
      up(&sem);
      return 0;
    });
    task_join(holder);
    task_join(taker);
    if (seen.load() && !slept.load()) handed_over = 1;
  }
  EXPECT_EQ(handed_over, 1) << "every take queued to sleep behind a running holder";
  EXPECT_EQ(sem.count.load(), 1);
  process_put(p);
}

TEST_F(sched_test, down_interruptible_ends_with_eintr_on_a_signal) {
  struct semaphore sem;
  // Starts without a token, so down_interruptible has to wait and only the signal can end it.
  init_MUTEX_LOCKED(&sem);
  std::atomic<struct task_struct *> sleeper{nullptr};
  struct process *p = process_create("zel-agent");
  struct task_struct *t = process_thread(p, [&] {
    sleeper.store(current);
    return down_interruptible(&sem);
  });
  while (!sleeper.load()) msleep(1);
  // The sleeper publishes itself before it calls down_interruptible; the pause gives it time to be
  // asleep when the signal comes.
  msleep(20);
  send_sig(SIGUSR1, sleeper.load(), 0);
  EXPECT_EQ(task_join(t), -EINTR);
  // The token was never taken: a later down still finds it after one up.
  up(&sem);
  EXPECT_EQ(down_trylock(&sem), 0);
  process_put(p);
}

TEST_F(sched_test, ignored_signal_is_discarded) {
  struct process *p = process_create("zel-agent");
  // Signal numbers start at 1 and the action table at 0, hence the minus one.
  process_sighand(p)->action[SIGTERM - 1].sa.sa_handler = SIG_IGN;
  std::atomic<int> phase{0};
  struct task_struct *t = process_thread(p, [&] {
    phase = 1;
    while (phase.load() != 2) yield();
    return signal_pending(current);
  });
  while (phase.load() != 1) yield();
  send_sig(SIGTERM, t, 0);
  // Set only after send_sig has returned, so the thread looks at its pending signals after the
  // signal was sent and not before.
  phase = 2;
  EXPECT_EQ(task_join(t), 0);

  // The counterpart: a signal that is not set to be ignored does become pending, so the 0 above
  // comes from SIG_IGN and not from signals failing to arrive.
  struct task_struct *u = process_thread(p, [&] {
    send_sig(SIGUSR1, current, 0);
    return signal_pending(current);
  });
  EXPECT_EQ(task_join(u), 1);
  process_put(p);
}

TEST_F(sched_test, signal_ends_interruptible_wait_event) {
  DECLARE_WAIT_QUEUE_HEAD(wq);
  std::atomic<struct task_struct *> sleeper{nullptr};
  struct process *p = process_create("reader");
  struct task_struct *t = process_thread(p, [&] {
    sleeper.store(current);
    // The condition is constantly false, so the wait can end only through the signal.
    return wait_event_interruptible(wq, false);
  });
  while (!sleeper.load()) msleep(1);
  msleep(10);
  send_sig(SIGINT, sleeper.load(), 0);
  EXPECT_EQ(task_join(t), -ERESTARTSYS);
  process_put(p);
}

TEST_F(sched_test, completion_counts_and_times_out) {
  struct completion c;
  init_completion(&c);
  EXPECT_EQ(wait_for_completion_timeout(&c, 10), 0u);
  // A wait that timed out must not use up a count, or done would wrap below zero.
  EXPECT_EQ(c.done, 0u);
  complete(&c);
  complete(&c);
  EXPECT_EQ(c.done, 2u);
  EXPECT_GT(wait_for_completion_timeout(&c, 10), 0u);
  // Takes the second of the two completions without sleeping: done goes from 2 to 1 with the timed
  // wait and to 0 here.
  wait_for_completion(&c);
  EXPECT_EQ(c.done, 0u);

  struct process *p = process_create("completer");
  struct task_struct *t = process_thread(p, [&] {
    msleep(20);
    complete(&c);
    return 0;
  });
  wait_for_completion(&c);
  task_join(t);
  EXPECT_EQ(c.done, 0u);
  process_put(p);
}

TEST_F(sched_test, rw_semaphore_shares_readers_and_excludes_writers) {
  DECLARE_RWSEM(rw);
  down_read(&rw);
  EXPECT_EQ(down_read_trylock(&rw), 1);
  EXPECT_EQ(down_write_trylock(&rw), 0);
  up_read(&rw);
  up_read(&rw);
  std::atomic<int> readers{0}, bad{0};
  long value = 0;
  struct process *p = process_create("rw");
  std::vector<struct task_struct *> ts;
  for (int i = 0; i < 6; i++) {
    ts.push_back(process_thread(p, [&, i] {
      for (int n = 0; n < 500; n++) {
        // Tasks 0 and 3 write and the other four read, so value ends at 2 * 500 = 1000.
        if (i % 3 == 0) {
          down_write(&rw);
          // readers is raised and lowered only under the read lock, so a writer that sees it above
          // 0 shares the lock with a reader.
          if (readers.load()) bad++;
          value++;
          up_write(&rw);
        } else {
          down_read(&rw);
          readers++;
          (void)value;
          readers--;
          up_read(&rw);
        }
      }
      return 0;
    }));
  }
  for (auto *t : ts) task_join(t);
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(value, 2 * 500);
  process_put(p);
}

// A release that finds nobody asleep skips the wake-up; each hand-off below has a sleeper that
// must still be woken: a writer behind a reader, then a reader behind that writer.
TEST_F(sched_test, rw_semaphore_wakes_the_takes_that_sleep_on_it) {
  DECLARE_RWSEM(rw);
  std::atomic<int> writer_in{0}, reader_in{0};
  std::atomic<bool> writer_go{false};
  auto wait_for = [](std::atomic<int> &v) {
    for (int i = 0; i < 5000 && !v.load(); i++) msleep(1);
    return v.load() != 0;
  };
  struct process *p = process_create("rw");
  down_read(&rw);
  struct task_struct *w = process_thread(p, [&] {
    down_write(&rw);
    writer_in = 1;
    while (!writer_go.load()) msleep(1);
    up_write(&rw);
    return 0;
  });
  msleep(20);
  EXPECT_EQ(writer_in.load(), 0);
  struct task_struct *r = process_thread(p, [&] {
    down_read(&rw);  // queued behind the waiting writer
    reader_in = 1;
    up_read(&rw);
    return 0;
  });
  msleep(20);
  EXPECT_EQ(reader_in.load(), 0);
  up_read(&rw);
  EXPECT_TRUE(wait_for(writer_in));
  msleep(20);
  EXPECT_EQ(reader_in.load(), 0);
  writer_go = true;
  EXPECT_TRUE(wait_for(reader_in));
  task_join(w);
  task_join(r);
  EXPECT_EQ(down_write_trylock(&rw), 1);
  up_write(&rw);
  process_put(p);
}

TEST_F(sched_test, kernel_thread_runs_named_and_joins_at_shutdown) {
  // Static because the thread function captures nothing, and because the thread is not joined
  // here: it may still be inside complete when the test body returns.
  static struct completion started;
  init_completion(&started);
  static std::atomic<int> nice_seen;
  int pid = kernel_thread(
      [](void *) {
        daemonize("xsn_watchdog");
        set_user_nice(current, 19);
        current->flags |= PF_NOFREEZE;
        // Stored before complete, so the value is there once the main task's wait is over.
        nice_seen = current->nice;
        complete(&started);
        return 0;
      },
      nullptr, CLONE_FS | CLONE_FILES | CLONE_SIGHAND);
  ASSERT_GT(pid, 0);
  wait_for_completion(&started);
  EXPECT_EQ(nice_seen.load(), 19);
}

TEST_F(sched_test, time_scale_shortens_a_30000_tick_wait) {
  time_scale_set(200);
  int64_t host_start = host_now_ns();
  unsigned long start = jiffies;
  set_current_state(TASK_UNINTERRUPTIBLE);
  EXPECT_EQ(schedule_timeout(30000), 0);
  EXPECT_GE(jiffies - start, 30000u);
  double host_secs = (host_now_ns() - host_start) / 1e9;
  EXPECT_LT(host_secs, 10.0);  // 150 ms at this scale; 30 s without it
  struct timespec before = current_kernel_time();
  msleep(1000);
  struct timespec after = current_kernel_time();
  // Comparing whole seconds is enough: a sleep of one second from any fraction, say 5.9 to 6.9,
  // moves tv_sec on by at least 1.
  EXPECT_GE(after.tv_sec - before.tv_sec, 1);  // wall time runs at the same scale
}

TEST_F(sched_test, jiffies_never_run_backwards_across_time_scale_changes) {
  // A reader between the clock's fields as a change rebases them would mix an old base with a
  // new one: jiffies would jump by the ticks since the last change and come back.
  unsigned old_scale = time_scale();
  std::atomic<bool> stop{false};
  std::atomic<long> backwards{0}, reads{0};
  struct process *p = process_create("clockreader");
  struct task_struct *reader = process_thread(p, [&] {
    unsigned long last = jiffies;
    while (!stop.load(std::memory_order_relaxed)) {
      unsigned long now = jiffies;
      if (time_before(now, last)) backwards++;
      last = now;
      reads++;
    }
    return 0;
  });
  int64_t until = host_now_ns() + 1500 * 1000000LL;
  for (int i = 0; host_now_ns() < until || reads.load() < 100000; i++) {
    time_scale_set(i % 2 ? 1 : 1000);
    host_yield();
  }
  stop = true;
  task_join(reader);
  process_put(p);
  time_scale_set(old_scale);
  EXPECT_EQ(backwards.load(), 0) << "of " << reads.load() << " reads";
}

void sleep_under_spin_lock() {
  DEFINE_SPINLOCK(lock);
  unsigned long flags;
  spin_lock_irqsave(&lock, flags);
  msleep(1);
  spin_unlock_irqrestore(&lock, flags);
}

void down_in_interrupt() {
  struct semaphore sem;
  sema_init(&sem, 1);
  irq_enter();
  // The semaphore is free, so down would not have to wait. The report depends on the context
  // alone, not on whether the call really sleeps.
  down(&sem);
}

void nest_spin_locks() {
  DEFINE_SPINLOCK(outer);
  DEFINE_SPINLOCK(inner);
  spin_lock(&outer);
  // The two locks are different and uncontended; holding one spin lock while taking another is
  // already enough for the report.
  spin_lock(&inner);
}

TEST_F(sched_death, sleeping_under_a_spin_lock_is_reported) {
  EXPECT_DEATH(sleep_under_spin_lock(),
               "BUG: sleeping function called from invalid context(.|\n)*name: kinit(.|\n)*held spin lock: lock");
}

TEST_F(sched_death, sleeping_in_interrupt_context_is_reported) {
  EXPECT_DEATH(down_in_interrupt(), "BUG: sleeping function called from invalid context(.|\n)*in interrupt context");
}

// yield gives the processor away as schedule does: under a spin lock or in an interrupt
// handler it is a sleep in atomic context like any other.
void yield_under_spin_lock() {
  DEFINE_SPINLOCK(lock);
  spin_lock(&lock);
  yield();
  spin_unlock(&lock);
}

void yield_in_interrupt() {
  irq_enter();
  yield();
  irq_exit();
}

TEST_F(sched_death, yield_in_atomic_context_is_reported) {
  EXPECT_DEATH(yield_under_spin_lock(),
               "BUG: sleeping function called from invalid context(.|\n)*held spin lock: lock");
  EXPECT_DEATH(yield_in_interrupt(), "BUG: sleeping function called from invalid context(.|\n)*in interrupt context");
}

void sleep_in_rcu_read_section() {
  rcu_read_lock();
  msleep(1);
}

// A spin lock inside a read-side section is allowed; sleeping there, or leaving a section never
// entered, is not.
TEST_F(sched_death, rcu_read_sections_do_not_sleep_and_pair) {
  DEFINE_SPINLOCK(lock);
  rcu_read_lock();
  spin_lock(&lock);
  EXPECT_TRUE(in_atomic());
  spin_unlock(&lock);
  EXPECT_TRUE(in_atomic());
  rcu_read_unlock();
  EXPECT_FALSE(in_atomic());
  EXPECT_DEATH(sleep_in_rcu_read_section(),
               "BUG: sleeping function called from invalid context(.|\n)*in an RCU read-side section");
  EXPECT_DEATH(rcu_read_unlock(), "rcu_read_unlock without rcu_read_lock");
}

TEST_F(sched_death, second_spin_lock_is_reported) {
  EXPECT_DEATH(nest_spin_locks(), "BUG: spin lock inner taken while holding spin lock outer");
}

void take_in_both_orders() {
  DECLARE_MUTEX(alpha);
  DECLARE_MUTEX(beta);
  down(&alpha);
  down(&beta);
  up(&beta);
  up(&alpha);
  // Nothing is held any more at this point. The report relies on the order alpha, then beta having
  // been remembered from the first pair, so a single task can trigger it without any deadlock.
  down(&beta);
  down(&alpha);  // could deadlock against a task taking them the first way
}

TEST_F(sched_death, contradicting_lock_order_is_reported_the_first_time) {
  EXPECT_DEATH(take_in_both_orders(),
               "BUG: possible circular locking dependency: alpha taken while holding beta");
}

// Each pair is taken in one order only, yet alpha -> beta -> gamma -> alpha closes a cycle:
// three tasks each holding one and wanting the next deadlock.
void take_around_a_cycle_of_three() {
  DECLARE_MUTEX(alpha);
  DECLARE_MUTEX(beta);
  DECLARE_MUTEX(gamma);
  down(&alpha);
  down(&beta);
  up(&beta);
  up(&alpha);
  down(&beta);
  down(&gamma);
  up(&gamma);
  up(&beta);
  down(&gamma);
  down(&alpha);
}

TEST_F(sched_death, lock_order_cycle_through_a_third_class_is_reported) {
  EXPECT_DEATH(take_around_a_cycle_of_three(),
               "BUG: possible circular locking dependency: alpha taken while holding gamma");
}

TEST_F(sched_test, lock_order_follows_releases_by_other_tasks_and_ignores_one_class) {
  // A semaphore taken by one task and released by another is no longer held by the first:
  // taking alpha later while holding beta contradicts nothing.
  DECLARE_MUTEX(alpha);
  DECLARE_MUTEX(beta);
  down(&alpha);
  EXPECT_EQ(task_sem_held(current), 1);
  struct process *p = process_create("opener");
  // Joined before the next check, so the release has taken place when the held count is read.
  task_join(process_thread(p, [&] {
    up(&alpha);
    return 0;
  }));
  EXPECT_EQ(task_sem_held(current), 0);
  // Had alpha still counted as held, this would record beta after alpha, and the next line would
  // be reported as the opposite order.
  down(&beta);
  down(&alpha);
  up(&alpha);
  up(&beta);

  // Two records' locks of one class, nested either way, add no order.
  struct semaphore one, two;
  for (struct semaphore *s : {&one, &two}) init_MUTEX(s);
  down(&one);
  down(&two);
  up(&two);
  up(&one);
  down(&two);
  down(&one);
  up(&one);
  up(&two);
  EXPECT_EQ(task_sem_held(current), 0);
  process_put(p);
}

TEST_F(sched_test, wake_up_is_allowed_under_a_spin_lock_and_in_interrupt_context) {
  DEFINE_SPINLOCK(lock);
  DECLARE_WAIT_QUEUE_HEAD(wq);
  struct completion c;
  init_completion(&c);
  unsigned long flags;
  spin_lock_irqsave(&lock, flags);
  // The queue is empty, so this checks that the call itself is permitted here, not that someone
  // wakes.
  wake_up(&wq);
  complete(&c);
  spin_unlock_irqrestore(&lock, flags);
  irq_enter();
  complete(&c);
  EXPECT_TRUE(in_interrupt());
  irq_exit();
  EXPECT_EQ(c.done, 2u);
}

TEST(sched_stress, yield_seed_is_taken_from_the_environment_and_announced) {
  setenv("XSN_YIELD_SEED", "12345", 1);
  sched_init();
  // Removed right after sched_init, so later tests in the same process don't start with this seed.
  unsetenv("XSN_YIELD_SEED");
  EXPECT_EQ(stress_on_.load(), 1);
  EXPECT_TRUE(klog_contains("random yields with XSN_YIELD_SEED=12345"));
  struct semaphore sem;
  sema_init(&sem, 1);
  // With random yields switched on, plain uncontended takes and releases must still run through.
  for (int i = 0; i < 100; i++) {
    down(&sem);
    up(&sem);
  }
  sched_exit();
}

}  // namespace
