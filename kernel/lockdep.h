// Lock-order checking for semaphores. A lock's class is the name it was initialised with
// (the text at its initialisation site), so all the records' locks of one kind share a class.
// Every take while the task holds other semaphores records "held A while taking B"; a take
// that contradicts an order seen before is reported as a kernel bug the first time it
// happens, before it can deadlock. Takes of the same class (two records' locks) add no order.
// A semaphore may be released by a task other than its taker: the release clears the taker's
// entry then.
//
// Spin locks are leaves and need no order; their classes (again the initialisation text) record
// the interrupt state instead: a class taken in interrupt context somewhere and held with
// interrupts enabled elsewhere is reported as an inconsistent lock state naming both places.
//
// The semaphore calls keep the common cases (nothing held, releasing the newest lock taken)
// inline; these are the rest.
#pragma once

struct semaphore;
struct task_struct;
struct spinlock;

#define LOCKDEP_MAX_HELD 16

struct held_lock {
  struct semaphore *sem;
};

void lockdep_check_order(struct task_struct *t, struct semaphore *sem);  // t holds something
void lockdep_apply_mailbox(struct task_struct *t);
void lockdep_release_slow(struct task_struct *t, struct semaphore *sem);  // not t's newest
[[noreturn]] void lockdep_too_many(struct task_struct *t);
void lockdep_task_exit(struct task_struct *t);  // forgets what the ending task still holds
void lockdep_reset();                           // at boot: no order or interrupt state known
// A take of lock at file:line, in interrupt context or not, with interrupts disabled or not.
void lockdep_irq_state(struct spinlock *lock, bool in_irq, bool irqs_off, const char *file, int line);
