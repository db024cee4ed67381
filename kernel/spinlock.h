// Spin locks. They are leaves: a task holds at most one, and nothing that sleeps may run while
// it does; both rules are checked and reported as kernel bugs. Taking one "disables interrupts"
// for the holder, which is what makes might_sleep fire under it. Safe in interrupt context.
#pragma once

#include <atomic>

#include "kernel/host.h"

struct task_struct;

typedef struct spinlock {
  host_lock raw;
  const char *name;
  std::atomic<struct task_struct *> owner;
} spinlock_t;

#define SPIN_LOCK_UNLOCKED(n) {{}, n, {nullptr}}
#define DEFINE_SPINLOCK(x) spinlock_t x = SPIN_LOCK_UNLOCKED(#x)
#define spin_lock_init(l) spin_lock_init_named((l), #l)
void spin_lock_init_named(spinlock_t *lock, const char *name);

void spin_lock(spinlock_t *lock);
void spin_unlock(spinlock_t *lock);
int spin_trylock(spinlock_t *lock);  // 1 when taken
unsigned long spin_lock_irqsave_(spinlock_t *lock);
void spin_unlock_irqrestore(spinlock_t *lock, unsigned long flags);
#define spin_lock_irqsave(lock, flags) ((flags) = spin_lock_irqsave_(lock))
#define spin_lock_irq(lock) spin_lock(lock)
#define spin_unlock_irq(lock) spin_unlock(lock)
int spin_is_locked(spinlock_t *lock);

// For the stand-in's own services (wait queues, completions), which the kernel lets a caller
// use while it holds a spin lock: no leaf check, but the holder is still in atomic context.
unsigned long __spin_lock_nested(spinlock_t *lock);
void __spin_unlock_nested(spinlock_t *lock, unsigned long flags);
