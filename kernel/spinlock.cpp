// Spin locks on host locks, with the leaf, atomic-context and interrupt-state bookkeeping of the
// holder.
#include "kernel/sched.h"

// Each take and release keeps two records in step: the lock's owner, and the task's spin_depth,
// spin_held and irqs_off. The checked takes go through checked_take, which tests the rules before
// touching the raw lock; the nested pair goes straight to take and release. Callers that save
// flags must hand them back to the matching unlock.
void spin_lock_init_named(spinlock_t *lock, const char *name) {
  lock->raw.state.store(0);
  lock->name = name;
  lock->owner.store(nullptr, std::memory_order_relaxed);
  lock->cls.store(nullptr, std::memory_order_relaxed);
}

static void take(spinlock_t *lock, struct task_struct *t) {
  // Only t stores t here, so an unlocked, relaxed read can match only if t is the holder;
  // raw.lock() would then wait for itself.
  if (unlikely(lock->owner.load(std::memory_order_relaxed) == t))
    kernel_bug(__FILE__, __LINE__, "spin lock %s taken recursively (deadlock)", lock->name);
  stress_point();
  lock->raw.lock();
  lock->owner.store(t, std::memory_order_relaxed);
  t->spin_depth++;
}

static void release(spinlock_t *lock, struct task_struct *t) {
  if (unlikely(lock->owner.load(std::memory_order_relaxed) != t))
    kernel_bug(__FILE__, __LINE__, "spin lock %s released by a task that does not hold it", lock->name);
  // Cleared while the raw lock is still held; after the unlock this could erase the next holder's
  // entry.
  lock->owner.store(nullptr, std::memory_order_relaxed);
  t->spin_depth--;
  lock->raw.unlock();
  stress_point();
}

static void check_leaf(spinlock_t *lock, struct task_struct *t) {
  if (unlikely(t->spin_depth > 0))
    kernel_bug(__FILE__, __LINE__, "spin lock %s taken while holding spin lock %s", lock->name,
               t->spin_held ? t->spin_held->name : "(kernel-internal)");
}

// Checked takes: the leaf rule, the interrupt state of the class, then the lock.
static int checked_take(spinlock_t *lock, struct task_struct *t, const char *file, int line, bool try_only) {
  check_leaf(lock, t);
  lockdep_irq_state(lock, t->irq_depth > 0, t->irqs_off || t->irq_depth > 0, file, line);
  if (try_only) {
    // A failed try leaves owner, spin_depth and spin_held untouched, but the checks above have
    // already run.
    if (!lock->raw.try_lock()) return 0;
    lock->owner.store(t, std::memory_order_relaxed);
    t->spin_depth++;
  } else {
    take(lock, t);
  }
  t->spin_held = lock;
  return 1;
}

void _spin_lock(spinlock_t *lock, const char *file, int line) { checked_take(lock, get_current(), file, line, false); }

int _spin_trylock(spinlock_t *lock, const char *file, int line) {
  return checked_take(lock, get_current(), file, line, true);
}

unsigned long _spin_lock_irqsave(spinlock_t *lock, const char *file, int line) {
  struct task_struct *t = get_current();
  unsigned long flags = t->irqs_off;

  // Set before the take, so lockdep_irq_state sees interrupts disabled.
  t->irqs_off = 1;
  checked_take(lock, t, file, line, false);
  return flags;
}

void _spin_lock_irq(spinlock_t *lock, const char *file, int line) {
  struct task_struct *t = get_current();

  t->irqs_off = 1;
  checked_take(lock, t, file, line, false);
}

void spin_unlock(spinlock_t *lock) {
  struct task_struct *t = get_current();
  release(lock, t);
  t->spin_held = nullptr;
}

void spin_unlock_irqrestore(spinlock_t *lock, unsigned long flags) {
  spin_unlock(lock);
  get_current()->irqs_off = flags;
}

void spin_unlock_irq(spinlock_t *lock) {
  spin_unlock(lock);
  // Enables interrupts whatever their state was before the take.
  get_current()->irqs_off = 0;
}

int spin_is_locked(spinlock_t *lock) { return lock->raw.state.load() != 0; }

// Leaves spin_held alone: under an outer lock spin_depth goes 1, 2, 1 and the outer lock stays on
// record.
unsigned long __spin_lock_nested(spinlock_t *lock) {
  struct task_struct *t = get_current();
  unsigned long flags = t->irqs_off;

  t->irqs_off = 1;
  take(lock, t);
  return flags;
}

void __spin_unlock_nested(spinlock_t *lock, unsigned long flags) {
  struct task_struct *t = get_current();

  release(lock, t);
  t->irqs_off = flags;
}
