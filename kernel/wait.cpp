// Wait queues and completions. The queue lock is taken with the nested form: the kernel lets a
// holder of a spin lock wake a queue, and wake-ups run in interrupt context too.
#include "kernel/wait.h"

#include <climits>

// Queues sleeping tasks and wakes them, with every change to a queue's list made under that
// queue's lock. A waiter queues itself and sets its task state, then tests its condition and
// sleeps; __wake_up walks the list and calls the wake function of each entry, which decides
// whether the entry stays queued. Completions build on the same walk: they keep a count under the
// lock of their own queue, which complete raises and a successful wait lowers.
void init_waitqueue_head_named(wait_queue_head_t *q, const char *name) {
  spin_lock_init_named(&q->lock, name);
  INIT_LIST_HEAD(&q->task_list);
}

int default_wake_function(wait_queue_t *wait, unsigned mode, int sync, void *key) {
  return wake_up_state(wait->task, mode);
}

// Unlinks the entry only when the task was really woken, so a waiter whose state is not in mode
// stays queued. list_del_init leaves the entry empty, which is what prepare and finish_wait test
// for.
int autoremove_wake_function(wait_queue_t *wait, unsigned mode, int sync, void *key) {
  int woke = default_wake_function(wait, mode, sync, key);
  if (woke) list_del_init(&wait->task_list);
  return woke;
}

void __add_wait_queue_tail(wait_queue_head_t *q, wait_queue_t *wait) { list_add_tail(&wait->task_list, &q->task_list); }
void __remove_wait_queue(wait_queue_head_t *q, wait_queue_t *wait) { list_del(&wait->task_list); }

void add_wait_queue(wait_queue_head_t *q, wait_queue_t *wait) {
  wait->flags &= ~WQ_FLAG_EXCLUSIVE;
  unsigned long flags = __spin_lock_nested(&q->lock);
  // Goes in at the head, in front of the exclusive waiters at the tail, so that a walk that stops
  // at an exclusive waiter has already passed this one.
  list_add(&wait->task_list, &q->task_list);
  __spin_unlock_nested(&q->lock, flags);
}

void add_wait_queue_exclusive(wait_queue_head_t *q, wait_queue_t *wait) {
  wait->flags |= WQ_FLAG_EXCLUSIVE;
  unsigned long flags = __spin_lock_nested(&q->lock);
  __add_wait_queue_tail(q, wait);
  __spin_unlock_nested(&q->lock, flags);
}

void remove_wait_queue(wait_queue_head_t *q, wait_queue_t *wait) {
  unsigned long flags = __spin_lock_nested(&q->lock);
  __remove_wait_queue(q, wait);
  __spin_unlock_nested(&q->lock, flags);
}

// The state is set under the queue lock, after queueing: a waker that finds the entry also
// finds the state to change.
static void prepare(wait_queue_head_t *q, wait_queue_t *wait, int state, bool exclusive) {
  stress_point();
  unsigned long flags = __spin_lock_nested(&q->lock);
  // In a wait loop the entry may still be queued from the last round; queueing it twice would
  // corrupt the list. After autoremove_wake_function has unlinked it, it is queued again here.
  if (list_empty(&wait->task_list)) {
    if (exclusive) {
      wait->flags |= WQ_FLAG_EXCLUSIVE;
      __add_wait_queue_tail(q, wait);
    } else {
      wait->flags &= ~WQ_FLAG_EXCLUSIVE;
      list_add(&wait->task_list, &q->task_list);
    }
  }
  set_current_state(state);
  __spin_unlock_nested(&q->lock, flags);
}

void prepare_to_wait(wait_queue_head_t *q, wait_queue_t *wait, int state) { prepare(q, wait, state, false); }
void prepare_to_wait_exclusive(wait_queue_head_t *q, wait_queue_t *wait, int state) { prepare(q, wait, state, true); }

void finish_wait(wait_queue_head_t *q, wait_queue_t *wait) {
  // The condition may have come true before the task slept, which leaves it in the sleeping state
  // that prepare set.
  set_current_state(TASK_RUNNING);
  unsigned long flags = __spin_lock_nested(&q->lock);
  if (!list_empty(&wait->task_list)) list_del_init(&wait->task_list);
  __spin_unlock_nested(&q->lock, flags);
}

static void wake_locked(wait_queue_head_t *q, unsigned int mode, int nr_exclusive, void *key) {
  struct list_head *pos, *n;
  list_for_each_safe(pos, n, &q->task_list) {
    wait_queue_t *w = list_entry(pos, wait_queue_t, task_list);
    // Read before func runs, so that the test below does not touch the entry after its owner has
    // been woken.
    unsigned flags = w->flags;
    // Counts only exclusive waiters that were really woken. With nr_exclusive 1 the walk ends at
    // the first of them; with 0 the count goes to -1 and onwards, so the walk reaches the whole
    // list.
    if (w->func(w, mode, 0, key) && (flags & WQ_FLAG_EXCLUSIVE) && !--nr_exclusive) break;
  }
}

void __wake_up(wait_queue_head_t *q, unsigned int mode, int nr_exclusive, void *key) {
  unsigned long flags = __spin_lock_nested(&q->lock);
  wake_locked(q, mode, nr_exclusive, key);
  __spin_unlock_nested(&q->lock, flags);
}

void __wake_up_locked(wait_queue_head_t *q, unsigned int mode) { wake_locked(q, mode, 1, nullptr); }

// ---- completions ----

void init_completion(struct completion *x) {
  x->done = 0;
  init_waitqueue_head(&x->wait);
}

void complete(struct completion *x) {
  unsigned long flags = __spin_lock_nested(&x->wait.lock);
  x->done++;
  wake_locked(&x->wait, TASK_UNINTERRUPTIBLE | TASK_INTERRUPTIBLE, 1, nullptr);
  __spin_unlock_nested(&x->wait.lock, flags);
}

void complete_all(struct completion *x) {
  unsigned long flags = __spin_lock_nested(&x->wait.lock);
  // Adds 2147483647, so that present and later waits each take one and pass without running out in
  // practice.
  x->done += UINT_MAX / 2;
  wake_locked(&x->wait, TASK_UNINTERRUPTIBLE | TASK_INTERRUPTIBLE, 0, nullptr);
  __spin_unlock_nested(&x->wait.lock, flags);
}

static long wait_done(struct completion *x, long timeout) {
  might_sleep();
  unsigned long flags = __spin_lock_nested(&x->wait.lock);
  if (!x->done) {
    DECLARE_WAITQUEUE(wait, get_current());
    wait.flags |= WQ_FLAG_EXCLUSIVE;
    __add_wait_queue_tail(&x->wait, &wait);
    do {
      // Set before the lock is dropped: a complete between the unlock and schedule_timeout then
      // finds a state to change, and the wake-up is not lost.
      set_current_state(TASK_UNINTERRUPTIBLE);
      __spin_unlock_nested(&x->wait.lock, flags);
      timeout = schedule_timeout(timeout);
      flags = __spin_lock_nested(&x->wait.lock);
      // Tested before done, so a wait whose ticks have run out returns 0 and leaves the count as
      // it is.
      if (!timeout) {
        __remove_wait_queue(&x->wait, &wait);
        __spin_unlock_nested(&x->wait.lock, flags);
        return 0;
      }
    } while (!x->done);
    __remove_wait_queue(&x->wait, &wait);
  }
  x->done--;
  __spin_unlock_nested(&x->wait.lock, flags);
  // 0 is kept for the time-out: a call with timeout 0 that finds done raised returns 1.
  return timeout ? timeout : 1;
}

void wait_for_completion(struct completion *x) { wait_done(x, MAX_SCHEDULE_TIMEOUT); }

unsigned long wait_for_completion_timeout(struct completion *x, unsigned long timeout) {
  return (unsigned long)wait_done(x, (long)timeout);
}
