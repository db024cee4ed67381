// Tasks, processes, sleeping and waking, signals and the context rules.
//
// Every thread that runs kernel or driver code has a task_struct; `current` is the calling
// thread's. A process owns a descriptor table, a user address space and a table of 64 signal
// actions shared by its threads. Sleeping follows the kernel model exactly:
//     set_current_state(TASK_INTERRUPTIBLE); if (!cond) schedule_timeout(t);
// A wake_up_process that lands between the state change and the sleep is never lost, and
// schedule_timeout returns at once (a yield) when the caller is runnable.
// might_sleep reports a sleep in interrupt context or under a spin lock and ends the run.
#pragma once

#include <csignal>
#include <functional>

#include "kernel/atomic.h"
#include "kernel/host.h"
#include "kernel/jiffies.h"
#include "kernel/list.h"
#include "kernel/lockdep.h"
#include "kernel/spinlock.h"
#include "kernel/types.h"

#define TASK_RUNNING 0
#define TASK_INTERRUPTIBLE 1
#define TASK_UNINTERRUPTIBLE 2
#define TASK_DEAD 64

#define PF_LESS_THROTTLE 0x00100000  // throttle writes only against the task's own dirty data
#define PF_NOFREEZE 0x00008000       // not frozen for suspend

#define TIF_SIGPENDING 2

#undef _NSIG
#define _NSIG 64  // the kernel's count; the host says 65
#define SIGHUP 1
#define SIGINT 2
#define SIGKILL 9
#define SIGUSR1 10
#define SIGTERM 15
#define SIGCHLD 17
#define SIGSTOP 19

// SIG_DFL and SIG_IGN are the host's, with the kernel's values. The host's sigaction spells
// its handler field through a macro, which would rename ours.
typedef void (*__sighandler_fn)(int);
#undef sa_handler

#define CLONE_FS 0x00000200
#define CLONE_FILES 0x00000400
#define CLONE_SIGHAND 0x00000800

struct k_sigaction {
  struct {
    __sighandler_fn sa_handler;
    unsigned long sa_flags;
  } sa;
};

struct sighand_struct {
  atomic_t count;
  struct k_sigaction action[_NSIG];
  spinlock_t siglock;
};

typedef struct {
  unsigned long seg;
} mm_segment_t;

struct files_struct;
struct mm_struct;
struct process;

struct thread_info {
  unsigned long flags;  // TIF_* bits, changed atomically
  mm_segment_t addr_limit;
};

struct task_struct {
  std::atomic<long> state;
  struct thread_info thread_info;
  unsigned long flags;  // PF_*
  pid_t pid;
  pid_t tgid;
  char comm[16];
  int nice;
  u64 pending;  // bit n-1 set: signal n pending
  struct files_struct *files;
  struct mm_struct *mm;
  struct sighand_struct *sighand;
  spinlock_t alloc_lock;  // task_lock

  // Stand-in bookkeeping below; drivers do not touch it.
  struct process *proc;
  host_lock sleep_lock;
  host_cond sleep_cond;
  int irq_depth;               // > 0: running in interrupt context
  unsigned long irqs_off;      // local interrupts disabled (local_irq_save and the _irq locks)
  int spin_depth;              // spin locks held, the kernel's own nested ones included
  int rcu_depth;               // rcu_read_lock sections entered and not left
  int kmap_atomic_depth;       // kmap_atomic mappings not yet unmapped
  // The mapping that the task's last user copy went through, in the address space of that id
  // (uaccess.cpp): the next copy there pins it without the address space's lock.
  unsigned long uaccess_mm_id, uaccess_map_id;
  void *uaccess_map;
  spinlock_t *spin_held;       // the last spin lock taken through the checked calls
  struct held_lock held[LOCKDEP_MAX_HELD];  // semaphores held, oldest first; the task's own
  std::atomic<int> held_n;
  host_lock held_lock;                      // guards the mailbox below
  struct semaphore *released[LOCKDEP_MAX_HELD];  // held ones that other tasks released
  std::atomic<int> released_n;
  std::atomic<struct semaphore *> sem_gift;  // a token an up handed to this task while it spun
  std::function<int()> *entry;  // what the thread runs
  int exit_code;
  bool kernel;                 // a kernel thread (kernel_thread), not a process thread
  host_thread *host;
  struct list_head all_tasks;
  atomic_t usage;  // get_task_struct references; the thread itself holds one until joined
};

// The calling thread's task. The stand-in's services reach it through get_current(), which
// reports a host thread that is not a task instead of crashing on it.
inline thread_local struct task_struct *current = nullptr;
struct task_struct *no_current_task_();
static inline struct task_struct *get_current() {
  struct task_struct *t = current;
  return likely(t) ? t : no_current_task_();
}

// ---- context rules ----
static inline int in_interrupt() { return get_current()->irq_depth > 0; }
// t is in interrupt context, holds a spin lock or an atomic kmap, or is in an RCU read-side
// section.
static inline bool task_in_atomic(const struct task_struct *t) {
  return t->irq_depth > 0 || t->spin_depth > 0 || t->rcu_depth > 0 || t->kmap_atomic_depth > 0;
}
static inline int in_atomic() { return task_in_atomic(get_current()); }
// A read-side section of the lists published with list_add_rcu: it must not sleep. The stand-in
// reclaims nothing after a grace period, so the section only marks the context.
static inline void rcu_read_lock() { get_current()->rcu_depth++; }
static inline void rcu_read_unlock() {
  struct task_struct *t = get_current();
  if (unlikely(t->rcu_depth <= 0)) kernel_bug(__FILE__, __LINE__, "rcu_read_unlock without rcu_read_lock");
  t->rcu_depth--;
}
void irq_enter();
void irq_exit();
// The calling task's local interrupt state. An interrupt handler runs with interrupts disabled.
static inline int irqs_disabled() { return get_current()->irqs_off || in_interrupt(); }
static inline unsigned long local_irq_save_() {
  struct task_struct *t = get_current();
  unsigned long flags = t->irqs_off;
  t->irqs_off = 1;
  return flags;
}
#define local_irq_save(flags) ((flags) = local_irq_save_())
static inline void local_irq_restore(unsigned long flags) { get_current()->irqs_off = flags; }
static inline void local_irq_disable() { get_current()->irqs_off = 1; }
static inline void local_irq_enable() { get_current()->irqs_off = 0; }
void might_sleep_(const char *file, int line);
#define might_sleep() might_sleep_(__FILE__, __LINE__)
int task_sem_held(struct task_struct *t);  // semaphores t holds now, for lock-state assertions

// ---- interleavings ----
// With XSN_YIELD_SEED set, the lock, wait-queue and bio primitives yield the processor at
// random points drawn from that seed (printed at boot), to shake out races; a failing run is
// repeated with the same seed. Costs one relaxed load when off.
extern std::atomic<int> stress_on_;
void stress_yield_();
static inline void stress_point() {
  if (unlikely(stress_on_.load(std::memory_order_relaxed))) stress_yield_();
}

// ---- sleeping and waking ----
#define MAX_SCHEDULE_TIMEOUT ((long)(~0UL >> 1))
#define set_current_state(s) (get_current()->state.store((s)))
#define __set_current_state(s) (get_current()->state.store((s), std::memory_order_relaxed))
// Sleeps until woken or timeout ticks passed; returns the ticks left (0 on time-out). With a
// pending signal and TASK_INTERRUPTIBLE it returns at once. Always leaves the task runnable.
long schedule_timeout(long timeout);
void schedule();
// Makes p runnable; 1 when it was asleep (or about to sleep), 0 when it already ran.
int wake_up_process(struct task_struct *p);
int wake_up_state(struct task_struct *p, long state_mask);
void yield();  // a sleep point: reported in atomic context

// ---- signals ----
static inline int signal_pending(struct task_struct *p) { return test_bit(TIF_SIGPENDING, &p->thread_info.flags); }
static inline void set_tsk_thread_flag(struct task_struct *t, int f) { set_bit(f, &t->thread_info.flags); }
static inline void clear_tsk_thread_flag(struct task_struct *t, int f) { clear_bit(f, &t->thread_info.flags); }
static inline int test_tsk_thread_flag(struct task_struct *t, int f) { return test_bit(f, &t->thread_info.flags); }
// Queues sig for p unless p's process ignores it (SIG_IGN discards it) and wakes p from an
// interruptible sleep. Returns 0.
int send_sig(int sig, struct task_struct *p, int priv);
void flush_signals(struct task_struct *p);

// ---- kernel threads and task properties ----
// Starts fn(arg) as a kernel thread; returns its pid (negative errno on failure).
int kernel_thread(int (*fn)(void *), void *arg, unsigned long flags);
void daemonize(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void set_user_nice(struct task_struct *p, long nice);
static inline void task_lock(struct task_struct *p) { spin_lock(&p->alloc_lock); }
static inline void task_unlock(struct task_struct *p) { spin_unlock(&p->alloc_lock); }
struct task_struct *find_task_by_pid(pid_t pid);  // null when no live task has pid
// A task stays allocated while a reference is held, after its thread is joined too.
static inline void get_task_struct(struct task_struct *t) { atomic_inc(&t->usage); }
void put_task_struct(struct task_struct *t);

// ---- processes, for tests and tools ----
// A process with its own descriptor table, address space and signal actions (all SIG_DFL).
struct process *process_create(const char *comm);
void process_put(struct process *p);  // after its threads are joined
pid_t process_pid(struct process *p);
const char *process_comm(struct process *p);
struct sighand_struct *process_sighand(struct process *p);
struct files_struct *process_files(struct process *p);
struct mm_struct *process_mm(struct process *p);
// Runs fn as a new thread of p named like the process; join it with task_join.
struct task_struct *process_thread(struct process *p, std::function<int()> fn);
int task_join(struct task_struct *t);  // waits for the thread's end, drops its reference, returns fn's result
// The calling host thread becomes a thread of p until task_detach (for test bodies).
void task_attach(struct process *p);
void task_detach();

// Provided by the user-memory and file services for every new process.
struct mm_struct *mm_create();
void mm_destroy(struct mm_struct *mm);
struct files_struct *files_create();
void files_destroy(struct files_struct *files);

// ---- boot ----
// Brings up tasks and time: the calling thread becomes the boot task of the kernel process.
void sched_init();
// Joins every kernel thread that has ended; BUGs on one still running. Ends the boot task.
void sched_exit();
int sched_live_threads();  // kernel and process threads not yet joined
