// Covers backupdriver/cow_watchdog: the watchdog thread's start and stop, listings on ListLokcs and quiet probes after the idle time-out, held-lock reports, and the restart of the wait by the watchdog signal.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "backupdriver/cow_watchdog.h"
#include "kernel/printk.h"
#include "tests/backupdriver/session_fixture.h"

namespace {

#define CLONE_ID 3

// Ticks one probe of a held semaphore takes at least: a sleep after each of its tries.
#define HELD_SEM_TICKS (LOCK_DEBUG_SEM_TRIES * LOCK_DEBUG_SEM_SLEEP_MS)

const std::string started_line = "xsn: INFO: xsn_watchdog: started.";
const std::string stopped_line = "xsn: INFO: xsn_watchdog: stopped.";
const std::string header_line = "xsn: ERROR: -- listing xsn debug info --";
const std::string no_list_lock_line = "xsn: ERROR: xsn_watchdog: could not get session_list_lock!";

std::vector<std::string> log_texts() {
  std::vector<std::string> v;
  for (const klog_line &l : klog_lines()) v.push_back(l.text);
  return v;
}

// A thread of a process of its own that runs take, keeps what it took until release() and then
// runs give.
class lock_holder {
 public:
  lock_holder(std::function<void()> take, std::function<void()> give) {
    sema_init(&go, 0);
    proc = process_create("holder");
    task = process_thread(proc, [this, take, give] {
      take();
      holding = 1;
      down(&go);
      give();
      return 0;
    });
    while (!holding) msleep(1);
  }
  ~lock_holder() {
    release();
    process_put(proc);
  }
  void release() {
    if (!task) return;
    up(&go);
    task_join(task);
    task = nullptr;
  }

 private:
  struct semaphore go;
  struct process *proc;
  struct task_struct *task;
  std::atomic<int> holding{0};
};

lock_holder *hold_sem(struct semaphore *sem) {
  return new lock_holder([sem] { down(sem); }, [sem] { up(sem); });
}

class watchdog_test : public session_test_base {
 protected:
  unsigned saved_scale;

  void SetUp() override {
    saved_scale = time_scale();
    time_scale_set(40);
    session_test_base::SetUp();
    klog_clear();
  }
  void TearDown() override {
    if (HasFailure()) fprintf(stderr, "%s", klog_dump().c_str());
    session_test_base::TearDown();
    time_scale_set(saved_scale);
  }

  // Jiffies when count lines containing needle have been logged, or 0 after limit ticks.
  unsigned long wait_for_lines(const std::string &needle, int count, unsigned long limit) {
    unsigned long deadline = jiffies + limit;
    while (time_before(jiffies, deadline)) {
      if (klog_count(needle.c_str()) >= count) return jiffies;
      msleep(2);
    }
    return 0;
  }
};

TEST_F(watchdog_test, starts_as_a_named_high_priority_thread_and_stops_on_request) {
  int pid = lock_watchdog_start();
  ASSERT_GE(pid, 0);
  EXPECT_EQ(lock_wait_pid, pid);
  EXPECT_EQ(log_texts(), std::vector<std::string>{started_line});  // logged before the start returned
  EXPECT_EQ(lock_wait_done.done, 0u);
  struct task_struct *t = find_task_by_pid(pid);
  ASSERT_NE(t, nullptr);
  EXPECT_STREQ(t->comm, "xsn_watchdog");
  EXPECT_EQ(t->nice, -20);
  EXPECT_TRUE(t->flags & PF_NOFREEZE);

  lock_watchdog_stop();
  EXPECT_EQ(atomic_read(&global_shutdown), 1);
  EXPECT_EQ(log_texts(), (std::vector<std::string>{started_line, stopped_line}));
  EXPECT_EQ(lock_wait_done.done, 0u);  // each of the two signals was consumed by its waiter
  for (int i = 0; i < 1000 && find_task_by_pid(pid); i++) msleep(1);
  EXPECT_EQ(find_task_by_pid(pid), nullptr);
}

// Listing requests that arrive while a probe runs each get a listing of their own; with no
// session a listing is the two header lines and nothing is probed beyond the session list.
TEST_F(watchdog_test, listings_asked_during_a_probe_are_each_made) {
  lock_holder *list_holder = hold_sem(&session_list_lock);
  ASSERT_GE(lock_watchdog_start(), 0);

  for (int i = 0; i < 3; i++) EXPECT_EQ(cow_ioctl(nullptr, nullptr, ListLokcs, 0), 0);
  EXPECT_NE(wait_for_lines(no_list_lock_line, 1, 4 * HELD_SEM_TICKS), 0ul);
  list_holder->release();
  EXPECT_NE(wait_for_lines("total_cow_pages", 3, 2 * HELD_SEM_TICKS), 0ul);
  lock_watchdog_stop();
  delete list_holder;

  const std::string pages = "xsn: ERROR: xsn_watchdog: total_cow_pages: 0";
  EXPECT_EQ(log_texts(), (std::vector<std::string>{started_line, header_line, pages, no_list_lock_line, header_line,
                                                   pages, header_line, pages, stopped_line}));
  EXPECT_EQ(atomic_read(&lock_print_count), 0);
}

// One session with IO threads in slots 0 (not started), 1 and 5, an interlock node in each
// tree, one in-flight chunk whose real_lock another thread holds and one whose locks are open,
// and session_work_lock held elsewhere. Asked for, the listing has everything; after the idle
// time-out the same probe reports only the held locks and the interlock nodes.
// write_list_lock is also taken by snapshot completions in interrupt context: the probe holds
// it with interrupts off, or an interrupt on its CPU would spin on it forever.
TEST_F(watchdog_test, a_probe_holds_a_lock_shared_with_completions_with_interrupts_off) {
  struct cow_session *cs = started_session(8, 0, 0, 1 << 24, CLONE_ID);
  ASSERT_NE(cs, nullptr);
  unsigned long flags;
  irq_enter();
  spin_lock_irqsave(&cs->write_list_lock, flags);
  spin_unlock_irqrestore(&cs->write_list_lock, flags);
  irq_exit();

  ASSERT_EQ(lock_debug_lock(&cs->write_list_lock), 0);
  EXPECT_TRUE(irqs_disabled());
  spin_unlock_irq(&cs->write_list_lock);
  EXPECT_FALSE(irqs_disabled());

  // A holder spins rather than sleeps while it holds a spin lock.
  std::atomic<int> state{0};
  struct process *p = process_create("holder");
  struct task_struct *holder = process_thread(p, [&] {
    spin_lock_irq(&cs->write_list_lock);
    state = 1;
    while (state == 1) host_yield();
    spin_unlock_irq(&cs->write_list_lock);
    return 0;
  });
  while (state == 0) yield();
  EXPECT_EQ(lock_debug_lock(&cs->write_list_lock), 1);
  EXPECT_FALSE(irqs_disabled()) << "a failed try gives interrupts back";
  state = 2;
  EXPECT_EQ(task_join(holder), 0);
  process_put(p);
}

TEST_F(watchdog_test, a_probe_reports_what_is_held_and_the_listing_adds_the_counters) {
  struct case_t {
    const char *name;
    bool asked;
    unsigned long min_ticks;  // from the start of the watchdog to the session_work_lock report
  } cases[] = {
      {"asked", true, HELD_SEM_TICKS},
      {"idle", false, LOCK_WAIT_IDLE_TICKS + HELD_SEM_TICKS},
  };
  for (const case_t &c : cases) {
    SCOPED_TRACE(c.name);
    klog_clear();
    struct cow_session *cs = started_session(8, 0, 0, 1 << 24, CLONE_ID);
    ASSERT_NE(cs, nullptr);
    struct io_thread **slots = cs->thread_info->io_threads;
    atomic_set(&slots[0]->pending_io, 4);
    atomic_set(&slots[1]->started, 1);
    atomic_set(&slots[1]->pending_io, 5);
    atomic_set(&slots[1]->pending_anon_io, 6);
    atomic_set(&slots[2]->pending_io, 9);  // not started: not listed
    atomic_set(&slots[5]->started, 2);
    atomic_set(&slots[5]->pending_anon_io, 7);
    atomic_set(&total_cow_pages, 12);

    struct rb_wl reading = {}, read = {};
    reading.n = 7, reading.writes = 2, reading.reads = 1;
    read.n = 9, read.reads = 3;
    rb_instert_wl(&cs->write_locks, &reading);
    rb_instert_wl(&cs->write_locked, &read);

    struct if_chunk *held_ic = alloc_if_chunk(5), *open_ic = alloc_if_chunk(6);
    ASSERT_TRUE(held_ic && open_ic);
    add_and_inc_if(cs, open_ic);
    up(&open_ic->real_lock);
    up(&open_ic->virt_lock);
    lock_holder *chunk_holder = new lock_holder(
        [cs, held_ic] {
          add_and_inc_if(cs, held_ic);
          up(&held_ic->virt_lock);
        },
        [cs, held_ic] {
          up(&held_ic->real_lock);
          put_and_dec_if(cs, held_ic);
        });
    lock_holder *work_holder = hold_sem(&session_work_lock);

    unsigned long t0 = jiffies;
    ASSERT_GE(lock_watchdog_start(), 0);
    if (c.asked) {
      EXPECT_EQ(cow_ioctl(nullptr, nullptr, ListLokcs, 0), 0);
    }
    unsigned long t1 = wait_for_lines("LOCKED(session_work_lock)", 1, c.min_ticks + 4 * HELD_SEM_TICKS);
    ASSERT_NE(t1, 0ul);
    EXPECT_GE(t1 - t0, c.min_ticks);
    EXPECT_LT(t1 - t0, c.min_ticks + 4 * HELD_SEM_TICKS);
    lock_watchdog_stop();  // returns once the probe has finished
    work_holder->release();
    chunk_holder->release();
    delete work_holder;
    delete chunk_holder;

    std::vector<std::string> expected = {started_line};
    if (c.asked) {
      expected.push_back(header_line);
      expected.push_back("xsn: ERROR: xsn_watchdog: total_cow_pages: 12");
    }
    expected.push_back("xsn_watchdog[18929]: LOCKED(session_work_lock) ");
    if (c.asked) {
      for (int slot : {0, 1, 5}) {
        expected.push_back("xsn: ERROR: xsn_watchdog: io_thread[" + std::to_string(slot) +
                           "]->pendign_io: " + std::to_string(atomic_read(&slots[slot]->pending_io)));
        expected.push_back("xsn: ERROR: xsn_watchdog: io_thread[" + std::to_string(slot) +
                           "]->pending_anon_io: " + std::to_string(atomic_read(&slots[slot]->pending_anon_io)));
      }
    }
    expected.push_back("xsn_watchdog[18929]: LOCKED(ic->real_lock) id(3), chunk(5)");
    expected.push_back("xsn: ERROR: found rbwl in locks on session 3 for chunk 7: writes(2) reads(1)");
    expected.push_back("xsn: ERROR: found rbwl in locked on session 3 for chunk 9: writes(0) reads(3)");
    expected.push_back(stopped_line);
    EXPECT_EQ(log_texts(), expected);

    EXPECT_EQ(get_users(cs), 0u);  // the probe's session references are gone
    EXPECT_EQ(get_and_inc_if(cs, 5), nullptr);
    put_and_dec_if(cs, open_ic);
    rb_erase(&reading.node, &cs->write_locks);
    rb_erase(&read.node, &cs->write_locked);
    unlist_session(cs);
  }
}

// With session_list_lock held elsewhere every probe ends in its report, which marks the end of
// each wait. Signals restart the wait, one per pass; without them it ends after 60,000 ticks.
TEST_F(watchdog_test, the_idle_wait_lasts_60000_ticks_and_a_signal_restarts_it) {
  lock_holder *list_holder = hold_sem(&session_list_lock);
  // Reports more than one wait plus one probe late are a wait that did not end.
  const unsigned long probe_min = LOCK_WAIT_IDLE_TICKS + HELD_SEM_TICKS;
  const unsigned long probe_max = 2 * LOCK_WAIT_IDLE_TICKS;
  ASSERT_GE(lock_watchdog_start(), 0);

  msleep(LOCK_WAIT_IDLE_TICKS / 2);
  unsigned long ts = jiffies;
  for (int i = 0; i < 3; i++) signal_lock_wait();
  unsigned long t1 = wait_for_lines(no_list_lock_line, 1, 2 * probe_max);
  ASSERT_NE(t1, 0ul);
  EXPECT_GE(t1 - ts, probe_min);
  EXPECT_LT(t1 - ts, probe_max);
  EXPECT_EQ(atomic_read(&lock_wait_count), 0);

  unsigned long t2 = wait_for_lines(no_list_lock_line, 2, 2 * probe_max);
  ASSERT_NE(t2, 0ul);
  EXPECT_GE(t2 - t1, probe_min);
  EXPECT_LT(t2 - t1, probe_max);

  lock_watchdog_stop();
  delete list_holder;
  EXPECT_EQ(log_texts(), (std::vector<std::string>{started_line, no_list_lock_line, no_list_lock_line, stopped_line}));
}

}  // namespace
