// Counting semaphores and reader/writer semaphores; all takes may sleep.
// A semaphore is not owned: the task that releases it need not be the one that took it
// (the driver creates records with their semaphores held and opens them from elsewhere).
// A take that finds no token spins briefly while the task that took the last one is running,
// as a holder about to give it back hands it over faster than a sleep and a wake-up can;
// then it sleeps. Of the spinners, one at a time (the head) watches the count and the others
// wait for its place, so that a hand-over moves the count's line between the giver and one
// taker rather than among all of them. A spinner that has waited long is handed the next
// token directly, so that tasks retaking a busy lock at once cannot keep it from one that
// waits. An up wakes a sleeper only when no woken one is still on its way to retry: that one's
// retry sees the token, and waking each sleeper in turn would cost every up a wake-up that
// mostly finds the token taken again. The order checks and might_sleep apply to every take
// alike.
#pragma once

#include <atomic>

#include "kernel/wait.h"

// Groups a cache line apart, whatever the record's alignment: the count with the taker, which
// every take writes together and every spinner looks at, so that a hand-over moves one line and
// not two; the spinners' count and head, written as they come and go; the sleepers' side.
struct semaphore {
  std::atomic<int> count;
  const char *name;  // its lock class
  std::atomic<struct task_struct *> taker;  // the last task that took it, while it holds it
  char count_line_[64 - sizeof(std::atomic<int>) - sizeof(const char *) - sizeof(void *)];
  std::atomic<int> spinning;  // takes spinning for it now
  std::atomic<struct task_struct *> head;  // the spinner that watches the count, or null
  char spinning_line_[64 - sizeof(std::atomic<int>) - sizeof(void *)];
  std::atomic<int> waiters;
  std::atomic<int> woken;                    // a woken sleeper has yet to retry
  std::atomic<struct task_struct *> wanted;  // a spinner that waited long: the next up is its
  wait_queue_head_t wait;
};

#define __SEMAPHORE_INITIALIZER(name, n) \
  {{n}, #name, {nullptr}, {}, {0}, {nullptr}, {}, {0}, {0}, {nullptr}, __WAIT_QUEUE_HEAD_INITIALIZER((name).wait)}
#define DECLARE_MUTEX(name) struct semaphore name = __SEMAPHORE_INITIALIZER(name, 1)
#define sema_init(sem, val) sema_init_named((sem), (val), #sem)
void sema_init_named(struct semaphore *sem, int val, const char *name);
#define init_MUTEX(sem) sema_init((sem), 1)
#define init_MUTEX_LOCKED(sem) sema_init((sem), 0)

void down(struct semaphore *sem);
int down_interruptible(struct semaphore *sem);  // 0, or -EINTR when a signal ended the wait
int down_trylock(struct semaphore *sem);        // 0 when taken, 1 otherwise
void up(struct semaphore *sem);

// Stand-in bookkeeping: returns once every spin that began before the call has ended. A task's
// record is freed only after it (the task's end cleared it as taker first), so a taker a
// spinner read can still be looked at. Short: spins are bounded.
void sem_spin_barrier_();

struct rw_semaphore {
  host_lock lock;
  int readers;       // active readers, or -1 for a writer
  int waiting_writers;
  int sleepers;      // takes that found it busy and sleep (or are about to) on wait
  wait_queue_head_t wait;
  const char *name;
};

#define __RWSEM_INITIALIZER(name) {{}, 0, 0, 0, __WAIT_QUEUE_HEAD_INITIALIZER((name).wait), #name}
#define DECLARE_RWSEM(name) struct rw_semaphore name = __RWSEM_INITIALIZER(name)
#define init_rwsem(sem) init_rwsem_named((sem), #sem)
void init_rwsem_named(struct rw_semaphore *sem, const char *name);
void down_read(struct rw_semaphore *sem);
void up_read(struct rw_semaphore *sem);
void down_write(struct rw_semaphore *sem);
void up_write(struct rw_semaphore *sem);
int down_read_trylock(struct rw_semaphore *sem);   // 1 when taken
int down_write_trylock(struct rw_semaphore *sem);  // 1 when taken
