// The lock watchdog thread: its start and stop handshake, its wait for signals and listing
// requests, and the probe that tries every module lock and reports the held ones.
#include "backupdriver/cow_watchdog.h"

#include "backupdriver/cow.h"
#include "backupdriver/session.h"
#include "kernel/printk.h"
#include "kernel/sched.h"

// The number in the brackets of every "xsn_watchdog[%d]" line.
#define LOCK_DEBUG_BUILD XSN_VERSION_BUILD

int lock_debug_sem_lock(struct semaphore *sem) {
  for (int i = 0; i < LOCK_DEBUG_SEM_TRIES; i++) {
    if (!down_trylock(sem)) return 0;
    msleep(LOCK_DEBUG_SEM_SLEEP_MS);
  }
  return 1;
}

// Several probed locks are also taken by completions in interrupt context: a probe holding one
// with interrupts on could be interrupted by such a completion on its own CPU and spin forever.
// spin_unlock_irq gives both back.
int lock_debug_lock(spinlock_t *lock) {
  local_irq_disable();
  if (spin_trylock(lock)) return 0;
  local_irq_enable();
  return 1;
}

int ioctl_list_locks(void) {
  atomic_inc(&lock_print_count);
  wake_up(&lock_wait);
  return 0;
}

int handle_ioctlListLokcs(unsigned long arg) { return ioctl_list_locks(); }

static void probe_sem(struct semaphore *sem, const char *held_msg) {
  if (lock_debug_sem_lock(sem)) {
    printk(held_msg, LOCK_DEBUG_BUILD);
    return;
  }
  up(sem);
}

static void probe_spin(spinlock_t *lock, const char *held_msg, int clone_id) {
  if (lock_debug_lock(lock)) {
    printk(held_msg, LOCK_DEBUG_BUILD, clone_id);
    return;
  }
  spin_unlock_irq(lock);
}

static void list_io_threads(struct cow_session *cs) {
  struct io_thread **slots = cs->thread_info->io_threads;

  for (int i = 0; i < MAX_IO_THREADS; i++) {
    if (i != 0 && atomic_read(&slots[i]->started) <= 0) continue;
    printk(KERN_ERR "%s: ERROR: xsn_watchdog: io_thread[%d]->pendign_io: %d\n", XSN_TAG, i,
           atomic_read(&slots[i]->pending_io));
    printk(KERN_ERR "%s: ERROR: xsn_watchdog: io_thread[%d]->pending_anon_io: %d\n", XSN_TAG, i,
           atomic_read(&slots[i]->pending_anon_io));
  }
}

// write_list_lock is held only across the two tree searches.
static void probe_chunk_interlock(struct cow_session *cs, sector_t c) {
  struct rb_wl *rbwl;

  if (lock_debug_lock(&cs->write_list_lock)) {
    printk(KERN_ERR "%s: ERROR: could not get write_list_lock for chunk: %llu on session: %d\n", XSN_TAG,
           (unsigned long long)c, cs->clone_id);
    return;
  }
  rbwl = rb_serach_wl(&cs->write_locks, c);
  if (rbwl)
    printk(KERN_ERR "%s: ERROR: found rbwl in locks on session %d for chunk %llu: writes(%llu) reads(%llu)\n",
           XSN_TAG, cs->clone_id, (unsigned long long)c, (unsigned long long)rbwl->writes,
           (unsigned long long)rbwl->reads);
  rbwl = rb_serach_wl(&cs->write_locked, c);
  if (rbwl)
    printk(KERN_ERR "%s: ERROR: found rbwl in locked on session %d for chunk %llu: writes(%llu) reads(%llu)\n",
           XSN_TAG, cs->clone_id, (unsigned long long)c, (unsigned long long)rbwl->writes,
           (unsigned long long)rbwl->reads);
  spin_unlock_irq(&cs->write_list_lock);
}

// The reference taken on the in-flight record keeps it alive across its two probes.
static void probe_chunk(struct cow_session *cs, sector_t c) {
  struct if_chunk *ic = get_and_inc_if(cs, c);

  probe_chunk_interlock(cs, c);
  if (!ic) return;
  if (lock_debug_sem_lock(&ic->real_lock))
    printk(KERN_ERR "xsn_watchdog[%d]: LOCKED(ic->real_lock) id(%d), chunk(%llu)\n", LOCK_DEBUG_BUILD, cs->clone_id,
           (unsigned long long)c);
  else
    up(&ic->real_lock);
  if (lock_debug_sem_lock(&ic->virt_lock))
    printk(KERN_ERR "xsn_watchdog[%d]: LOCKED(ic->virt_lock) id(%d), chunk(%llu)\n", LOCK_DEBUG_BUILD, cs->clone_id,
           (unsigned long long)c);
  else
    up(&ic->virt_lock);
  put_and_dec_if(cs, ic);
}

static void probe_session(struct cow_session *cs, int listing) {
  if (listing) list_io_threads(cs);
  probe_spin(&cs->chunk_lock, KERN_ERR "xsn_watchdog[%d] LOCKED(cs->chunk_lock) id(%d)\n", cs->clone_id);
  probe_spin(&cs->write_list_lock, KERN_ERR "xsn_watchdog[%d] LOCKED(cs->write_list_lock) id(%d)\n", cs->clone_id);
  probe_spin(&cs->thread_info->io_threads_lock,
             KERN_ERR "xsn_watchdog[%d] LOCKED(cs->thread_info->io_threads_lock) id(%d)\n", cs->clone_id);
  for (sector_t c = 0; c <= cs->chunk_table.hash_mask; c++) probe_chunk(cs, c);
}

// session_list_lock is held only while the sessions are collected; their references keep them
// from being freed while they are probed, and a stop waits for those references.
static void lock_debug_probe(int listing) {
  struct session_node *node;
  LIST_HEAD(local);

  if (lock_debug_sem_lock(&session_list_lock)) {
    printk(KERN_ERR "%s: ERROR: xsn_watchdog: could not get session_list_lock!\n", XSN_TAG);
    return;
  }
  int n = get_all_sessions(&local);
  up(&session_list_lock);
  if (!n) return;

  probe_sem(&session_work_lock, KERN_ERR "xsn_watchdog[%d]: LOCKED(session_work_lock) \n");
  probe_sem(&workLock, KERN_ERR "xsn_watchdog[%d]: LOCKED(workLock) \n");
  if (lock_debug_lock(&record_list_lock))
    printk(KERN_ERR "xsn_watchdog[%d] LOCKED(record_list_lock) \n", LOCK_DEBUG_BUILD);
  else
    spin_unlock_irq(&record_list_lock);

  list_for_each_entry(node, &local, list) probe_session(node->cs, listing);
  put_cow_sessions(&local);
}

// A listing request or the stop: what ends the wait early. Signals do not; they are looked at
// when the wait ends.
static int lock_wait_pending(void) { return atomic_read(&lock_print_count) || atomic_read(&global_shutdown); }

// Ticks left of timeout when a listing request or the stop arrived (or the sleep ended early);
// 0 on time-out.
static long lock_wait_for_work(long timeout) {
  long left = timeout;
  DEFINE_WAIT(wait);

  for (;;) {
    prepare_to_wait(&lock_wait, &wait, TASK_INTERRUPTIBLE);
    if (lock_wait_pending()) break;
    left = schedule_timeout(left);
    if (!left) break;
  }
  finish_wait(&lock_wait, &wait);
  return left;
}

// At the end of an idle wait: the ticks of idle time still to wait, counted from the latest
// signal, when signals came meanwhile (they are consumed); 0 when none came: time to probe.
// The count is cleared before the stamp is read, and a signal stamps before it counts, so the
// stamp read is at least as late as every signal consumed.
static long lock_wait_idle_left(void) {
  long since;

  if (!atomic_read(&lock_wait_count)) return 0;
  atomic_set(&lock_wait_count, 0);
  since = (long)((unsigned int)jiffies - (unsigned int)atomic_read(&lock_wait_stamp));
  if (since < 0) since = 0;
  return since < LOCK_WAIT_IDLE_TICKS ? LOCK_WAIT_IDLE_TICKS - since : 1;
}

int lock_debug_thread(void *data) {
  long wait = LOCK_WAIT_IDLE_TICKS;

  daemonize("xsn_watchdog");
  current->flags |= PF_NOFREEZE;
  set_user_nice(current, LOCK_WATCHDOG_NICE);
  printk(KERN_INFO "%s: INFO: xsn_watchdog: started.\n", XSN_TAG);
  complete(&lock_wait_done);

  for (;;) {
    int listing = 0;
    long left = lock_wait_pending() ? wait : lock_wait_for_work(wait);

    if (atomic_read(&global_shutdown)) break;
    if (!atomic_read(&lock_print_count)) {
      // Woken early for nothing: the same deadline. Timed out: signals meanwhile restart the
      // idle time from the latest of them.
      wait = left ? left : lock_wait_idle_left();
      if (wait) continue;
    } else {
      listing = 1;
      printk(KERN_ERR "%s: ERROR: -- listing xsn debug info --\n", XSN_TAG);
      printk(KERN_ERR "%s: ERROR: xsn_watchdog: total_cow_pages: %d\n", XSN_TAG, atomic_read(&total_cow_pages));
      atomic_dec(&lock_print_count);
    }
    lock_debug_probe(listing);
    wait = LOCK_WAIT_IDLE_TICKS;
  }

  printk(KERN_INFO "%s: INFO: xsn_watchdog: stopped.\n", XSN_TAG);
  complete(&lock_wait_done);
  return 0;
}

int lock_watchdog_start(void) {
  atomic_set(&global_shutdown, 0);
  atomic_set(&lock_wait_count, 0);
  atomic_set(&lock_print_count, 0);
  init_waitqueue_head(&lock_wait);
  init_completion(&lock_wait_done);

  lock_wait_pid = kernel_thread(lock_debug_thread, nullptr, CLONE_FS | CLONE_FILES | CLONE_SIGHAND);
  if (lock_wait_pid < 0) {
    printk(KERN_ERR "%s: ERROR: xsn watchdog failed to start!\n", XSN_TAG);
    return lock_wait_pid;
  }
  wait_for_completion(&lock_wait_done);
  return lock_wait_pid;
}

void lock_watchdog_stop(void) {
  atomic_set(&global_shutdown, 1);
  if (lock_wait_pid < 0) return;
  wake_up(&lock_wait);
  wait_for_completion(&lock_wait_done);
}
