// Spin locks. They are leaves: a task holds at most one, and nothing that sleeps may run while
// it does; both rules are checked and reported as kernel bugs. Taking one puts the holder in
// atomic context, which is what makes might_sleep fire under it. Safe in interrupt context.
//
// The interrupt state is the task's own (local_irq_save/restore, irqs_disabled in sched.h): the
// _irqsave and _irq forms disable interrupts around the hold, the plain forms leave them as they
// are. A lock's class is the text it was initialised with; a class that is ever taken in
// interrupt context and ever held with interrupts enabled could deadlock a CPU that takes the
// interrupt while holding it, and is reported as an inconsistent lock state naming both places.
#pragma once

#include <atomic>

#include "kernel/host.h"

struct task_struct;
struct lock_class_irq;

typedef struct spinlock {
  host_lock raw;
  const char *name;
  std::atomic<struct task_struct *> owner;
  std::atomic<struct lock_class_irq *> cls;  // found by name at the first take
} spinlock_t;

#define SPIN_LOCK_UNLOCKED(n) {{}, n, {nullptr}, {nullptr}}
#define DEFINE_SPINLOCK(x) spinlock_t x = SPIN_LOCK_UNLOCKED(#x)
#define spin_lock_init(l) spin_lock_init_named((l), #l)
void spin_lock_init_named(spinlock_t *lock, const char *name);

void _spin_lock(spinlock_t *lock, const char *file, int line);
int _spin_trylock(spinlock_t *lock, const char *file, int line);  // 1 when taken
unsigned long _spin_lock_irqsave(spinlock_t *lock, const char *file, int line);
void _spin_lock_irq(spinlock_t *lock, const char *file, int line);
void spin_unlock(spinlock_t *lock);
void spin_unlock_irqrestore(spinlock_t *lock, unsigned long flags);
void spin_unlock_irq(spinlock_t *lock);
#define spin_lock(lock) _spin_lock((lock), __FILE__, __LINE__)
#define spin_trylock(lock) _spin_trylock((lock), __FILE__, __LINE__)
#define spin_lock_irqsave(lock, flags) ((flags) = _spin_lock_irqsave((lock), __FILE__, __LINE__))
#define spin_lock_irq(lock) _spin_lock_irq((lock), __FILE__, __LINE__)
int spin_is_locked(spinlock_t *lock);

// For the stand-in's own services (wait queues, completions), which the kernel lets a caller
// use while it holds a spin lock: no leaf check, but the holder is still in atomic context, with
// interrupts disabled as the kernel's own takes do.
unsigned long __spin_lock_nested(spinlock_t *lock);
void __spin_unlock_nested(spinlock_t *lock, unsigned long flags);
