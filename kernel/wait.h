// Wait queues and completions.
//
// A wait queue is a list of sleepers under its own lock. Exclusive waiters sit at the tail and
// a wake_up wakes every non-exclusive waiter and one exclusive one. prepare_to_wait sets the
// caller's state before it tests its condition, so a wake-up between the test and the sleep
// is not lost. A completion is a count `done` with its wait queue; both fields are public so
// that a driver can write its own timed wait on them, holding `wait.lock`.
#pragma once

#include "kernel/list.h"
#include "kernel/sched.h"
#include "kernel/spinlock.h"

struct wait_queue_t;
typedef int (*wait_queue_func_t)(struct wait_queue_t *wait, unsigned mode, int sync, void *key);

#define WQ_FLAG_EXCLUSIVE 0x01

struct wait_queue_t {
  unsigned int flags;
  struct task_struct *task;
  wait_queue_func_t func;
  struct list_head task_list;
};
typedef struct wait_queue_t wait_queue_t;

typedef struct wait_queue_head {
  spinlock_t lock;
  struct list_head task_list;
} wait_queue_head_t;

int default_wake_function(wait_queue_t *wait, unsigned mode, int sync, void *key);
int autoremove_wake_function(wait_queue_t *wait, unsigned mode, int sync, void *key);

#define __WAIT_QUEUE_HEAD_INITIALIZER(name) {SPIN_LOCK_UNLOCKED(#name), LIST_HEAD_INIT((name).task_list)}
#define DECLARE_WAIT_QUEUE_HEAD(name) wait_queue_head_t name = __WAIT_QUEUE_HEAD_INITIALIZER(name)
#define init_waitqueue_head(q) init_waitqueue_head_named((q), #q)
void init_waitqueue_head_named(wait_queue_head_t *q, const char *name);

#define DECLARE_WAITQUEUE(name, tsk) \
  wait_queue_t name = {0, (tsk), default_wake_function, {nullptr, nullptr}}
#define DEFINE_WAIT(name) \
  wait_queue_t name = {0, current, autoremove_wake_function, LIST_HEAD_INIT((name).task_list)}

void add_wait_queue(wait_queue_head_t *q, wait_queue_t *wait);
void add_wait_queue_exclusive(wait_queue_head_t *q, wait_queue_t *wait);
void remove_wait_queue(wait_queue_head_t *q, wait_queue_t *wait);
// Callers of the __ forms hold q->lock.
void __add_wait_queue_tail(wait_queue_head_t *q, wait_queue_t *wait);
void __remove_wait_queue(wait_queue_head_t *q, wait_queue_t *wait);
void prepare_to_wait(wait_queue_head_t *q, wait_queue_t *wait, int state);
void prepare_to_wait_exclusive(wait_queue_head_t *q, wait_queue_t *wait, int state);
void finish_wait(wait_queue_head_t *q, wait_queue_t *wait);
static inline int waitqueue_active(wait_queue_head_t *q) { return !list_empty(&q->task_list); }

void __wake_up(wait_queue_head_t *q, unsigned int mode, int nr_exclusive, void *key);
void __wake_up_locked(wait_queue_head_t *q, unsigned int mode);  // q->lock held; one exclusive
#define wake_up(q) __wake_up((q), TASK_INTERRUPTIBLE | TASK_UNINTERRUPTIBLE, 1, nullptr)
#define wake_up_all(q) __wake_up((q), TASK_INTERRUPTIBLE | TASK_UNINTERRUPTIBLE, 0, nullptr)
#define wake_up_interruptible(q) __wake_up((q), TASK_INTERRUPTIBLE, 1, nullptr)

// The wait_event forms: sleep until cond holds. The interruptible ones return -ERESTARTSYS
// when a signal ends the wait; the timed ones return the ticks left (at least 1 when cond held).
#define __wait_event_loop(wq, cond, state, timeout, ret)                          \
  do {                                                                            \
    DEFINE_WAIT(__wait);                                                          \
    for (;;) {                                                                    \
      prepare_to_wait(&(wq), &__wait, (state));                                   \
      if (cond) break;                                                            \
      if ((state) == TASK_INTERRUPTIBLE && signal_pending(current)) {             \
        ret = -ERESTARTSYS;                                                       \
        break;                                                                    \
      }                                                                           \
      ret = schedule_timeout(ret);                                                \
      if (!ret) break;                                                            \
    }                                                                             \
    finish_wait(&(wq), &__wait);                                                  \
  } while (0)

#define wait_event(wq, cond)                                                      \
  do {                                                                            \
    if (cond) break;                                                              \
    long __ret = MAX_SCHEDULE_TIMEOUT;                                            \
    __wait_event_loop(wq, cond, TASK_UNINTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT, __ret); \
  } while (0)

#define wait_event_interruptible(wq, cond)                                        \
  ({                                                                              \
    long __ret = MAX_SCHEDULE_TIMEOUT;                                            \
    if (!(cond)) __wait_event_loop(wq, cond, TASK_INTERRUPTIBLE, 0, __ret);       \
    (int)(__ret == -ERESTARTSYS ? -ERESTARTSYS : 0);                              \
  })

#define wait_event_timeout(wq, cond, timeout)                                     \
  ({                                                                              \
    long __ret = (timeout);                                                       \
    if (!(cond)) __wait_event_loop(wq, cond, TASK_UNINTERRUPTIBLE, 0, __ret);     \
    if (__ret == 0 && (cond)) __ret = 1;                                          \
    __ret;                                                                        \
  })

#define wait_event_interruptible_timeout(wq, cond, timeout)                       \
  ({                                                                              \
    long __ret = (timeout);                                                       \
    if (!(cond)) __wait_event_loop(wq, cond, TASK_INTERRUPTIBLE, 0, __ret);       \
    if (__ret == 0 && (cond)) __ret = 1;                                          \
    __ret;                                                                        \
  })

// ---- completions ----
struct completion {
  unsigned int done;  // guarded by wait.lock
  wait_queue_head_t wait;
};

#define COMPLETION_INITIALIZER(work) {0, __WAIT_QUEUE_HEAD_INITIALIZER((work).wait)}
#define DECLARE_COMPLETION(work) struct completion work = COMPLETION_INITIALIZER(work)
void init_completion(struct completion *x);
void complete(struct completion *x);
void complete_all(struct completion *x);
void wait_for_completion(struct completion *x);
// Ticks left, 0 on time-out (nothing consumed then).
unsigned long wait_for_completion_timeout(struct completion *x, unsigned long timeout);
