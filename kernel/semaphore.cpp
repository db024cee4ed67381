// Semaphores: an atomic count for the uncontended path, the wait queue for sleepers.
// up() adds to the count before it looks for waiters and a sleeper queues itself before it
// retries the count, so a sleeper either sees the token or is seen and woken. The woken mark
// works the same way: a sleeper clears it before each retry and an up sets it after adding to
// the count, so an up that finds it set leaves its token to a retry still to come.
#include "kernel/semaphore.h"

// A spin lasts at most this long: about what a short hold takes, below a sleep and a wake-up.
#define SEM_SPIN_NS 20000
// Spinners per semaphore, a bound on the processors one lock may keep busy; the others sleep
// at once. Every sleeper costs a wake-up at the next up, so the bound is generous.
#define SEM_MAX_SPINNERS 16
// A spinner that waited this long asks the next up to hand its token over to it alone.
#define SEM_STARVE_NS 5000

// Spins in progress by era: a spin counts in the slot of the era it began in; the barrier
// opens a new era and waits for the old one's slot to empty. Barriers take turns.
static std::atomic<unsigned> spin_era{0};
static std::atomic<int> spins_in_era[2];
static host_lock spin_barrier_lock;

void sem_spin_barrier_() {
  spin_barrier_lock.lock();
  unsigned old = spin_era.fetch_add(1) & 1;
  while (spins_in_era[old].load()) host_cpu_relax();
  spin_barrier_lock.unlock();
}

void sema_init_named(struct semaphore *sem, int val, const char *name) {
  sem->count.store(val);
  sem->waiters.store(0);
  init_waitqueue_head_named(&sem->wait, name);
  sem->name = name;
  sem->taker.store(nullptr);
  sem->spinning.store(0);
  sem->head.store(nullptr);
  sem->woken.store(0);
  sem->wanted.store(nullptr);
}

// The common cases of the lock-order bookkeeping, inline; lockdep.cpp has the rest.
static inline void note_taken(struct task_struct *t, struct semaphore *sem, bool check) {
  if (unlikely(t->released_n.load(std::memory_order_acquire))) lockdep_apply_mailbox(t);
  int n = t->held_n.load(std::memory_order_relaxed);
  if (unlikely(n)) {
    if (check) lockdep_check_order(t, sem);
    if (unlikely(n == LOCKDEP_MAX_HELD)) lockdep_too_many(t);
  }
  t->held[n].sem = sem;
  t->held_n.store(n + 1, std::memory_order_relaxed);
  // Released: a spinner that reads the taker goes on to read its state.
  sem->taker.store(t, std::memory_order_release);
}

static inline void note_released(struct task_struct *t, struct semaphore *sem) {
  if (unlikely(t->released_n.load(std::memory_order_acquire))) lockdep_apply_mailbox(t);
  int n = t->held_n.load(std::memory_order_relaxed);
  if (likely(n && t->held[n - 1].sem == sem && sem->taker.load(std::memory_order_relaxed) == t)) {
    t->held_n.store(n - 1, std::memory_order_relaxed);
    sem->taker.store(nullptr, std::memory_order_relaxed);
    return;
  }
  lockdep_release_slow(t, sem);
}

static bool try_take(struct semaphore *sem) {
  int c = sem->count.load();
  while (c > 0)
    if (sem->count.compare_exchange_weak(c, c - 1, std::memory_order_acquire)) return true;
  return false;
}

static void wake_one(struct semaphore *sem, bool locked);

// A token back to the count, and a sleeper woken for it.
static void give_token(struct semaphore *sem) {
  sem->count.fetch_add(1);
  if (sem->waiters.load() > 0) wake_one(sem, false);
}

// Waits for a token without sleeping while the task that holds one runs: true when taken.
// A semaphore held by no noted task (made locked, or a taker between its take and its note)
// gets a short look only: a few looks in a row that find no taker. A busy lock passes through
// that state at every hand-over, so looks that find one start the count again. A taker that
// sleeps or is gone ends the spin at once. A woken sleeper (they are few, see wake_one) spins
// whatever the bound, or new takes would keep it asleep for ever. A spinner that has waited
// SEM_STARVE_NS asks for the next token (one asks at a time): an up then hands it over in the
// task's sem_gift instead of the count, where the task that gave it back, its cache line still
// at hand, would mostly win it again. Only the head tries the count: each try of a spinner
// takes the line from the giver, who then waits for it back to finish its up, so a crowd at
// the count makes every hand-over slower the more of them there are. The head's place is
// free again as soon as it has its token, while the new holder works.
static bool spin_take(struct semaphore *sem, bool woken) {
  if (sem->spinning.fetch_add(1, std::memory_order_relaxed) >= SEM_MAX_SPINNERS && !woken) {
    sem->spinning.fetch_sub(1, std::memory_order_relaxed);
    return false;
  }
  struct task_struct *t = get_current();
  unsigned era = spin_era.load() & 1;
  spins_in_era[era].fetch_add(1);
  bool got = false, registered = false, head = false;
  int ownerless = 0;
  int64_t begun = host_now_ns();
  for (int i = 1;; i++) {
    if (registered && t->sem_gift.load(std::memory_order_acquire) == sem) {
      t->sem_gift.store(nullptr, std::memory_order_relaxed);
      registered = false;
      got = true;
      break;
    }
    if (!head && !sem->head.load(std::memory_order_relaxed)) {
      struct task_struct *none = nullptr;
      head = sem->head.compare_exchange_strong(none, t);
    }
    if (head && sem->count.load(std::memory_order_relaxed) > 0 && try_take(sem)) {
      got = true;
      break;
    }
    if (!(i & 7)) {
      struct task_struct *owner = sem->taker.load();
      if (owner ? owner->state.load(std::memory_order_relaxed) != TASK_RUNNING : ++ownerless > 8) break;
      if (owner) ownerless = 0;
    }
    if (!(i & 63)) {
      int64_t now = host_now_ns();
      if (now > begun + SEM_SPIN_NS) break;
      if (!registered && now > begun + SEM_STARVE_NS) {
        struct task_struct *none = nullptr;
        registered = sem->wanted.compare_exchange_strong(none, t);
      }
    }
    host_cpu_relax();
  }
  if (head) sem->head.store(nullptr);
  // Still registered: either we withdraw before an up sees us, or its token is on its way to us.
  if (registered) {
    struct task_struct *me = t;
    if (!sem->wanted.compare_exchange_strong(me, nullptr)) {
      while (t->sem_gift.load(std::memory_order_acquire) != sem) host_cpu_relax();
      t->sem_gift.store(nullptr, std::memory_order_relaxed);
      if (got)
        give_token(sem);  // took one from the count meanwhile: one is enough
      got = true;
    }
  }
  spins_in_era[era].fetch_sub(1);
  sem->spinning.fetch_sub(1, std::memory_order_relaxed);
  return got;
}

// Wakes one sleeper unless a woken one is still to retry. Caller holds sem->wait.lock when
// locked.
static void wake_one(struct semaphore *sem, bool locked) {
  if (sem->woken.load() || sem->woken.exchange(1)) return;
  if (locked)
    __wake_up_locked(&sem->wait, TASK_UNINTERRUPTIBLE | TASK_INTERRUPTIBLE);
  else
    __wake_up(&sem->wait, TASK_UNINTERRUPTIBLE | TASK_INTERRUPTIBLE, 1, nullptr);
}

// Sleeps until a token is taken (0) or, when interruptible, a signal arrives (-EINTR). A woken
// sleeper first spins as a new take would, its mark still set, so that the ups meanwhile wake no
// one else for the token it is about to take; it clears the mark before it retries and sleeps.
static int down_slow(struct semaphore *sem, int state) {
  struct task_struct *t = get_current();
  DECLARE_WAITQUEUE(wait, t);
  wait.flags = WQ_FLAG_EXCLUSIVE;
  int ret = 0;
  sem->waiters.fetch_add(1);
  unsigned long flags = __spin_lock_nested(&sem->wait.lock);
  __add_wait_queue_tail(&sem->wait, &wait);
  for (;;) {
    set_current_state(state);
    sem->woken.store(0);
    if (try_take(sem)) break;
    if (state == TASK_INTERRUPTIBLE && signal_pending(t)) {
      ret = -EINTR;
      break;
    }
    __spin_unlock_nested(&sem->wait.lock, flags);
    schedule();
    bool got = spin_take(sem, true);
    flags = __spin_lock_nested(&sem->wait.lock);
    if (got) break;
  }
  __remove_wait_queue(&sem->wait, &wait);
  set_current_state(TASK_RUNNING);
  // An up may have left its token to us while we took another or left with a signal, and
  // marked us: with a token left over, the next sleeper is woken in our place.
  sem->woken.store(0);
  if (sem->count.load() > 0 && !list_empty(&sem->wait.task_list)) wake_one(sem, true);
  __spin_unlock_nested(&sem->wait.lock, flags);
  sem->waiters.fetch_sub(1);
  return ret;
}

// The order is checked before a take that may block, so a deadlock is reported rather than
// suffered; a take that did not block is checked as it is noted.
static int take(struct semaphore *sem, int state) {
  struct task_struct *t = get_current();
  might_sleep();
  stress_point();
  if (likely(try_take(sem))) {
    note_taken(t, sem, true);
    return 0;
  }
  if (t->held_n.load(std::memory_order_relaxed)) lockdep_check_order(t, sem);
  if (!spin_take(sem, false) && down_slow(sem, state)) return -EINTR;
  note_taken(t, sem, false);
  return 0;
}

void down(struct semaphore *sem) { take(sem, TASK_UNINTERRUPTIBLE); }

int down_interruptible(struct semaphore *sem) { return take(sem, TASK_INTERRUPTIBLE); }

int down_trylock(struct semaphore *sem) {
  if (!try_take(sem)) return 1;
  note_taken(get_current(), sem, false);
  return 0;
}

void up(struct semaphore *sem) {
  stress_point();
  note_released(get_current(), sem);
  struct task_struct *w = sem->wanted.load();
  if (unlikely(w) && sem->wanted.compare_exchange_strong(w, nullptr)) {
    w->sem_gift.store(sem, std::memory_order_release);
    return;
  }
  give_token(sem);
}

// ---- reader/writer semaphores: readers share, a writer excludes all; waiting writers block
// new readers so that a stream of readers cannot starve a writer. A take that fails queues
// itself on wait, then counts itself a sleeper in the same hold of lock as its failed check; a
// release wakes only when it counts one, so the common release (nobody waits, as for every
// origin write's read hold) takes no wait-queue lock.

void init_rwsem_named(struct rw_semaphore *sem, const char *name) {
  sem->lock.state.store(0);
  sem->readers = 0;
  sem->waiting_writers = 0;
  sem->sleepers = 0;
  init_waitqueue_head_named(&sem->wait, name);
  sem->name = name;
}

static bool rw_try(struct rw_semaphore *sem, bool write) {
  sem->lock.lock();
  bool ok = write ? sem->readers == 0 : sem->readers >= 0 && sem->waiting_writers == 0;
  if (ok) sem->readers = write ? -1 : sem->readers + 1;
  sem->lock.unlock();
  return ok;
}

static void rw_down(struct rw_semaphore *sem, bool write) {
  might_sleep();
  if (rw_try(sem, write)) return;
  if (write) {
    sem->lock.lock();
    sem->waiting_writers++;
    sem->lock.unlock();
  }
  DEFINE_WAIT(wait);
  bool counted = false;
  for (;;) {
    prepare_to_wait(&sem->wait, &wait, TASK_UNINTERRUPTIBLE);
    sem->lock.lock();
    bool ok = write ? sem->readers == 0 : sem->readers >= 0 && sem->waiting_writers == 0;
    if (ok) {
      if (write) sem->waiting_writers--;
      sem->readers = write ? -1 : sem->readers + 1;
      if (counted) sem->sleepers--;
    } else if (!counted) {
      sem->sleepers++;
      counted = true;
    }
    sem->lock.unlock();
    if (ok) break;
    schedule();
  }
  finish_wait(&sem->wait, &wait);
}

static void rw_up(struct rw_semaphore *sem, bool write) {
  sem->lock.lock();
  BUG_ON(write ? sem->readers != -1 : sem->readers <= 0);
  sem->readers = write ? 0 : sem->readers - 1;
  bool wake = sem->readers == 0 && sem->sleepers;
  sem->lock.unlock();
  if (wake) wake_up_all(&sem->wait);
}

void down_read(struct rw_semaphore *sem) { rw_down(sem, false); }
void up_read(struct rw_semaphore *sem) { rw_up(sem, false); }
void down_write(struct rw_semaphore *sem) { rw_down(sem, true); }
void up_write(struct rw_semaphore *sem) { rw_up(sem, true); }
int down_read_trylock(struct rw_semaphore *sem) { return rw_try(sem, false); }
int down_write_trylock(struct rw_semaphore *sem) { return rw_try(sem, true); }
