// The IO threads. Copies are written in batches: with no snapshot work waiting a thread sleeps
// until its copy backlog passes half its share of kq_max_chunk_buffer, or 5 s. Snapshot work
// (anonymous records, on which a snapshot request waits) is favoured while the copy backlog is
// below the share; above it, copies get their turn so the pages they hold are freed.
//
// Locks: io_threads_lock (spin) around joining, detaching a queue and leaving, never around file I/O;
// an in-flight record's virt_lock around all file I/O on its units; workLock around the
// session lookup, the check of the file against the listed sessions' disks and the taking of
// a slot (io_threads_lock inside it, as a start's check has it), never while serving;
// session_work_lock around the drain check only.
#include "backupdriver/cow_iothread.h"

#include <cstdio>

#include "backupdriver/cow.h"
#include "backupdriver/cow_anon_io.h"
#include "backupdriver/fc.h"
#include "backupdriver/session.h"
#include "backupdriver/session_new.h"
#include "kernel/printk.h"
#include "kernel/sched.h"
#include "kernel/slab.h"
#include "kernel/uaccess.h"

// The only sleep of a cycle: at most this long while the backlog is small.
#define IO_WAIT_TICKS 5000

// Moves every entry of list, in order, behind the entries of head; list is left empty.
static void io_list_splice_tail_init(struct list_head *list, struct list_head *head) {
  struct list_head *first = list->next, *last = list->prev, *at = head->prev;

  if (list_empty(list)) return;
  at->next = first;
  first->prev = at;
  last->next = head;
  head->prev = last;
  INIT_LIST_HEAD(list);
}

// ---- the registry ----

int add_cow_thread(void) {
  struct cow_pid_tracker *cpt, *t;
  unsigned long flags;
  int found = 0;

  cpt = (struct cow_pid_tracker *)kmalloc(sizeof(*cpt), GFP_KERNEL);
  if (!cpt) return 1;
  cpt->pid = current->pid;

  spin_lock_irqsave(&cow_thread_lock, flags);
  list_for_each_entry(t, &cow_pids_list, list) {
    if (t->pid == cpt->pid) {
      found = 1;
      break;
    }
  }
  if (!found) list_add_tail(&cpt->list, &cow_pids_list);
  spin_unlock_irqrestore(&cow_thread_lock, flags);

  if (found) kfree(cpt);
  return 0;
}

void remove_cow_thread(void) {
  struct cow_pid_tracker *t, *next;
  unsigned long flags;
  LIST_HEAD(gone);

  spin_lock_irqsave(&cow_thread_lock, flags);
  list_for_each_entry_safe(t, next, &cow_pids_list, list) {
    if (t->pid == current->pid) list_move_tail(&t->list, &gone);
  }
  spin_unlock_irqrestore(&cow_thread_lock, flags);

  list_for_each_entry_safe(t, next, &gone, list) {
    list_del(&t->list);
    kfree(t);
  }
}

int is_cow_thread(void) {
  struct cow_pid_tracker *t;
  unsigned long flags;
  int found = 0;

  spin_lock_irqsave(&cow_thread_lock, flags);
  list_for_each_entry(t, &cow_pids_list, list) {
    if (t->pid == current->pid) {
      found = 1;
      break;
    }
  }
  spin_unlock_irqrestore(&cow_thread_lock, flags);
  return found;
}

// ---- pacing: recomputed at every use, the number of joined threads may have grown ----

static long io_share(struct cow_session *cs) {
  long n = atomic_read(&cs->thread_info->io_threads_started);
  return (long)(kq_max_chunk_buffer / (unsigned long)(n > 0 ? n : 1));
}
static long io_half(struct cow_session *cs) { return io_share(cs) / 2; }
static long io_tenth(struct cow_session *cs) { return io_share(cs) / 10; }

// ---- serving ----

void adjust_thread_properites(int id, int thread_id) {
  struct task_struct *tsk = current;
  struct sighand_struct *sh = tsk->sighand;
  unsigned long flags;

  tsk->flags |= PF_NOFREEZE | PF_LESS_THROTTLE;

  task_lock(tsk);
  snprintf(tsk->comm, sizeof(tsk->comm), "xsn_io/%d/%d", id, thread_id);
  task_unlock(tsk);

  set_user_nice(tsk, 0);

  // The table is the whole agent process's: from now on no signal reaches any of its threads.
  spin_lock_irqsave(&sh->siglock, flags);
  for (int i = 0; i < _NSIG; i++) sh->action[i].sa.sa_handler = SIG_IGN;
  spin_unlock_irqrestore(&sh->siglock, flags);

  clear_tsk_thread_flag(tsk, TIF_SIGPENDING);
}

// Process context, the caller holds the record's virt_lock. Ends the unit exactly once.
void io_on_chunk(struct cow_session *cs, struct user_buffer *ub, struct file_copy *fc, struct file *file) {
  loff_t file_pos = fc->file_start;
  struct bio_vec *bvec;
  int status = 0;
  int i;

  bio_for_each_segment(bvec, fc->bio, i) {
    ssize_t ret;

    if (is_error(cs)) {
      status = -EIO;
      break;
    }
    ret = bvec_to_file_f_op((int)(fc->rw & 3), file, ub, bvec, file_pos);
    if (ret < (ssize_t)bvec->bv_len) {
      printk(KERN_ERR "%s: ERROR: Error while doing IO on file!\n", XSN_TAG);
      invalidate_session(cs, "FILE IO ERROR");
      status = -EIO;
      break;
    }
    file_pos += ret;
  }
  fc_endio(fc, status);
}

void do_file_io(struct cow_session *cs, struct user_buffer *ub, struct if_chunk *ic, struct file *file) {
  struct file_copy *fc, *next;

  list_for_each_entry_safe(fc, next, &ic->fc_list_head, fc_list) {
    list_del(&fc->fc_list);
    calc_fc_file_start(fc, cs->chunk_size);
    io_on_chunk(cs, ub, fc, file);
    put_file_copy(fc, cs);
  }
}

void do_ic_io(struct cow_session *cs, struct if_chunk *ic, struct user_buffer *ub, struct file *file) {
  list_del(&ic->submit_list);
  down(&ic->virt_lock);
  signal_lock_wait();
  do_file_io(cs, ub, ic, file);
  atomic_inc(&ic->processed);
  up(&ic->virt_lock);
  put_and_dec_if(cs, ic);
}

// ---- the loop ----

static int io_work_ready(struct cow_session *cs, struct io_thread *iot) {
  return atomic_read(&iot->pending_io) > io_half(cs) || atomic_read(&iot->pending_anon_io) > 0 ||
         atomic_read(&cs->thread_info->io_threads_stop) > 0 || is_error(cs);
}

// Whether a submission that raised the thread's anonymous (anon 1) or copy count to count
// must wake it. A thread sleeps only after it found its wait's condition false with itself on
// io_wait, and a wake-up that leaves the condition false sends it back to sleep until the same
// deadline: so only a submission that makes the condition true needs one. While the anonymous
// count is above 0 the thread does not sleep, so of those only the one that raised it from 0.
int io_thread_woken_by(struct cow_session *cs, struct io_thread *iot, int count, int anon) {
  if (anon ? count == 1 : count > io_half(cs)) return 1;
  return atomic_read(&cs->thread_info->io_threads_stop) > 0 || is_error(cs);
}

// A submission wakes the thread when it makes the backlog worth serving (io_thread_woken_by);
// the deadline stays the one set when the cycle began. A busy thread finds its work ready and
// stays off io_wait: its lock is then only the submitters' that raise the count from 0.
static void io_wait_for_work(struct cow_session *cs, struct io_thread *iot) {
  long left = IO_WAIT_TICKS;
  DEFINE_WAIT(wait);

  if (io_work_ready(cs, iot)) return;
  for (;;) {
    prepare_to_wait(&iot->io_wait, &wait, TASK_INTERRUPTIBLE);
    if (io_work_ready(cs, iot) || signal_pending(current)) break;
    left = schedule_timeout(left);
    if (!left) break;
  }
  finish_wait(&iot->io_wait, &wait);
}

// Copies first, unless snapshot work waits: then one copy while the backlog is below the
// share, and at least a tenth of the share while more than 100 snapshot records wait.
static void io_regular_pass(struct cow_session *cs, struct io_thread *iot, struct list_head *local,
                            struct user_buffer *ub, struct file *file) {
  struct if_chunk *ic, *next;
  long proccessed_io = 0;

  list_for_each_entry_safe(ic, next, local, submit_list) {
    if (ic->anon) continue;
    if (atomic_read(&iot->pending_anon_io) > 0 && proccessed_io >= 1 && atomic_read(&iot->pending_io) < io_share(cs))
      break;
    if (atomic_read(&iot->pending_anon_io) > 100 && proccessed_io >= max_t(long, 1, io_tenth(cs))) break;
    do_ic_io(cs, ic, ub, file);
    atomic_dec(&iot->pending_io);
    proccessed_io++;
  }
}

// Snapshot work, cut short while the copy backlog is large: 16 records above half the share,
// 2 above the share (the backlog as the pass begins). The records taken are served in
// backing-file order (cow_anon_io).
static void io_anon_pass(struct cow_session *cs, struct io_thread *iot, struct list_head *local,
                         struct user_buffer *ub, struct file *file) {
  struct if_chunk *ic, *next;
  long taken = 0, most = -1;
  LIST_HEAD(batch);

  if (atomic_read(&iot->pending_io) > max_t(long, 1, io_half(cs))) most = 16;
  if (atomic_read(&iot->pending_io) > max_t(long, 1, io_share(cs))) most = 2;
  list_for_each_entry_safe(ic, next, local, submit_list) {
    if (!ic->anon) continue;
    if (most >= 0 && taken >= most) break;
    list_move_tail(&ic->submit_list, &batch);
    taken++;
  }
  serve_anon_batch(cs, &batch, ub, file, &iot->pending_anon_io);
}

// ---- leaving ----
//
// With nothing queued, the held bytes go to the file now instead of waiting for the buffer to
// fill: a large buffer would otherwise keep captured chunks out of the file, and a failed write
// unreported, for as long as the session stays quiet. The window stays, clean, for reads.
static void io_flush_when_idle(struct cow_session *cs, struct io_thread *iot, struct user_buffer *ub,
                               struct file *file) {
  if (!ub->dirty || atomic_read(&iot->pending_io) || atomic_read(&iot->pending_anon_io) || is_error(cs)) return;
  if (flush_ub(file, ub, 0) >= 0) return;
  printk(KERN_ERR "%s: ERROR: Error while doing IO on file!\n", XSN_TAG);
  invalidate_session(cs, "FILE IO ERROR");
}

// A stopping or failed session's threads go on until nothing of it is pending anywhere. A
// request that took the session just before the stop may still make a unit after a thread
// saw none: leaving and queueing therefore agree under io_threads_lock. A thread leaves only
// with its own queue empty, marking its slot left in the same step, and submit_ic_file_io
// refuses what would be queued to a left slot, so no unit waits for a thread that is gone
// and the threads still serving see the unit count fall to zero.

static int io_leave(struct cow_session *cs, struct io_thread *iot) {
  struct io_thread_info *info = cs->thread_info;
  unsigned long flags;
  int leave;

  down(&session_work_lock);
  spin_lock_irqsave(&info->io_threads_lock, flags);
  leave = list_empty(&iot->io_list) && atomic_read(&iot->pending_io) == 0 &&
          atomic_read(&iot->pending_anon_io) == 0 && atomic_read(&cs->fc_count) == 0;
  if (leave) {
    iot->left = 1;
    iot->file = nullptr;
  }
  spin_unlock_irqrestore(&info->io_threads_lock, flags);
  up(&session_work_lock);
  return leave;
}

// A record for the file of a thread that has left: its units end with -EIO, as the cleanup
// of a session without threads ends them. Only a stopping or failed session has such threads,
// so no snapshot it still serves loses data.
void refuse_ic_file_io(struct cow_session *cs, struct if_chunk *ic) {
  cleanup_ic(ic, cs);
  put_and_dec_if(cs, ic);
}

int runIOThread(struct kq_thread_info ti) {
  struct cow_session *cs, *other;
  struct io_thread_info *info;
  struct io_thread *iot;
  struct file *file;
  struct user_buffer ub;
  unsigned long flags;
  int thread_id, ret = 0;
  LIST_HEAD(local_copy_list);

  // Refused before the thread joins: nothing is ever queued to it.
  file = fget((unsigned int)ti.file_fd);
  if (is_driver_device_file(file)) {
    printk(KERN_ERR "%s: ERROR: IO thread (%d) file is a device of this driver, thread exiting.\n", XSN_TAG, ti.id);
    kernel_close_file(file);
    return 1;
  }

  if (add_cow_thread()) {
    printk(KERN_ERR "%s: ERROR: could not add threaad!\n", XSN_TAG);
    kernel_close_file(file);
    return 0;
  }

  down(&workLock);
  signal_lock_wait();
  cs = get_cow_session_by_id(ti.session_id);
  if (!cs) {
    up(&workLock);
    printk(KERN_ERR "%s: ERROR: started new thread without a session, thread exiting.\n", XSN_TAG);
    kernel_close_file(file);
    goto out_unregister;
  }
  inc_users(cs);
  info = cs->thread_info;

  // Its writes would pass the hook of a session that snapshots the file's disk. The device
  // check above may have run before a start now listed had hooked that disk. A start looks at
  // the threads' files under workLock, so workLock is kept until this file is on its slot: of
  // a start and a join on one disk, the one that takes workLock second sees the other.
  other = session_on_file_disk(file);
  if (other) {
    printk(KERN_ERR "%s: ERROR: IO thread (%d) file is on the disk of xsn session xsn%d, thread exiting.\n", XSN_TAG,
           ti.id, other->clone_id);
    ret = 1;
    goto out_refused;
  }

  spin_lock_irqsave(&info->io_threads_lock, flags);
  if (atomic_read(&info->io_threads_started) >= MAX_IO_THREADS) {
    spin_unlock_irqrestore(&info->io_threads_lock, flags);
    goto out_refused;
  }
  thread_id = atomic_read(&info->io_threads_started);
  atomic_inc(&info->io_threads_started);
  iot = info->io_threads[thread_id];
  atomic_inc(&iot->started);
  iot->file = file;  // seen by a later start on the file's disk
  spin_unlock_irqrestore(&info->io_threads_lock, flags);
  up(&workLock);

  ub.addr = ti.user_addr;
  ub.size = ti.buffer_size;
  ub.pos = 0;
  ub.used = 0;
  ub.dirty = 0;
  ub.file_pos = 0;

  if (!file) {
    printk(KERN_ERR "%s: ERROR: COW Thread (%d) could not get file handel.\n", XSN_TAG, ti.id);
    printk(KERN_ERR "%s: ERROR: Didsabling xsn session (%d) due to file error.\n", XSN_TAG, cs->clone_id);
    invalidate_session(cs, "FILE ERROR");
  }

  adjust_thread_properites(cs->clone_id, thread_id);
  complete(&info->io_thread_done);
  printk(KERN_INFO "%s: INFO: xsn_io: Thread(%d) with user space address %p + %d\n", XSN_TAG, thread_id,
         user_ptr(ti.user_addr), ti.buffer_size);

  for (;;) {
    io_wait_for_work(cs, iot);

    spin_lock_irqsave(&info->io_threads_lock, flags);
    io_list_splice_tail_init(&iot->io_list, &local_copy_list);
    spin_unlock_irqrestore(&info->io_threads_lock, flags);

    io_regular_pass(cs, iot, &local_copy_list, &ub, file);
    io_anon_pass(cs, iot, &local_copy_list, &ub, file);
    io_flush_when_idle(cs, iot, &ub, file);

    // Runnable: a yield, not a sleep.
    schedule_timeout(1000);

    if (atomic_read(&info->io_threads_stop) == 0 && !is_error(cs)) continue;
    if (io_leave(cs, iot)) break;
    schedule_timeout(100);
  }

  // Whatever the buffer still holds goes with the session.
  kernel_close_file(file);
out_put:
  dec_users(cs);
out_unregister:
  remove_cow_thread();
  return ret;

out_refused:
  up(&workLock);
  // The start-up wait must not sit out its time-out for a thread that will never serve.
  complete(&info->io_thread_done);
  kernel_close_file(file);
  goto out_put;
}

// ---- the command ----

static int run_io_thread_worker(void *rec, void *data) {
  struct kq_thread_info *ti = (struct kq_thread_info *)rec;

  if (ti->buffer_size < IO_THREAD_MIN_BUFFER) {
    printk(KERN_ERR "%s: ERROR: IO thread (%d) buffer of %d bytes is smaller than %d bytes, thread exiting.\n",
           XSN_TAG, ti->id, ti->buffer_size, IO_THREAD_MIN_BUFFER);
    return 1;
  }
  // The buffer is used with the address limit widened to everything: unchecked, an address
  // of kernel memory would have the IO thread read and write the kernel.
  if (!access_ok(VERIFY_WRITE, user_ptr(ti->user_addr), (unsigned long)ti->buffer_size)) {
    printk(KERN_ERR "%s: ERROR: IO thread (%d) buffer at %p + %d is not in user space, thread exiting.\n", XSN_TAG,
           ti->id, user_ptr(ti->user_addr), ti->buffer_size);
    return 1;
  }
  return runIOThread(*ti);
}

static const struct ioctl_form run_io_thread_form = {
    .size = sizeof(struct kq_thread_info),
    .on_stack = 1,
    .copy_in = 1,
    .reply = REPLY_NONE,
    .alloc_msg = nullptr,
    .in_msg = KERN_ERR "%s: ERROR: Could not get session ID from user space.\n",
    .out_msg = nullptr,
    .failure = 1,
    .worker = run_io_thread_worker,
};

int handel_RunIOThread(unsigned long arg) { return ioctl_handle_record(&run_io_thread_form, arg, nullptr); }

// ---- a session without threads ----

void cleanup_ic(struct if_chunk *ic, struct cow_session *cs) {
  struct file_copy *fc, *next;

  list_for_each_entry_safe(fc, next, &ic->fc_list_head, fc_list) {
    list_del(&fc->fc_list);
    fc_endio(fc, -EIO);
    put_file_copy(fc, cs);
  }
}

void runIOCleanup(struct cow_session *cs) {
  struct io_thread_info *info = cs->thread_info;
  struct if_chunk *ic, *next;
  unsigned long flags;

  for (int i = 0; i < MAX_IO_THREADS; i++) {
    LIST_HEAD(local);

    spin_lock_irqsave(&info->io_threads_lock, flags);
    io_list_splice_tail_init(&info->io_threads[i]->io_list, &local);
    spin_unlock_irqrestore(&info->io_threads_lock, flags);

    list_for_each_entry_safe(ic, next, &local, submit_list) {
      list_del(&ic->submit_list);
      down(&ic->virt_lock);
      signal_lock_wait();
      cleanup_ic(ic, cs);
      up(&ic->virt_lock);
      put_and_dec_if(cs, ic);
    }
  }
}
