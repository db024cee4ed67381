// The change-record queue: recording writes, draining them to the agent, the flushes at last
// close and at unload, and the three change-record commands.
#include "backupdriver/cow_records.h"

#include <cstdint>
#include <cstring>

#include "backupdriver/cow.h"
#include "kernel/bio.h"
#include "kernel/blkdev.h"
#include "kernel/genhd.h"
#include "kernel/printk.h"
#include "kernel/uaccess.h"

// Runs on the request paths of any process and in completion context: the record is had
// without sleeping and the lock is held only to queue it and wake the readers.
void record_change(struct ct_session *cts, struct bio *bio, int virt) {
  struct change_record *rc;
  unsigned long flags;

  if (!cts || atomic_read(&cts->missed_write)) return;

  rc = alloc_change_record();
  if (!rc) {
    cts_set_error(cts);
    return;
  }
  memset(rc, 0, sizeof(*rc));
  rc->num_sectors = bio->bi_size >> 9;
  if (bio->bi_size & 511) rc->num_sectors++;
  if (!virt) {
    rc->major = cts->dev >> 20;
    rc->minor = cts->dev & 0xffff;
    rc->start_sector = bio->bi_sector - cts->start_sect;
    // A write through the whole disk may begin before the tracked range: its record begins
    // with the range.
    if (bio->bi_sector < cts->start_sect) {
      rc->start_sector = 0;
      rc->num_sectors -= min_t(sector_t, rc->num_sectors, cts->start_sect - bio->bi_sector);
    }
    // And it may run past the range's end into the next one, which gets its own record.
    if (rc->start_sector + rc->num_sectors > cts->nr_sects)
      rc->num_sectors = cts->nr_sects > rc->start_sector ? cts->nr_sects - rc->start_sector : 0;
  } else {
    rc->major = bio->bi_bdev->bd_disk->major;
    rc->minor = bio->bi_bdev->bd_disk->first_minor;
    rc->start_sector = bio->bi_sector;
  }
  rc->cts = cts;

  spin_lock_irqsave(&record_list_lock, flags);
  list_add_tail(&rc->list, &record_list);
  atomic_inc(&record_list_lenght);
  wake_up_all(&record_list_wait_queue);
  spin_unlock_irqrestore(&record_list_lock, flags);
}

// A signal ends the wait like the two other conditions and the call goes on with what is
// there: the agent then learns from inqueue how much it left behind.
int ioctl_get_changed_records(struct change_recrod_request *crr, struct change_record_usr *cru) {
  const int size = crr->size;
  struct change_record *rc;
  unsigned long flags;
  int taken = 0;

  if (atomic_read(&record_list_lenght) < size && !atomic_read(&record_list_unblock))
    (void)wait_event_interruptible(record_list_wait_queue, atomic_read(&record_list_lenght) >= size ||
                                                               atomic_read(&record_list_unblock));
  atomic_set(&record_list_unblock, 0);

  crr->tracking = 1;
  spin_lock_irqsave(&record_list_lock, flags);
  while (taken < size && !list_empty(&record_list)) {
    rc = list_entry(record_list.next, struct change_record, list);
    list_del(&rc->list);
    if (rc->cts && atomic_read(&rc->cts->missed_write)) crr->tracking = 0;
    cru[taken].major = rc->major;
    cru[taken].minor = rc->minor;
    cru[taken].start_sector = rc->start_sector;
    cru[taken].num_sectors = rc->num_sectors;
    taken++;
    put_change_record(rc);
    atomic_dec(&record_list_lenght);
  }
  crr->inqueue = atomic_read(&record_list_lenght);
  spin_unlock_irqrestore(&record_list_lock, flags);
  // Looked at once the records are taken: a device that lost a write before then, with none of
  // its records among them, would otherwise be reported complete.
  if (any_cts_has_error()) crr->tracking = 0;
  return taken;
}

// Empties the queue onto dropped; suspend: mark the tracking record of each record, whose
// changes are lost with it.
static void take_all_records(struct list_head *dropped, int suspend) {
  struct change_record *rc;
  unsigned long flags;

  spin_lock_irqsave(&record_list_lock, flags);
  list_for_each_entry(rc, &record_list, list) {
    if (suspend && rc->cts) atomic_set(&rc->cts->missed_write, 1);
    atomic_dec(&record_list_lenght);
  }
  list_splice_init(&record_list, dropped);
  spin_unlock_irqrestore(&record_list_lock, flags);
}

static void release_readers() {
  atomic_inc(&record_list_unblock);
  wake_up_all(&record_list_wait_queue);
}

static void free_records(struct list_head *dropped) {
  struct change_record *rc, *next;

  list_for_each_entry_safe(rc, next, dropped, list) {
    list_del(&rc->list);
    put_change_record(rc);
  }
}

void safe_flush_changed_records() {
  LIST_HEAD(dropped);

  take_all_records(&dropped, 1);
  release_readers();
  free_records(&dropped);
}

// No hook is left and no write adds records any more, but an agent thread may still be
// inside GetChangedRecords: the queue is emptied under its lock all the same.
void shutdown_flush_changed_recores() {
  LIST_HEAD(dropped);

  release_readers();
  take_all_records(&dropped, 0);
  free_records(&dropped);
}

void forget_cts_records(struct ct_session *cts) {
  struct change_record *rc;
  unsigned long flags;

  spin_lock_irqsave(&record_list_lock, flags);
  list_for_each_entry(rc, &record_list, list) {
    if (rc->cts == cts) rc->cts = nullptr;
  }
  spin_unlock_irqrestore(&record_list_lock, flags);
}

// ---- commands ----

// What the worker leaves for the handler once the request is copied back.
struct changed_records_call {
  struct change_record_usr *cru;  // the kernel array
  size_t bytes;                   // its size, copied out whole
  user_ptr32 ucru;                // the agent's array
  int n;                          // records moved
};

// The kernel array is allocated here, after the request is in, because its size comes from
// the request; the largest size is what one allocation can give.
static int get_changed_records_worker(void *rec, void *data) {
  struct change_recrod_request *crr = (struct change_recrod_request *)rec;
  struct changed_records_call *call = (struct changed_records_call *)data;

  if (crr->size >= 0 && (size_t)crr->size <= SIZE_MAX / sizeof(struct change_record_usr)) {
    call->bytes = (size_t)crr->size * sizeof(struct change_record_usr);
    call->cru = (struct change_record_usr *)kmalloc(call->bytes, GFP_KERNEL);
  }
  if (!call->cru) {
    printk(KERN_ERR "%s: ERROR: Could not allocate cru.\n", XSN_TAG);
    return -1;
  }
  memset(call->cru, 0, call->bytes);
  call->ucru = crr->cru;
  call->n = ioctl_get_changed_records(crr, call->cru);
  return 0;
}

static const struct ioctl_form get_changed_records_form = {
    .size = sizeof(struct change_recrod_request),
    .on_stack = 1,
    .copy_in = 1,
    .reply = REPLY_ON_SUCCESS,
    .alloc_msg = nullptr,
    .in_msg = KERN_ERR "%s: ERROR: Could not copy request from user space.",
    .out_msg = KERN_ERR "%s: ERROR: Failed to copy crr to user space, change tracking is now being disabled.\n",
    .failure = -1,
    .worker = get_changed_records_worker,
};

// The records moved are gone from the queue even when a copy back fails. The agent never saw
// them, so every tracking record is marked as having missed writes, as the messages say:
// otherwise later answers would report complete tracking with changes lost. A failed answer
// that moved no record lost nothing and leaves tracking alone.
int handle_ioctlGetChangedRecords(unsigned long arg) {
  struct changed_records_call call = {};
  int ret;

  ret = ioctl_handle_record(&get_changed_records_form, arg, &call);
  if (!ret && copy_to_user(user_ptr(call.ucru), call.cru, call.bytes)) {
    printk(KERN_ERR "%s: ERROR: failed to copy cru to user space, change tracking is now being disabled.\n",
           XSN_TAG);
    ret = -1;
  }
  if (ret && call.n > 0) error_all_cts();
  kfree(call.cru);
  return ret ? -1 : call.n;
}

int handle_ioctlUnblockChangeRecords(unsigned long arg) {
  release_readers();
  return 0;
}

int handle_ioctlErrorCTS(unsigned long arg) {
  error_all_cts();
  return 0;
}
