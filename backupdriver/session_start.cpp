// Session start and stop.
#include "backupdriver/session_start.h"

#include "backupdriver/clone.h"
#include "backupdriver/cow.h"
#include "backupdriver/cow_iothread.h"
#include "backupdriver/cow_request.h"
#include "backupdriver/cow_virt.h"
#include "backupdriver/kfc.h"
#include "backupdriver/mrf.h"
#include "backupdriver/session.h"
#include "backupdriver/session_cts.h"
#include "kernel/genhd.h"
#include "kernel/jiffies.h"
#include "kernel/pause.h"
#include "kernel/printk.h"
#include "kernel/sched.h"
#include "kernel/super.h"

void calcTimeDiff(struct timespec *start, struct timespec *end, struct timespec *timeDiff) {
  timeDiff->tv_sec = end->tv_sec - start->tv_sec;
  timeDiff->tv_nsec = end->tv_nsec - start->tv_nsec;
  if (timeDiff->tv_nsec < 0) {
    timeDiff->tv_nsec += 1000000000L;
    timeDiff->tv_sec -= 1;
  }
}

// The hook a started change-tracking record holds serves every session of its device.
static int cts_started(struct cow_session *cs) { return cs->cts && atomic_read(&cs->cts->started); }

static void unlist_cow_session(struct cow_session *cs) {
  down(&session_list_lock);
  signal_lock_wait();
  list_del_init(&cs->list);
  up(&session_list_lock);
}

// Runs while the file system is frozen: everything that must see the device's writes is in
// place before a writer can run again. 0, or 1 when the hook was refused.
static int hook_and_list(struct cow_session *cs, struct block_device *bdev) {
  if (!cts_started(cs)) {
    if (set_mrf(bdev, cow_request, savedMRFS)) {
      printk(KERN_ERR "%s: ERROR: could not set MRF for new session on device (%d,%d)\n", XSN_TAG, MAJOR(cs->dev),
             MINOR(cs->dev));
      return 1;
    }
    cs->set_mrf = 1;
  }

  // The request path walks both lists under session_list_lock. Raw writes are not held by
  // the freeze: those that decided without this session reach the disk first (see
  // session_start_sem).
  down_write(&session_start_sem);
  down(&session_list_lock);
  signal_lock_wait();
  list_add_tail(&cs->list, &session_list_head);
  if (cs->cts) {
    cts_clear_error(cs->cts);
    start_cts(cs->cts);
  }
  session_list_gen++;
  up(&session_list_lock);
  up_write(&session_start_sem);
  return 0;
}

int start_cow_session(struct cow_session *cs) {
  struct block_device *bdev;
  struct super_block *sb;
  struct timespec t0, t1, t2, diff;
  int clone_id, ret = 1;

  bdev = bdget(cs->dev);
  if (!bdev) {
    printk(KERN_ERR "%s: ERROR: could not get block device for device (%d,%d).\n", XSN_TAG, MAJOR(cs->dev),
           MINOR(cs->dev));
    return 1;
  }
  // Most of the dirty data goes out before the freeze, so the frozen window stays short.
  fsync_bdev(bdev);
  fsync_bdev(bdev);
  fsync_bdev(bdev);
  PAUSE_POINT("start:before-freeze");

  t0 = current_kernel_time();
  // Null also when the freeze could not write out what was acknowledged: no image to take.
  sb = freeze_bdev(bdev);
  if (!sb) {
    printk(KERN_ERR "%s: ERROR: could not freeze block device (%d,%d).\n", XSN_TAG, MAJOR(cs->dev), MINOR(cs->dev));
    thaw_bdev(bdev, nullptr);
    goto out;
  }
  t1 = current_kernel_time();
  cs->snap_info->snap_time = (unsigned long)xtime.tv_sec;
  PAUSE_POINT("start:frozen");

  if (hook_and_list(cs, bdev)) {
    thaw_bdev(bdev, sb);
    goto out;
  }
  thaw_bdev(bdev, sb);
  t2 = current_kernel_time();

  if (!(cs->mode & USER_SPACE_FILE)) {
    printk(KERN_ERR "%s: ERROR: Error: USER_SPACE_FILE was not set!\n", XSN_TAG);
    unlist_cow_session(cs);
    goto out;
  }
  // A failed creation leaves clone_id 0, which the stop's unclone ignores.
  clone_id = blkdev_clone(cs->dev, cs, virt_request);
  if (clone_id <= 0) {
    unlist_cow_session(cs);
    printk(KERN_ERR "%s: ERROR: could not set up clone device for device (%d,%d)\n", XSN_TAG, MAJOR(cs->dev),
           MINOR(cs->dev));
    goto out;
  }

  calcTimeDiff(&t0, &t1, &diff);
  cs->snap_info->sec_get_freez = (unsigned long)diff.tv_sec;
  cs->snap_info->nsec_get_freez = (unsigned long)diff.tv_nsec;
  calcTimeDiff(&t0, &t2, &diff);
  cs->snap_info->sec_froze = (unsigned long)diff.tv_sec;
  cs->snap_info->nsec_froze = (unsigned long)diff.tv_nsec;

  // The watchdog reads listed sessions under session_list_lock.
  down(&session_list_lock);
  signal_lock_wait();
  cs->clone_id = clone_id;
  session_count++;
  up(&session_list_lock);
  ret = 0;
out:
  bdput(bdev);
  return ret;
}

// Gives back the hook the session installed itself, unless its started change-tracking record
// now holds it. 0, or 1 (logged). *bdevp: the block device obtained, or null.
static int release_hook(struct cow_session *cs, struct block_device **bdevp) {
  struct block_device *bdev;
  int ret = 0;

  *bdevp = nullptr;
  if (!cs->set_mrf || cts_started(cs)) return 0;
  bdev = bdget(cs->dev);
  if (!bdev) {
    // The device is gone and its queue with it; the rest of the stop must still run, since
    // the caller frees the session next.
    printk(KERN_ERR "%s: ERROR: could not get block device object for device (%d,%d)\n", XSN_TAG, MAJOR(cs->dev),
           MINOR(cs->dev));
    return 1;
  }
  if (unset_mrf(bdev, savedMRFS)) {
    printk(KERN_ERR "%s: ERROR: could not set MRF to original MRF for device (%d,%d)\n", XSN_TAG, MAJOR(cs->dev),
           MINOR(cs->dev));
    ret = 1;
  }
  fsync_bdev(bdev);
  *bdevp = bdev;
  return ret;
}

int stop_cow_session(struct cow_session *cs) {
  struct io_thread_info *info = cs->thread_info;
  struct block_device *bdev;
  int ret;

  // From here on the origin path takes no new reference on the session.
  atomic_set(&cs->sd, 1);
  blkdev_unclone(cs->clone_id);
  ret = release_hook(cs, &bdev);

  atomic_inc(&info->io_threads_stop);
  for (int i = 0; i < MAX_IO_THREADS; i++)
    if (atomic_read(&info->io_threads[i]->started) > 0) wake_up(&info->io_threads[i]->io_wait);
  // Requests and IO threads drop their references once they see the stop.
  while (get_users(cs)) schedule();

  // No thread is left to serve what is still queued (a session that never had one, or a failed
  // start that met writes before it was unlisted): fail it, so its pages are freed.
  runIOCleanup(cs);
  if (cs->cts && !atomic_read(&cs->cts->started)) {
    put_cts_session(cs->cts);
    cs->cts = nullptr;
  }
  if (cs->cow_file) {
    kernel_close_file(cs->cow_file);
    cs->cow_file = nullptr;
  }
  if (cs->clone_id > 0) {
    down(&session_list_lock);
    signal_lock_wait();
    session_count--;
    up(&session_list_lock);
  }
  if (bdev) {
    fsync_bdev(bdev);
    bdput(bdev);
  }
  return ret;
}

int get_cow_session_count(void) {
  struct cow_session *cs;
  int n = 0;

  list_for_each_entry(cs, &session_list_head, list) n++;
  return n;
}

void stop_all_cow_sessions(void) {
  struct cow_session *cs;

  list_for_each_entry(cs, &session_list_head, list) stop_cow_session(cs);
}
