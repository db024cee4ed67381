// The lock watchdog: the kernel thread "xsn_watchdog", which probes the module's semaphores and
// spin locks without ever blocking on them and logs each one it finds held, with the I/O
// counters of every session's IO threads. It probes when the agent asks for a listing
// (ListLokcs) and, quietly, after 60,000 ticks in which no taker of a module semaphore gave the
// watchdog signal (signal_lock_wait in cow.h). Its state is module-wide, in cow.h: lock_wait,
// lock_wait_count, lock_print_count, lock_wait_done, lock_wait_pid, global_shutdown.
#pragma once

#include "kernel/semaphore.h"
#include "kernel/spinlock.h"

// A wait this long without a watchdog signal ends in a quiet probe.
#define LOCK_WAIT_IDLE_TICKS 60000
// A semaphore counts as held after this many failed tries, each followed by a sleep.
#define LOCK_DEBUG_SEM_TRIES 600
#define LOCK_DEBUG_SEM_SLEEP_MS 10
#define LOCK_WATCHDOG_NICE (-20)

// The thread's body; data is ignored. Returns 0 once global_shutdown made it stop.
int lock_debug_thread(void *data);

// Up to 600 down_trylock attempts with a 10 ms sleep after each failed one. 0: the caller
// holds sem and gives it back with up; 1: it stayed held. May sleep; the caller holds no spin
// lock.
int lock_debug_sem_lock(struct semaphore *sem);
// One spin_trylock with local interrupts disabled. 0: the caller holds lock (interrupts off)
// and releases it at once with spin_unlock_irq; 1: it is held elsewhere (interrupts back on).
// Never sleeps; process context with interrupts on, no spin lock held.
int lock_debug_lock(spinlock_t *lock);

// Asks for one listing and wakes the watchdog; always 0. Any process context.
int ioctl_list_locks(void);
// ListLokcs: nothing is read from arg; always 0.
int handle_ioctlListLokcs(unsigned long arg);

// For load, with nothing else of the module running yet: clears the watchdog's state, lowers
// global_shutdown, starts the thread and waits until it runs. lock_wait_pid is its pid, or
// negative (logged) when it could not be started; the module then goes on without it.
// Returns lock_wait_pid. Process context; sleeps.
int lock_watchdog_start(void);
// For exit: raises global_shutdown and, when there is a watchdog, waits until it has stopped
// (a probe in progress is finished first). Process context; sleeps, up to one probe.
void lock_watchdog_stop(void);
