// The interrupt state of a task: local_irq_save/restore, the _irqsave and _irq spin lock forms against the plain ones, irqs_disabled, sleeping with interrupts off, and spin lock classes taken in interrupt context and held with interrupts enabled.
#include <gtest/gtest.h>

#include <atomic>

#include "kernel/sched.h"
#include "kernel/semaphore.h"
#include "kernel/wait.h"
#include "tests/support/kernel_fixture.h"

namespace {

using irq_test = kernel_test;
using irq_death = kernel_test;

TEST_F(irq_test, each_form_leaves_the_interrupt_state_it_promises) {
  DEFINE_SPINLOCK(lock);
  unsigned long outer, inner;
  EXPECT_FALSE(irqs_disabled());
  local_irq_save(outer);
  EXPECT_TRUE(irqs_disabled());
  spin_lock_irqsave(&lock, inner);  // nested: the restore keeps them off
  spin_unlock_irqrestore(&lock, inner);
  EXPECT_TRUE(irqs_disabled());
  local_irq_restore(outer);
  EXPECT_FALSE(irqs_disabled());

  spin_lock(&lock);
  EXPECT_FALSE(irqs_disabled()) << "the plain form leaves interrupts on";
  spin_unlock(&lock);
  spin_lock_irq(&lock);
  EXPECT_TRUE(irqs_disabled());
  spin_unlock_irq(&lock);
  EXPECT_FALSE(irqs_disabled());
  local_irq_disable();
  EXPECT_EQ(spin_trylock(&lock), 1);
  spin_unlock_irq(&lock);
  EXPECT_FALSE(irqs_disabled());

  irq_enter();
  EXPECT_TRUE(irqs_disabled()) << "a handler runs with interrupts off";
  irq_exit();
}

// A lock shared with a completion thread is consistent when every process-context holder
// disables interrupts, and a lock never taken in interrupt context may be held either way.
TEST_F(irq_test, a_lock_shared_with_interrupts_is_fine_when_every_other_holder_disables_them) {
  static DEFINE_SPINLOCK(shared);
  static DEFINE_SPINLOCK(process_only);
  struct process *p = process_create("completer");
  std::atomic<bool> stop{false};
  struct task_struct *irq = process_thread(p, [&] {
    while (!stop) {
      irq_enter();
      spin_lock(&shared);
      spin_unlock(&shared);
      irq_exit();
      yield();
    }
    return 0;
  });
  for (int i = 0; i < 1000; i++) {
    unsigned long flags;
    spin_lock_irqsave(&shared, flags);
    spin_unlock_irqrestore(&shared, flags);
    spin_lock(&process_only);
    spin_unlock(&process_only);
    local_irq_disable();
    spin_lock(&process_only);
    spin_unlock(&process_only);
    local_irq_enable();
  }
  stop = true;
  EXPECT_EQ(task_join(irq), 0);
  process_put(p);
}

void completion_then_plain_take() {
  static DEFINE_SPINLOCK(list_lock);
  irq_enter();
  spin_lock(&list_lock);
  spin_unlock(&list_lock);
  irq_exit();
  if (spin_trylock(&list_lock)) spin_unlock(&list_lock);
}

void plain_take_then_completion() {
  static DEFINE_SPINLOCK(list_lock);
  spin_lock(&list_lock);
  spin_unlock(&list_lock);
  irq_enter();
  spin_lock(&list_lock);
}

TEST_F(irq_death, a_class_taken_in_interrupt_context_and_held_with_interrupts_on_is_reported) {
  EXPECT_DEATH(completion_then_plain_take(),
               "BUG: inconsistent lock state: spin lock list_lock taken in interrupt context at "
               ".*irq_test.cpp:[0-9]+ and held with interrupts enabled at .*irq_test.cpp:[0-9]+");
  EXPECT_DEATH(plain_take_then_completion(), "BUG: inconsistent lock state: spin lock list_lock");
}

void sleep_with_interrupts_off() {
  local_irq_disable();
  msleep(1);
}

void down_after_irq_lock() {
  DEFINE_SPINLOCK(lock);
  DECLARE_MUTEX(sem);
  spin_lock_irq(&lock);
  spin_unlock(&lock);  // the lock is given back, interrupts stay off
  down(&sem);
}

TEST_F(irq_death, sleeping_with_interrupts_disabled_is_reported) {
  EXPECT_DEATH(sleep_with_interrupts_off(),
               "BUG: sleeping function called from invalid context(.|\n)*irqs_disabled\\(\\): 1");
  EXPECT_DEATH(down_after_irq_lock(), "BUG: sleeping function called from invalid context");
}

}  // namespace
