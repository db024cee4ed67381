// Spin locks on host locks, with the leaf and atomic-context bookkeeping of the holder.
#include "kernel/sched.h"

void spin_lock_init_named(spinlock_t *lock, const char *name) {
  lock->raw.state.store(0);
  lock->name = name;
  lock->owner.store(nullptr, std::memory_order_relaxed);
}

static void take(spinlock_t *lock, struct task_struct *t) {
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

void spin_lock(spinlock_t *lock) {
  struct task_struct *t = get_current();
  check_leaf(lock, t);
  take(lock, t);
  t->spin_held = lock;
}

int spin_trylock(spinlock_t *lock) {
  struct task_struct *t = get_current();
  check_leaf(lock, t);
  if (!lock->raw.try_lock()) return 0;
  lock->owner.store(t, std::memory_order_relaxed);
  t->spin_depth++;
  t->spin_held = lock;
  return 1;
}

void spin_unlock(spinlock_t *lock) {
  struct task_struct *t = get_current();
  release(lock, t);
  t->spin_held = nullptr;
}

unsigned long spin_lock_irqsave_(spinlock_t *lock) {
  spin_lock(lock);
  return 0;
}

void spin_unlock_irqrestore(spinlock_t *lock, unsigned long flags) { spin_unlock(lock); }

int spin_is_locked(spinlock_t *lock) { return lock->raw.state.load() != 0; }

unsigned long __spin_lock_nested(spinlock_t *lock) {
  take(lock, get_current());
  return 0;
}

void __spin_unlock_nested(spinlock_t *lock, unsigned long flags) { release(lock, get_current()); }
