// Tasks and processes on host threads, the sleep/wake protocol, signals and the context rules.
//
// Each task sleeps on its own lock and condition. The state word is the handshake: a waker
// sets it to TASK_RUNNING under the sleeper's lock, and the sleeper only waits while it is not
// running, so a wake-up that comes between set_current_state and the sleep just ends the sleep
// before it starts.
#include "kernel/sched.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kernel/printk.h"
#include "kernel/semaphore.h"

// Tasks made for a process copy these pointers without taking a count, so the process has to
// outlive them; process_put frees what they point to.
struct process {
  pid_t tgid;
  char comm[16];
  struct files_struct *files;
  struct mm_struct *mm;
  struct sighand_struct *sighand;
};

// Covers the all_tasks list, live_threads and next_pid.
static host_lock tasks_lock;
static LIST_HEAD(all_tasks);
// Host threads started by task_start and not yet taken back by task_join. The boot task and
// attached tasks have no thread of their own and are not counted.
static int live_threads;
static pid_t next_pid = 1;
static struct process *kernel_process;
static struct task_struct *boot_task;

// Processes and tasks draw from one counter. At boot the kernel process takes 1 and the boot task
// 2; a process created next gets tgid 3 and its first thread pid 4.
static pid_t alloc_pid() {
  tasks_lock.lock();
  pid_t pid = next_pid++;
  tasks_lock.unlock();
  return pid;
}

struct task_struct *no_current_task_() {
  host_panic("BUG: kernel code called from a host thread that is no task (boot the kernel, "
             "or run the code in a process thread)\n");
}

// ---- context rules ----

static std::string context_of(struct task_struct *t) {
  char buf[160];
  snprintf(buf, sizeof buf, "in_atomic(): %d, irqs_disabled(): %d, pid: %d, name: %s\n",
           task_in_atomic(t), t->irqs_off || t->irq_depth > 0, t->pid, t->comm);
  std::string s = buf;
  if (t->spin_held) s += std::string("held spin lock: ") + t->spin_held->name + "\n";
  if (t->irq_depth) s += "in interrupt context\n";
  if (t->rcu_depth) s += "in an RCU read-side section\n";
  if (t->kmap_atomic_depth) s += "holding an atomic kmap\n";
  return s;
}

void kernel_bug(const char *file, int line, const char *fmt, ...) {
  char msg[512];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(msg, sizeof msg, fmt, ap);
  va_end(ap);
  std::string report = std::string("BUG: ") + msg + " at " + file + ":" + std::to_string(line) + "\n";
  if (current) report += context_of(current);
  // The report goes to the log before the panic, as one string that already holds the context
  // lines.
  printk(KERN_ERR "%s", report.c_str());
  host_panic(report.c_str());
}

bool warn_on_(bool cond, const char *what, const char *file, int line) {
  if (cond) printk(KERN_WARNING "WARNING: %s at %s:%d\n", what, file, line);
  return cond;
}

void might_sleep_(const char *file, int line) {
  struct task_struct *t = get_current();
  if (likely(!task_in_atomic(t) && !t->irqs_off)) return;
  kernel_bug(file, line, "sleeping function called from invalid context");
}

void irq_enter() { get_current()->irq_depth++; }

void irq_exit() {
  struct task_struct *t = get_current();
  BUG_ON(t->irq_depth <= 0);
  t->irq_depth--;
}

// Releases by other tasks still in the mailbox are no longer held.
int task_sem_held(struct task_struct *t) { return t->held_n.load() - t->released_n.load(); }

// ---- interleavings ----

std::atomic<int> stress_on_{0};
static unsigned long stress_seed;

// Each task draws from its own stream, seeded from the run's seed and its pid, so the same
// seed gives each task the same yields.
void stress_yield_() {
  static thread_local u64 state;
  static thread_local struct task_struct *owner;
  // A host thread can change tasks through task_attach and task_detach, so the stream is reseeded
  // whenever current differs from the task it was seeded for.
  if (owner != current) {
    owner = current;
    // Xorshift never leaves 0, hence the added 1: seed 0 with pid 2 starts at 3.
    state = stress_seed * 0x9E3779B97F4A7C15ULL + (current ? (u64)current->pid : 0) + 1;
  }
  state ^= state << 13;
  state ^= state >> 7;
  state ^= state << 17;
  if (state % 8 == 0) host_yield();
}

static void stress_init() {
  const char *v = host_getenv("XSN_YIELD_SEED");
  // Cleared first, so that a boot without the variable runs without yields even if an earlier one
  // had them; it is set again only once the seed is in place.
  stress_on_.store(0);
  if (!v || !*v) return;
  // Base 0 lets the prefix choose the base: "0x10" is 16 and "010" is 8.
  stress_seed = strtoul(v, nullptr, 0);
  printk(KERN_INFO "stand-in: random yields with XSN_YIELD_SEED=%lu\n", stress_seed);
  stress_on_.store(1);
}

// ---- sleeping and waking ----

long schedule_timeout(long timeout) {
  might_sleep();
  struct task_struct *t = get_current();
  if (timeout < 0) {
    printk(KERN_ERR "schedule_timeout: wrong timeout value %lx\n", (unsigned long)timeout);
    t->state.store(TASK_RUNNING);
    return 0;
  }
  // wake_up_state changes the state and notifies under this same lock, so no wake-up can fall
  // between the test of the state and the wait.
  t->sleep_lock.lock();
  long state = t->state.load();
  // Either the caller never set a sleeping state or a waker has already reset it. No time is
  // counted as slept, so the whole timeout is returned.
  if (state == TASK_RUNNING) {
    t->sleep_lock.unlock();
    host_yield();
    return timeout;
  }
  bool forever = timeout == MAX_SCHEDULE_TIMEOUT;
  unsigned long expire = jiffies + timeout;
  int64_t deadline = forever ? 0 : jiffies_to_host_ns(expire);
  while (t->state.load() != TASK_RUNNING) {
    // Tests the state the task went to sleep in: an uninterruptible sleep goes on through a
    // signal.
    if (state == TASK_INTERRUPTIBLE && signal_pending(t)) break;
    if (!t->sleep_cond.wait(t->sleep_lock, deadline)) break;
  }
  // After a signal or a timeout no waker has reset the state, so the sleeper does it itself, still
  // under the lock; a late wake_up_state then finds nothing to wake and returns 0.
  t->state.store(TASK_RUNNING);
  t->sleep_lock.unlock();
  if (forever) return timeout;
  // The signed difference stays right when jiffies wraps. With a timeout of 100, waking after 30
  // ticks gives 70; waking after 103 gives -3, returned as 0.
  long left = (long)(expire - jiffies);
  return left > 0 ? left : 0;
}

void schedule() { schedule_timeout(MAX_SCHEDULE_TIMEOUT); }

void yield() {
  might_sleep();  // it schedules: the kernel reports it in atomic context as any sleep
  set_current_state(TASK_RUNNING);
  host_yield();
}

int wake_up_state(struct task_struct *p, long state_mask) {
  int woke = 0;
  stress_point();
  p->sleep_lock.lock();
  // Only the waker that finds the task in one of the masked states returns 1. A second one sees
  // TASK_RUNNING and returns 0, so a sleep is not counted as ended twice.
  if (p->state.load() & state_mask) {
    p->state.store(TASK_RUNNING);
    p->sleep_cond.notify_one();
    woke = 1;
  }
  p->sleep_lock.unlock();
  return woke;
}

int wake_up_process(struct task_struct *p) { return wake_up_state(p, TASK_INTERRUPTIBLE | TASK_UNINTERRUPTIBLE); }

// ---- signals ----

int send_sig(int sig, struct task_struct *p, int priv) {
  BUG_ON(sig < 1 || sig > _NSIG);
  struct sighand_struct *sh = p->sighand;
  unsigned long flags = __spin_lock_nested(&sh->siglock);
  // An ignored signal leaves no trace: it is neither made pending nor wakes the task. SIGKILL
  // cannot be ignored.
  bool ignored = sh->action[sig - 1].sa.sa_handler == SIG_IGN && sig != SIGKILL;
  if (!ignored) {
    // Signal n is bit n-1, so SIGKILL (9) sets 0x100. Sending a signal that is already pending
    // changes nothing.
    p->pending |= 1ULL << (sig - 1);
    set_tsk_thread_flag(p, TIF_SIGPENDING);
  }
  __spin_unlock_nested(&sh->siglock, flags);
  // The flag is set before the wake-up: a task just about to sleep sees it in schedule_timeout,
  // and one already asleep is woken to look.
  if (!ignored) wake_up_state(p, TASK_INTERRUPTIBLE);
  return 0;
}

void flush_signals(struct task_struct *p) {
  // send_sig sets the mask and the thread flag together under siglock; clearing them under it too
  // keeps the two in agreement.
  unsigned long flags = __spin_lock_nested(&p->sighand->siglock);
  p->pending = 0;
  clear_tsk_thread_flag(p, TIF_SIGPENDING);
  __spin_unlock_nested(&p->sighand->siglock, flags);
}

// ---- tasks ----

static struct sighand_struct *sighand_create() {
  auto *sh = new sighand_struct();
  atomic_set(&sh->count, 1);
  spin_lock_init(&sh->siglock);
  return sh;
}

static struct task_struct *task_create(struct process *p, bool kernel) {
  auto *t = new task_struct();
  t->state.store(TASK_RUNNING);
  t->pid = alloc_pid();
  // A kernel thread is a group of its own, while the threads of a process share its tgid.
  t->tgid = kernel ? t->pid : p->tgid;
  snprintf(t->comm, sizeof t->comm, "%s", p->comm);
  t->thread_info.addr_limit.seg = 0xC0000000UL;  // USER_DS of a 3 GiB/1 GiB split
  t->files = p->files;
  t->mm = p->mm;
  t->sighand = p->sighand;
  t->proc = p;
  t->kernel = kernel;
  spin_lock_init(&t->alloc_lock);
  // This first reference is the one task_join drops.
  atomic_set(&t->usage, 1);
  tasks_lock.lock();
  list_add_tail(&t->all_tasks, &all_tasks);
  tasks_lock.unlock();
  return t;
}

static void task_free(struct task_struct *t);

void put_task_struct(struct task_struct *t) {
  if (atomic_dec_and_test(&t->usage)) task_free(t);
}

static void task_free(struct task_struct *t) {
  tasks_lock.lock();
  list_del(&t->all_tasks);
  tasks_lock.unlock();
  // A semaphore's spinner may still look at this task as the taker it read before the task
  // ended (which cleared it as taker); spins are short.
  sem_spin_barrier_();
  // A kernel thread started without CLONE_SIGHAND has its own handlers, freed here. Shared ones
  // belong to a process and go with process_put.
  if (t->kernel && t->sighand != kernel_process->sighand) delete t->sighand;
  delete t;
}

static void task_trampoline(void *arg) {
  auto *t = (struct task_struct *)arg;
  current = t;
  t->exit_code = (*t->entry)();
  // Deleted while current is still set, so destructors of whatever the function captured run as
  // this task.
  delete t->entry;
  t->entry = nullptr;
  if (task_in_atomic(t)) kernel_bug(__FILE__, __LINE__, "task exited in atomic context");
  if (t->irqs_off) kernel_bug(__FILE__, __LINE__, "task exited with interrupts disabled");
  lockdep_task_exit(t);
  // Stored after the exit checks: find_task_by_pid skips the task from here on, and sched_exit
  // polls for this state before it joins.
  t->state.store(TASK_DEAD);
  current = nullptr;
}

static struct task_struct *task_start(struct task_struct *t, std::function<int()> fn) {
  // The entry and the thread count must be in place before the host thread starts, as it may run
  // at once.
  t->entry = new std::function<int()>(std::move(fn));
  tasks_lock.lock();
  live_threads++;
  tasks_lock.unlock();
  t->host = host_thread_start(t->comm, task_trampoline, t);
  return t;
}

int task_join(struct task_struct *t) {
  BUG_ON(t == current);
  host_thread_join(t->host);
  tasks_lock.lock();
  live_threads--;
  tasks_lock.unlock();
  // Read before the put, which may free the task.
  int code = t->exit_code;
  put_task_struct(t);
  return code;
}

int kernel_thread(int (*fn)(void *), void *arg, unsigned long flags) {
  BUG_ON(!kernel_process);
  struct task_struct *t = task_create(kernel_process, true);
  // Replaced before the thread starts, so it never runs with the shared handlers. CLONE_SIGHAND is
  // the only flag looked at.
  if (!(flags & CLONE_SIGHAND)) t->sighand = sighand_create();
  task_start(t, [fn, arg] { return fn(arg); });
  return t->pid;
}

void daemonize(const char *fmt, ...) {
  struct task_struct *t = get_current();
  char name[sizeof t->comm];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(name, sizeof name, fmt, ap);
  va_end(ap);
  task_lock(t);
  memcpy(t->comm, name, sizeof name);
  task_unlock(t);
  flush_signals(t);
}

void set_user_nice(struct task_struct *p, long nice) {
  if (nice < -20) nice = -20;
  if (nice > 19) nice = 19;
  p->nice = (int)nice;
}

// Finds tasks that are not dead yet. No reference is taken, so the pointer is good only while
// something else keeps the task.
struct task_struct *find_task_by_pid(pid_t pid) {
  struct task_struct *t, *found = nullptr;
  tasks_lock.lock();
  list_for_each_entry(t, &all_tasks, all_tasks) {
    if (t->pid == pid && t->state.load() != TASK_DEAD) {
      found = t;
      break;
    }
  }
  tasks_lock.unlock();
  return found;
}

// ---- processes ----

static struct process *process_alloc(const char *comm, bool with_mm) {
  auto *p = new process();
  p->tgid = alloc_pid();
  snprintf(p->comm, sizeof p->comm, "%s", comm);
  p->files = files_create();
  p->mm = with_mm ? mm_create() : nullptr;
  p->sighand = sighand_create();
  return p;
}

struct process *process_create(const char *comm) {
  BUG_ON(!kernel_process);
  return process_alloc(comm, true);
}

// There is no count: everything is freed at once, so all tasks of the process must be gone first.
void process_put(struct process *p) {
  files_destroy(p->files);
  if (p->mm) mm_destroy(p->mm);
  delete p->sighand;
  delete p;
}

pid_t process_pid(struct process *p) { return p->tgid; }
const char *process_comm(struct process *p) { return p->comm; }
struct sighand_struct *process_sighand(struct process *p) { return p->sighand; }
struct files_struct *process_files(struct process *p) { return p->files; }
struct mm_struct *process_mm(struct process *p) { return p->mm; }

struct task_struct *process_thread(struct process *p, std::function<int()> fn) {
  return task_start(task_create(p, false), std::move(fn));
}

static thread_local struct task_struct *attached_prev;

void task_attach(struct process *p) {
  // A thread that attached while already running as a task must detach before it attaches again,
  // as there is one place to save the previous task.
  BUG_ON(attached_prev);
  attached_prev = current;
  current = task_create(p, false);
}

void task_detach() {
  struct task_struct *t = get_current();
  BUG_ON(task_in_atomic(t));
  lockdep_task_exit(t);
  // current is switched back before the task it pointed to is freed.
  current = attached_prev;
  attached_prev = nullptr;
  task_free(t);
}

// ---- boot ----

void sched_init() {
  BUG_ON(kernel_process);
  time_init();
  stress_init();
  lockdep_reset();
  kernel_process = process_alloc("swapper", false);
  boot_task = task_create(kernel_process, true);
  // task_create copied the name "swapper" from the process; the boot task gets its own.
  snprintf(boot_task->comm, sizeof boot_task->comm, "kinit");
  current = boot_task;
}

int sched_live_threads() {
  tasks_lock.lock();
  int n = live_threads;
  tasks_lock.unlock();
  return n;
}

void sched_exit() {
  BUG_ON(current != boot_task);
  for (;;) {
    struct task_struct *t, *victim = nullptr;
    tasks_lock.lock();
    list_for_each_entry(t, &all_tasks, all_tasks) {
      // Passes over the boot task, which has no host thread, and process threads, which their
      // creators must join. The search starts afresh after each join, since the lock is dropped
      // and the list changes.
      if (t->host && t->kernel) {
        victim = t;
        break;
      }
    }
    tasks_lock.unlock();
    if (!victim) break;
    // A thread that has just signalled its stopper may still be on its way out.
    for (int i = 0; i < 1000 && victim->state.load() != TASK_DEAD; i++) host_sleep_until(host_now_ns() + 1000000);
    // The wait above lasts about a second at most, 1000 naps of 1 ms.
    if (victim->state.load() != TASK_DEAD)
      kernel_bug(__FILE__, __LINE__, "kernel thread %s[%d] still running at shutdown", victim->comm, victim->pid);
    task_join(victim);
  }
  if (sched_live_threads())
    kernel_bug(__FILE__, __LINE__, "%d process threads not joined at shutdown", sched_live_threads());
  current = nullptr;
  // Must come before kernel_process is put, because task_free compares against its handlers.
  task_free(boot_task);
  boot_task = nullptr;
  process_put(kernel_process);
  kernel_process = nullptr;
  tasks_lock.lock();
  // The next boot hands out the same pids again, and with them the same yield streams for a given
  // seed.
  next_pid = 1;
  tasks_lock.unlock();
}
