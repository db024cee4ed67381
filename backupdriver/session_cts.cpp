// Change-tracking records: making them from a session, finding them for a session or a
// request, starting them, suspending and resuming their tracking, and stopping them at unload.
#include "backupdriver/session_cts.h"

#include "backupdriver/cow.h"
#include "backupdriver/cow_records.h"
#include "backupdriver/cow_request.h"
#include "backupdriver/session.h"
#include "kernel/blkdev.h"
#include "kernel/genhd.h"
#include "kernel/printk.h"
#include "kernel/slab.h"

struct ct_session *alloc_cts_session() {
  struct ct_session *cts = (struct ct_session *)xsn_kzalloc(sizeof(*cts), GFP_KERNEL);

  if (cts) INIT_LIST_HEAD(&cts->list);
  return cts;
}

void put_cts_session(struct ct_session *cts) {
  if (!cts) return;
  BUG_ON(atomic_read(&cts->started));
  if (cts->bdev) bdput(cts->bdev);
  kfree(cts);
}

void populate_cts_cs(struct cow_session *cs, struct ct_session *cts) {
  if (!cs || !cts) return;
  cts->dev = cs->dev;
  cts->major = cs->major;
  cts->first_minor = cs->first_minor;
  cts->start_sect = cs->part.start_sect;
  cts->nr_sects = cs->part.nr_sects;
  atomic_set(&cts->missed_write, 0);
  atomic_set(&cts->started, 0);
  cts->bdev = get_block_device(cs->dev);
}

struct ct_session *get_cts_session_cs(struct cow_session *cs) {
  struct ct_session *cts;

  list_for_each_entry(cts, &ct_list_head, list) {
    if (cts->major == cs->major && cts->first_minor == cs->first_minor &&
        cts->start_sect == cs->part.start_sect && cts->nr_sects == cs->part.nr_sects)
      return cts;
  }
  return nullptr;
}

// The ranges are half open, so a request that starts right behind the first of two adjacent
// partitions is taken for the second alone; a write through the whole disk may begin before a
// tracked range, run into it, and on into the next.
int get_cts_sessions_bio(struct bio *bio, struct ct_session **found, int max) {
  struct gendisk *disk = bio->bi_bdev->bd_disk;
  sector_t sector = bio->bi_sector;
  sector_t end = bio_touched_end(bio);
  struct ct_session *cts;
  int n = 0;

  list_for_each_entry(cts, &ct_list_head, list) {
    if (cts->major != disk->major || cts->first_minor != disk->first_minor) continue;
    if (!(sector < cts->start_sect + cts->nr_sects && cts->start_sect < end)) continue;
    if (atomic_read(&cts->missed_write)) continue;
    if (n == max) {
      // No room to record it: its tracking can no longer say it is complete.
      cts_set_error(cts);
      continue;
    }
    found[n++] = cts;
  }
  return n;
}

void start_cts(struct ct_session *cts) {
  unsigned long flags;

  if (atomic_read(&cts->started)) return;
  spin_lock_irqsave(&ct_list_lock, flags);
  list_add_tail(&cts->list, &ct_list_head);
  atomic_set(&cts->started, 1);
  spin_unlock_irqrestore(&ct_list_lock, flags);
}

void cts_clear_error(struct ct_session *cts) {
  if (cts) atomic_set(&cts->missed_write, 0);
}

void cts_set_error(struct ct_session *cts) {
  if (!cts) return;
  printk(KERN_INFO "%s: INFO: CTS has been disabled %d.%d[%llu+%llu]\n", XSN_TAG, cts->major, cts->first_minor,
         (unsigned long long)cts->start_sect, (unsigned long long)cts->nr_sects);
  atomic_set(&cts->missed_write, 1);
}

// The command-side walkers of the tracking records hold ct_list_lock, not session_list_lock:
// a stop holds that one while it waits for its snapshot device to be given up, and a change
// record reader must not wait behind it.
int any_cts_has_error() {
  struct ct_session *cts;
  unsigned long flags;
  int ret = 0;

  spin_lock_irqsave(&ct_list_lock, flags);
  list_for_each_entry(cts, &ct_list_head, list) {
    if (atomic_read(&cts->started) && atomic_read(&cts->missed_write)) {
      ret = 1;
      break;
    }
  }
  spin_unlock_irqrestore(&ct_list_lock, flags);
  return ret;
}

void error_all_cts() {
  struct ct_session *cts;
  unsigned long flags;

  spin_lock_irqsave(&ct_list_lock, flags);
  list_for_each_entry(cts, &ct_list_head, list) {
    if (atomic_read(&cts->started)) cts_set_error(cts);
  }
  spin_unlock_irqrestore(&ct_list_lock, flags);
}

void clear_all_cts() {
  struct cow_session *cs;

  down(&session_list_lock);
  list_for_each_entry(cs, &session_list_head, list) {
    if (cs->cts) atomic_set(&cs->cts->missed_write, 1);
  }
  up(&session_list_lock);
}

// workLock keeps every other changer of the list away; session_list_lock and ct_list_lock are
// taken for each unlink because the request path and the commands walk the list under them.
// A write that picked the record up before the unlink records into it later, with
// session_start_sem held for reading: the unlink waits for such writes with the semaphore held
// for writing, and counts as a listing, so that a write still to come decides again. Every
// session is gone by now, so once its queued records forget it nothing can reach the record.
void stop_all_cts(struct saved_mrf *table[XSN_MRF_MAJORS][XSN_MRF_MINORS]) {
  struct ct_session *cts, *next;
  struct block_device *bdev;
  unsigned long flags;

  list_for_each_entry_safe(cts, next, &ct_list_head, list) {
    if (!atomic_read(&cts->started)) continue;
    bdev = bdget(cts->dev);
    unset_mrf(bdev, table);
    if (bdev) bdput(bdev);
    atomic_set(&cts->started, 0);

    down_write(&session_start_sem);
    down(&session_list_lock);
    spin_lock_irqsave(&ct_list_lock, flags);
    list_del(&cts->list);
    spin_unlock_irqrestore(&ct_list_lock, flags);
    session_list_gen++;
    up(&session_list_lock);
    up_write(&session_start_sem);

    forget_cts_records(cts);
    put_cts_session(cts);
  }
}
