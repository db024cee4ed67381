// Session commands: the workers and their handlers.
#include "backupdriver/cow_commands.h"

#include <cstring>

#include "backupdriver/clone.h"
#include "backupdriver/cow.h"
#include "backupdriver/cow_iothread.h"
#include "backupdriver/kfc.h"
#include "backupdriver/session.h"
#include "backupdriver/session_new.h"
#include "backupdriver/session_start.h"
#include "kernel/fs.h"
#include "kernel/genhd.h"
#include "kernel/jiffies.h"
#include "kernel/pause.h"
#include "kernel/printk.h"
#include "kernel/semaphore.h"
#include "kernel/slab.h"
#include "kernel/super.h"
#include "kernel/uaccess.h"
#include "kernel/wait.h"

// Starts, stops and queries snapshot sessions on behalf of the control device's commands. A
// handler passes its constant ioctl_form to ioctl_handle_record, which brings the agent's record
// into kernel memory and calls the form's worker; the worker calls the ioctl_ function that does
// the work, and the form decides whether the record goes back. The shared state is
// session_list_head: commands look sessions up under workLock and take session_list_lock inside it
// only for the moment an entry is unlinked or the count is read. A stop first waits until nobody
// but the agent has the snapshot device open, and only then takes the session down.
#define MAX_SESSIONS 16
// Travels in ssr->id, not as the command's result, so the agent can tell this refusal from the
// other failed starts.
#define BACKING_FILE_IN_USE (-2)
// Lies just past the highest clone number, 254, so it can't be mistaken for a session. As a
// worker's result it is merely non-zero, which the form turns into its own failure value.
#define NO_SESSION 255
#define STOP_WAIT_TRIES 1000
#define STOP_WAIT_MS 5
#define THREAD_WAIT_TICKS 30000

// Waits without regard to signals, unlike start and stop, which give up when a signal interrupts
// their wait. The signal to the watchdog must follow the take, since it reports that the lock was
// obtained.
static void lock_work(void) {
  down(&workLock);
  signal_lock_wait();
}

// The caller holds workLock, which keeps the list still during the walk and the session listed
// afterwards. The result may be used only until workLock is dropped, unless a user count is taken
// first.
static struct cow_session *listed_session_by_id(int id) {
  struct cow_session *cs;

  list_for_each_entry(cs, &session_list_head, list) {
    if (cs->clone_id == id) return cs;
  }
  return nullptr;
}

// Start and stop call this after they have dropped workLock, so the number can already include
// what another command did in between.
static int listed_sessions(void) {
  int n;

  down(&session_list_lock);
  signal_lock_wait();
  n = session_count;
  up(&session_list_lock);
  return n;
}

// ---- start and stop ----

struct cow_session *ioctl_start_xsn_session(struct snap_shot_request *ssr) {
  struct cow_session *cs = nullptr, *other;

  if (down_interruptible(&workLock)) return nullptr;
  // Reading session_count without session_list_lock is enough here, because sessions are added and
  // removed under workLock.
  if (session_count >= MAX_SESSIONS) {
    printk(KERN_ERR "%s: ERROR: Reached max simultaneous snapshots. Can not create new snapshots!\n", XSN_TAG);
    goto out;
  }
  // The numbers are packed into a device number as they come, so numbers out of range name
  // another device than they say: a snapshot device among them.
  if (ssr->major == CLONE_MAJOR || MAJOR(MKDEV((unsigned)ssr->major, (unsigned)ssr->minor)) == CLONE_MAJOR) {
    // With 20 minor bits, major 120 and minor 1048576 pack into a device number whose major is
    // 121, so that pair ends here too although neither number is 121.
    printk(KERN_ERR "%s: ERROR: Can not take snapshot of Xsnap Device!\n", XSN_TAG);
    goto out;
  }
  if (atomic_read(&shutdown_requested)) {
    printk(KERN_ERR "%s: ERROR: Driver is currently not accepting new Xsnap sessions request.\n", XSN_TAG);
    goto out;
  }
  list_for_each_entry(other, &session_list_head, list) {
    if (strncmp(ssr->backing_file, other->other_info->backing_file, XSN_PATH_LEN) == 0) {
      // The agent sees this value although the start fails, because the start form copies the
      // record back whatever the worker returned.
      ssr->id = BACKING_FILE_IN_USE;
      printk(KERN_ERR "%s: ERROR: Backing file `%.*s' is already in use by another active session.\n", XSN_TAG,
             XSN_PATH_LEN, ssr->backing_file);
      goto out;
    }
  }
  cs = new_cow_session(ssr);
  if (!cs) {
    printk(KERN_ERR "%s: ERROR: could not create new session for device:(%d,%d).\n", XSN_TAG, ssr->major, ssr->minor);
    goto out;
  }
  printk(KERN_INFO "%s: INFO: starting new session on device:(%d,%d).\n", XSN_TAG, MAJOR(cs->dev), MINOR(cs->dev));
  if (start_cow_session(cs)) {
    printk(KERN_ERR "%s: ERROR: could not start new session for device:(%d,%d).\n", XSN_TAG, MAJOR(cs->dev),
           MINOR(cs->dev));
    // A start that failed part way is taken down with the same two calls as a running session. cs
    // is then cleared, so the caller gets null and never a released session.
    stop_cow_session(cs);
    put_cow_session(cs);
    cs = nullptr;
    goto out;
  }
  printk(KERN_INFO "%s: INFO: session started for device:(%d,%d) with session id: xsn%d\n", XSN_TAG, MAJOR(cs->dev),
         MINOR(cs->dev), cs->clone_id);
  // The reply is filled before workLock is dropped; after that another command may stop the
  // session and release cs.
  ssr->id = cs->clone_id;
  ssr->time = (uint32_t)cs->snap_info->snap_time;
  ssr->sec_froze = (uint32_t)cs->snap_info->sec_froze;
  ssr->nsec_froze = (uint32_t)cs->snap_info->nsec_froze;
  ssr->sec_get_freez = (uint32_t)cs->snap_info->sec_get_freez;
  ssr->nsec_get_freez = (uint32_t)cs->snap_info->nsec_get_freez;
  ssr->mode = cs->mode | 0x2;
out:
  up(&workLock);
  return cs;
}

// Returns 0 once no process other than the agent's has the device open, or 1 after 1000 rounds of
// 5 ms, about 5 s plus the time spent flushing. The first blkdev_shutdown already refuses new
// opens, so the number of openers can only fall from then on; the refusal stays in force after a
// timeout. major serves the flush alone, as the open count is looked up by minor.
int bdev_stop_wait_flush(int major, int minor) {
  for (int tries = 0; tries < STOP_WAIT_TRIES; tries++) {
    struct block_device *bdev = bdget(MKDEV(major, minor));

    if (bdev) {
      // Repeated each round, since a process that still has the device open can dirty more of its
      // buffers between two rounds.
      fsync_bdev(bdev);
      bdput(bdev);
    }
    if (!blkdev_shutdown(minor)) return 0;
    msleep(STOP_WAIT_MS);
  }
  return 1;
}

// Copies the text and its terminator and leaves the rest of dst alone: "/a" moves 3 bytes. At most
// XSN_PATH_LEN bytes are written, so dst must have that room, and src must end within that length
// for dst to be terminated.
static void copy_string(char *dst, const char *src) { memcpy(dst, src, strnlen(src, XSN_PATH_LEN - 1) + 1); }

int ioctl_stop_xsn_session(struct snap_shot_request *ssr) {
  struct cow_session *cs;
  int ret = 0;

  if (down_interruptible(&workLock)) return 1;
  // Every change of the list is made under workLock, so the lookup and the wait for the
  // snapshot device (up to about 5 s) need no session_list_lock: the origin path, which takes
  // it for every request, is not held up by a stop that waits.
  cs = listed_session_by_id(ssr->id);
  // An id without a session gives 0, so stopping a session twice is no error.
  if (!cs) goto out;
  if (bdev_stop_wait_flush(CLONE_MAJOR, ssr->id)) {
    printk(KERN_ERR "%s: ERROR: Can not stop mounted xsn session xsn%d, please unmount and try again.\n", XSN_TAG,
           ssr->id);
    ret = 1;
    goto out;
  }
  printk(KERN_INFO "%s: INFO: stopping xsn session xsn%d.\n", XSN_TAG, ssr->id);
  down(&session_list_lock);
  signal_lock_wait();
  // The snapshot device refuses the agent before origin writes stop being preserved: once the
  // session is off the list, they pass it by.
  atomic_set(&cs->sd, 1);
  list_del_init(&cs->list);
  up(&session_list_lock);
  PAUSE_POINT("stop:unlisted");
  // The path has to be taken before put_cow_session, after which cs must not be touched; ssr
  // belongs to the caller and outlives it.
  copy_string(ssr->backing_file, cs->other_info->backing_file);
  stop_cow_session(cs);
  put_cow_session(cs);
  printk(KERN_INFO "%s: INFO: xsn session xsn%d stopped.\n", XSN_TAG, ssr->id);
out:
  up(&workLock);
  return ret;
}

// Takes no workLock itself, so the caller must keep session commands out for the whole walk. It
// gives up at the first session whose device stays open: those before it are gone, while that one
// and the later ones remain listed. Each busy device can cost the full wait of about 5 s.
int stop_all_xsn_sessions(void) {
  struct cow_session *cs, *next;

  list_for_each_entry_safe(cs, next, &session_list_head, list) {
    // Kept in a local because the last message is printed after cs has been given up.
    int id = cs->clone_id;

    if (bdev_stop_wait_flush(CLONE_MAJOR, id)) {
      printk(KERN_ERR "%s: ERROR: Can not stop mounted xsn session xsn%d, please unmount and try again.\n", XSN_TAG,
             id);
      return 1;
    }
    printk(KERN_INFO "%s: INFO: stopping xsn session xsn%d.\n", XSN_TAG, id);
    stop_cow_session(cs);
    down(&session_list_lock);
    signal_lock_wait();
    list_del_init(&cs->list);
    up(&session_list_lock);
    put_cow_session(cs);
    printk(KERN_INFO "%s: INFO: xsn session xsn%d stopped.\n", XSN_TAG, id);
  }
  return 0;
}

// ---- queries ----

int ioctl_get_xsn_device(struct snap_shot_request *ssr) {
  struct cow_session *cs;
  int ret = NO_SESSION;

  lock_work();
  list_for_each_entry(cs, &session_list_head, list) {
    if ((int)MAJOR(cs->dev) == ssr->major && (int)MINOR(cs->dev) == ssr->minor) {
      ssr->id = cs->clone_id;
      ret = 0;
      break;
    }
  }
  up(&workLock);
  return ret;
}

// A name of the session gs->id into gs->string, with its terminator: 0, or 255 without a session.
static int get_session_string(struct get_string *gs, size_t field) {
  struct cow_session *cs;
  int ret = NO_SESSION;

  lock_work();
  cs = listed_session_by_id(gs->id);
  if (cs) {
    // field is the byte offset of a path inside other_info, which lets one body serve both the
    // device path and the backing file.
    copy_string(gs->string, (const char *)cs->other_info + field);
    ret = 0;
  }
  up(&workLock);
  return ret;
}

int ioctl_get_real_device_path(struct get_string *gs) {
  return get_session_string(gs, offsetof(struct other_info, device_path));
}

int ioctl_get_backing_file(struct get_string *gs) {
  return get_session_string(gs, offsetof(struct other_info, backing_file));
}

int ioctl_get_session_error(struct get_string *gs) {
  struct cow_session *cs;

  lock_work();
  cs = listed_session_by_id(gs->id);
  if (cs) {
    get_session_error_msg(cs, gs->string);
  } else {
    // A number without a session is answered like a session without an error, and the result is 0
    // in both cases. Clearing the whole field first keeps the tail of the text the agent sent from
    // following the short answer.
    memset(gs->string, 0, sizeof gs->string);
    strcpy(gs->string, "NO ERROR");
  }
  up(&workLock);
  return 0;
}

int ioctl_get_session_list_count(void) {
  struct cow_session *cs;
  int n = 0;

  lock_work();
  list_for_each_entry(cs, &session_list_head, list) n++;
  up(&workLock);
  return n;
}

// Fills at most size entries in list order and leaves the others as the caller prepared them.
// Holding workLock throughout makes the entries one consistent set of sessions.
int ioctl_get_session_list(struct session_list *ls, int size) {
  struct cow_session *cs;
  int n = 0;

  lock_work();
  list_for_each_entry(cs, &session_list_head, list) {
    struct session_list *e;

    if (n >= size) break;
    e = &ls[n];
    e->id = cs->clone_id;
    e->time = (uint32_t)cs->snap_info->snap_time;
    e->changed_blocks = get_chunk_pos(cs);
    e->block_size = (uint32_t)cs->chunk_size;
    e->sec_get_freez = (uint32_t)cs->snap_info->sec_get_freez;
    e->nsec_get_freez = (uint32_t)cs->snap_info->nsec_get_freez;
    e->sec_froze = (uint32_t)cs->snap_info->sec_froze;
    e->nsec_froze = (uint32_t)cs->snap_info->nsec_froze;
    e->mode = cs->mode;
    e->error = atomic_read(&cs->error);
    n++;
  }
  up(&workLock);
  return 0;
}

int ioctl_set_session_file(struct set_cow_file *scf) {
  struct cow_session *cs;
  struct file *file;
  int ret = 0;

  lock_work();
  cs = listed_session_by_id(scf->id);
  if (!cs) goto out;
  // The file can be set once per session; a second attempt fails and leaves the first file in
  // place.
  if (cs->cow_file) {
    printk(KERN_ERR "%s: ERROR: cow file already set on xsn session with id: %d.\n", XSN_TAG, scf->id);
    ret = 1;
    goto out;
  }
  // The descriptor is looked up in the calling process's table, so this must run in the agent's
  // own ioctl call. fget takes a reference, which on success stays with cs->cow_file, so the file
  // remains usable after the agent closes its descriptor.
  file = fget((unsigned int)scf->fd);
  if (!file) {
    printk(KERN_ERR "%s: ERROR: could not get file for fd: %d.\n", XSN_TAG, scf->fd);
    ret = 1;
    goto out;
  }
  if (is_driver_device_file(file)) {
    printk(KERN_ERR "%s: ERROR: cow file for xsn session with id: %d is a device of this driver, refused.\n", XSN_TAG,
           scf->id);
    kernel_close_file(file);
    ret = 1;
    goto out;
  }
  cs->cow_file = file;
  strncpy(cs->other_info->backing_file, scf->backing_file, XSN_PATH_LEN);
  // strncpy writes no terminator when the source fills all XSN_PATH_LEN bytes, and later readers
  // of the path treat it as a string.
  cs->other_info->backing_file[XSN_PATH_LEN - 1] = '\0';
out:
  up(&workLock);
  return ret;
}

// ---- the two thread commands ----

static int thread_wait_worker(void *rec, void *data) {
  auto *ssr = (struct snap_shot_request *)rec;
  struct cow_session *cs;

  lock_work();
  cs = get_cow_session_by_id(ssr->id);
  if (cs) inc_users(cs);
  up(&workLock);
  if (!cs) return 1;
  if (!wait_for_completion_timeout(&cs->thread_info->io_thread_done, THREAD_WAIT_TICKS)) {
    printk(KERN_ERR "%s: ERROR: Backing thread for session %d did not start after %d msecs!\n", XSN_TAG, ssr->id,
           THREAD_WAIT_TICKS);
    dec_users(cs);
    return 1;
  }
  dec_users(cs);
  return 0;
}

// Ends a session whose IO threads never came up. The result is 1 when such a session was found,
// which reaches the agent as -1, and 0 when threads are running or no session has that id.
static int no_thread_shutdown_worker(void *rec, void *data) {
  auto *ssr = (struct snap_shot_request *)rec;
  struct cow_session *cs;
  int shut = 0;

  lock_work();
  cs = get_cow_session_by_id(ssr->id);
  if (cs && atomic_read(&cs->thread_info->io_threads_started) <= 0) {
    invalidate_session(cs, "NO THREADS");
    printk(KERN_ERR "%s: ERROR: xsnap session xsn%d had no threads running, shutting down!\n", XSN_TAG, cs->clone_id);
    runIOCleanup(cs);
    shut = 1;
  }
  up(&workLock);
  // Called only after workLock is released, because the stop takes that semaphore itself and it
  // can't be taken twice by one thread. The stop looks the id up afresh, so a session that another
  // command ended in the gap does no harm.
  if (shut) ioctl_stop_xsn_session(ssr);
  return shut;
}

// ---- handlers ----

#define S1 KERN_ERR "%s: ERROR: Could not allocate kernel snapshot request.\n"
#define S2 KERN_ERR "%s: ERROR: Could not copy snapshot request from user space.\n"
#define S3 KERN_ERR "%s: ERROR: Could not copy snapshot request to user space.\n"
#define G1 KERN_ERR "%s: ERROR: Could not allocate string.\n"
#define G2 KERN_ERR "%s: ERROR: Could not copy string request from user space.\n"
#define G3 KERN_ERR "%s: ERROR: Could not copy string erquest to user space.\n"
#define L1 KERN_ERR "%s: ERROR: Could not allocate session list.\n"
#define L2 KERN_ERR "%s: ERROR: Could not copy session list to user space.\n"

// The started session is handed to the handler, which ends it again if the reply is lost.
static int start_worker(void *rec, void *data) {
  auto *ssr = (struct snap_shot_request *)rec;
  struct cow_session *cs = ioctl_start_xsn_session(ssr);

  *(struct cow_session **)data = cs;
  // Set after a failed start as well, since the record goes back to the agent either way.
  ssr->active_sessions = listed_sessions();
  return cs ? 0 : 1;
}

// The values follow the field order of ioctl_form: size, on_stack, copy_in, reply, the three
// messages, failure, worker.
static const struct ioctl_form start_form = {
    sizeof(struct snap_shot_request), 0, 1, REPLY_ALWAYS, S1, S2, S3, -1, start_worker,
};

int handle_ioctlStartXS2(unsigned long arg) {
  struct cow_session *cs = nullptr;
  int ret = ioctl_handle_record(&start_form, arg, &cs);

  // cs is set only if the worker ran and the session started, so a failure together with cs means
  // the copy back failed. The agent never learned the session's number and could not stop it, so
  // it is ended here.
  if (ret && cs) {
    lock_work();
    atomic_set(&cs->sd, 1);  // refused before it is unlisted, as in a stop
    down(&session_list_lock);
    signal_lock_wait();
    list_del_init(&cs->list);
    up(&session_list_lock);
    stop_cow_session(cs);
    put_cow_session(cs);
    up(&workLock);
  }
  return ret;
}

static int stop_worker(void *rec, void *data) {
  auto *ssr = (struct snap_shot_request *)rec;
  int ret = ioctl_stop_xsn_session(ssr);

  ssr->active_sessions = listed_sessions();
  return ret;
}

static int get_device_worker(void *rec, void *data) { return ioctl_get_xsn_device((struct snap_shot_request *)rec); }
static int device_path_worker(void *rec, void *data) { return ioctl_get_real_device_path((struct get_string *)rec); }
static int backing_file_worker(void *rec, void *data) { return ioctl_get_backing_file((struct get_string *)rec); }
static int session_error_worker(void *rec, void *data) { return ioctl_get_session_error((struct get_string *)rec); }
// The 16 must match the array size in list_form, or entries would be written past the record. It
// also equals MAX_SESSIONS, so no session is cut off.
static int list_worker(void *rec, void *data) { return ioctl_get_session_list((struct session_list *)rec, 16); }
static int set_file_worker(void *rec, void *data) { return ioctl_set_session_file((struct set_cow_file *)rec); }

// The array GetXSList2 asks for is the worker's own: allocated, filled and copied out here.
static int list2_worker(void *rec, void *data) {
  auto *req = (struct session_list_request *)rec;
  struct session_list *ls;
  size_t bytes;
  int ret = 0;

  if (req->size == 0) return 0;
  // The multiplication is checked because a wrapped product would allocate fewer bytes than the
  // req->size entries that the fill below may write.
  if (req->size < 0 || __builtin_mul_overflow((size_t)req->size, sizeof(struct session_list), &bytes) ||
      !(ls = (struct session_list *)kmalloc(bytes, GFP_KERNEL))) {
    printk(L1, XSN_TAG);
    return 1;
  }
  // Entries beyond the last session reach the agent as zeros instead of old kernel memory.
  memset(ls, 0, bytes);
  ioctl_get_session_list(ls, req->size);
  if (copy_to_user(user_ptr(req->sl), ls, bytes)) ret = 1;
  kfree(ls);
  return ret;
}

// With no message for the copy back, a lost reply is not logged, yet the command still returns -1.
static const struct ioctl_form stop_form = {
    sizeof(struct snap_shot_request), 0, 1, REPLY_ALWAYS, S1, S2, nullptr, -1, stop_worker,
};
// Without a matching session nothing is copied back, so the agent's record keeps its former
// contents.
static const struct ioctl_form get_device_form = {
    sizeof(struct snap_shot_request), 0, 1, REPLY_ON_SUCCESS, S1, S2, S3, -1, get_device_worker,
};
static const struct ioctl_form device_path_form = {
    sizeof(struct get_string), 0, 1, REPLY_ALWAYS, G1, G2, G3, -1, device_path_worker,
};
static const struct ioctl_form backing_file_form = {
    sizeof(struct get_string), 0, 1, REPLY_ALWAYS, G1, G2, G3, -1, backing_file_worker,
};
static const struct ioctl_form session_error_form = {
    sizeof(struct get_string), 0, 1, REPLY_ALWAYS, G1, G2, G3, -1, session_error_worker,
};
// Each way the whole array of 16 is copied, so entries beyond the last session return to the agent
// as it sent them.
static const struct ioctl_form list_form = {
    16 * sizeof(struct session_list), 0, 1, REPLY_ALWAYS, L1, nullptr, L2, -1, list_worker,
};
// The small request lives in the form's stack frame, so it must stay within IOCTL_STACK_RECORD_MAX
// bytes and needs no allocation message. Nothing is replied through the form, as the worker copies
// the array out itself.
static const struct ioctl_form list2_form = {
    sizeof(struct session_list_request), 1, 1, REPLY_NONE, nullptr,
    KERN_ERR "%s: ERROR: Could not copy session list requset from user space.\n", nullptr, -1, list2_worker,
};
// Failure is reported as 1 here, where the other forms in this group use -1.
static const struct ioctl_form set_file_form = {
    sizeof(struct set_cow_file), 0, 1, REPLY_NONE, KERN_ERR "%s: ERROR: Could not allocate set file request.\n",
    KERN_ERR "%s: ERROR: Could not copy set file requset from user space.\n", nullptr, 1, set_file_worker,
};
static const struct ioctl_form thread_wait_form = {
    sizeof(struct snap_shot_request), 0, 1, REPLY_NONE, S1, S2, nullptr, -1, thread_wait_worker,
};
// The stop inside the worker writes the backing file's path into the record, but that is dropped;
// the agent gets only the result.
static const struct ioctl_form no_thread_shutdown_form = {
    sizeof(struct snap_shot_request), 0, 1, REPLY_NONE, S1, S2, nullptr, -1, no_thread_shutdown_worker,
};

int handle_ioctlStopXS(unsigned long arg) { return ioctl_handle_record(&stop_form, arg, nullptr); }
int handle_ioctlGetXSDev(unsigned long arg) { return ioctl_handle_record(&get_device_form, arg, nullptr); }
int handle_ioctlGetDevPath(unsigned long arg) { return ioctl_handle_record(&device_path_form, arg, nullptr); }
int handle_ioctlGetBackingFile(unsigned long arg) { return ioctl_handle_record(&backing_file_form, arg, nullptr); }
int handle_ioctlGetSessionError(unsigned long arg) { return ioctl_handle_record(&session_error_form, arg, nullptr); }
int handle_ioctlGetXSList(unsigned long arg) { return ioctl_handle_record(&list_form, arg, nullptr); }
int handle_ioctlGetXSList2(unsigned long arg) { return ioctl_handle_record(&list2_form, arg, nullptr); }
int handle_SetCowFile(unsigned long arg) { return ioctl_handle_record(&set_file_form, arg, nullptr); }
int handle_ioctlThreadWaitTimeout(unsigned long arg) { return ioctl_handle_record(&thread_wait_form, arg, nullptr); }
int handle_ioctlNoThreadShutdown(unsigned long arg) {
  return ioctl_handle_record(&no_thread_shutdown_form, arg, nullptr);
}

// Uses no form because nothing is read from the agent. The count goes to the user address as 32
// bits, and the command's result says only whether that copy succeeded.
int handle_ioctlGetXSListCount(unsigned long arg) {
  int32_t n = ioctl_get_session_list_count();

  return copy_to_user(user_ptr(arg), &n, sizeof n) ? -1 : 0;
}
