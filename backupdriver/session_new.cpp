// Session creation from the agent's snapshot request.
#include "backupdriver/session_new.h"

#include <cstdio>
#include <cstring>

#include "backupdriver/chunk.h"
#include "backupdriver/clone.h"
#include "backupdriver/cow.h"
#include "backupdriver/session.h"
#include "backupdriver/session_cts.h"
#include "kernel/fs.h"
#include "kernel/genhd.h"
#include "kernel/printk.h"
#include "kernel/slab.h"
#include "kernel/spinlock.h"
#include "kernel/super.h"

#define COW_CHUNK_SIZE 0x10000

void lock_bdev(struct block_device *bdev) { down(&bdev->bd_mount_sem); }

void unlock_bdev(struct block_device *bdev) { up(&bdev->bd_mount_sem); }

// The agent's strings may fill their fields without a terminator; the copy never reads past the
// source field and always ends within its own.
static void copy_field(char *dst, size_t dst_len, const char *src, size_t src_len) {
  size_t n = strnlen(src, src_len);

  if (n >= dst_len) n = dst_len - 1;
  memcpy(dst, src, n);
  dst[n] = '\0';
}

static void fill_names(struct other_info *oi, struct snap_shot_request *ssr, int replica) {
  copy_field(oi->device_name, sizeof(oi->device_name), ssr->device_name, sizeof(ssr->device_name));
  snprintf(oi->backing_file, sizeof(oi->backing_file), "%.*s.cow_xsn%d",
           (int)strnlen(ssr->backing_file, sizeof(ssr->backing_file)), ssr->backing_file, replica);
  copy_field(oi->device_path, sizeof(oi->device_path), ssr->device_path, sizeof(ssr->device_path));
  copy_field(oi->backing_device, sizeof(oi->backing_device), ssr->backing_dev, sizeof(ssr->backing_dev));
}

// Only the look-up holds the mount semaphore: mount and unmount cannot change what is mounted
// while it runs. 1 when a file system is mounted on bdev.
static int is_mounted(struct block_device *bdev) {
  struct super_block *sb;

  lock_bdev(bdev);
  sb = get_super(bdev);
  if (sb) drop_super(sb);
  unlock_bdev(bdev);
  return sb != nullptr;
}

// The disk file is a block device of (the whole disk or one of its partitions), or null.
static struct gendisk *file_disk(struct file *file) {
  struct inode *inode = file && file->f_dentry ? file->f_dentry->d_inode : nullptr;

  return inode && S_ISBLK(inode->i_mode) && inode->i_bdev ? inode->i_bdev->bd_disk : nullptr;
}

// 1 when file is a block device of disk.
static int file_on_disk(struct file *file, struct gendisk *disk) { return file_disk(file) == disk; }

struct cow_session *session_on_file_disk(struct file *file) {
  struct gendisk *disk = file_disk(file);
  struct cow_session *cs;

  if (!disk) return nullptr;
  list_for_each_entry(cs, &session_list_head, list) {
    if (disk->major == cs->major && disk->first_minor == cs->first_minor) return cs;
  }
  return nullptr;
}

// A session's IO threads write their backing files past the hook, uncopied: a snapshot of a
// disk that holds one of them would not keep its image. 1 when a listed session has its
// backing file, or an IO thread its file, on disk. The caller holds workLock, so no session
// and no backing file of a session goes meanwhile, and no thread takes a slot with its file
// (a join holds workLock from its own check, session_on_file_disk, until then); a file is
// put on and taken off its slot under io_threads_lock.
static int holds_backing_store(struct gendisk *disk) {
  struct cow_session *cs;
  unsigned long flags;
  int found;

  list_for_each_entry(cs, &session_list_head, list) {
    struct io_thread_info *info = cs->thread_info;

    if (file_on_disk(cs->cow_file, disk)) return 1;
    found = 0;
    spin_lock_irqsave(&info->io_threads_lock, flags);
    for (int i = 0; i < MAX_IO_THREADS && !found; i++) found = file_on_disk(info->io_threads[i]->file, disk);
    spin_unlock_irqrestore(&info->io_threads_lock, flags);
    if (found) return 1;
  }
  return 0;
}

// The range of the disk the session covers: the partition's, or the whole disk's. 0, or 1 when
// the device is not open, so that its disk is unknown.
static int set_geometry(struct cow_session *cs, struct block_device *bdev) {
  struct request_queue *q;

  if (bdev->bd_part) {
    cs->part = *bdev->bd_part;
  } else {
    if (!bdev->bd_disk) return 1;
    memset(&cs->part, 0, sizeof(cs->part));
    cs->part.start_sect = 0;
    cs->part.nr_sects = get_capacity(bdev->bd_disk);
    cs->part.partno = 0;
  }
  cs->major = bdev->bd_disk->major;
  cs->first_minor = bdev->bd_disk->first_minor;
  q = bdev->bd_disk->queue;
  cs->hw_sector_size = q && q->hardsect_size ? q->hardsect_size : 512;
  return 0;
}

struct cow_session *new_cow_session(struct snap_shot_request *ssr) {
  struct cow_session *cs = nullptr;
  struct block_device *bdev;
  int replica = next_replica();
  dev_t dev = MKDEV((unsigned)ssr->major, (unsigned)ssr->minor);
  unsigned buckets;

  // Numbers out of range would name another device than the one asked for: no such device.
  bdev = (unsigned)ssr->major == MAJOR(dev) && (unsigned)ssr->minor == MINOR(dev) ? bdget(dev) : nullptr;
  if (!bdev) {
    printk(KERN_ERR "%s: ERROR: could not get block device info for (%d,%d).\n", XSN_TAG, ssr->major, ssr->minor);
    printk(KERN_ERR "%s: ERROR: please check that the device (%d,%d) is mounted!\n", XSN_TAG, ssr->major,
           ssr->minor);
    return nullptr;
  }
  if (!is_mounted(bdev)) {
    printk(KERN_ERR "%s: ERROR: please check that the device (%d,%d) is mounted!\n", XSN_TAG, MAJOR(dev),
           MINOR(dev));
    goto out_clean;
  }
  if (bdev->bd_disk && holds_backing_store(bdev->bd_disk)) {
    printk(KERN_ERR "%s: ERROR: device (%d,%d) holds the backing file of an active session, refused.\n", XSN_TAG,
           MAJOR(dev), MINOR(dev));
    goto out_clean;
  }

  cs = alloc_cow_session();
  if (!cs) {
    printk(KERN_ERR "%s: ERROR: could not allocate new cow session for (%d,%d).\n", XSN_TAG, MAJOR(dev), MINOR(dev));
    goto out_clean;
  }
  cs->thread_info = (struct io_thread_info *)xsn_kzalloc(sizeof(*cs->thread_info), GFP_KERNEL);
  if (!cs->thread_info) {
    printk(KERN_ERR "%s: ERROR: cound not allocate thread info storage for (%d,%d).\n", XSN_TAG, MAJOR(dev),
           MINOR(dev));
    goto out_clean;
  }
  cs->snap_info = (struct snap_info *)xsn_kzalloc(sizeof(*cs->snap_info), GFP_KERNEL);
  if (!cs->snap_info) {
    printk(KERN_ERR "%s: ERROR: could not allocate snap info storage for (%d,%d).\n", XSN_TAG, MAJOR(dev),
           MINOR(dev));
    goto out_clean;
  }
  cs->other_info = (struct other_info *)xsn_kzalloc(sizeof(*cs->other_info), GFP_KERNEL);
  if (!cs->other_info) {
    printk(KERN_ERR "%s: ERROR: could not allocate other info storage for (%d,%d).\n", XSN_TAG, MAJOR(dev),
           MINOR(dev));
    goto out_clean;
  }
  cs->spc = (struct simple_page_cache *)xsn_kzalloc(sizeof(*cs->spc), GFP_KERNEL);
  if (!cs->spc) {
    printk(KERN_ERR "%s: ERROR: could not allocate simple page cache for (%d,%d).\n", XSN_TAG, MAJOR(dev),
           MINOR(dev));
    goto out_clean;
  }
  INIT_LIST_HEAD(&cs->spc->list);
  INIT_LIST_HEAD(&cs->spc->busy);
  spin_lock_init(&cs->spc->lock);

  if (set_geometry(cs, bdev)) {
    printk(KERN_ERR "%s: ERROR: could not get disk capacity from the disk for (%d,%d).\n", XSN_TAG, MAJOR(dev),
           MINOR(dev));
    printk(KERN_ERR "%s: ERROR: please check that the device (%d,%d) is mounted!\n", XSN_TAG, MAJOR(dev),
           MINOR(dev));
    goto out_clean;
  }
  cs->dev = dev;
  fill_names(cs->other_info, ssr, replica);

  if (COW_CHUNK_SIZE % cs->hw_sector_size) {
    printk(KERN_ERR "%s: ERROR: chunk size is not a multiple of device block size.\n", XSN_TAG);
    goto out_clean;
  }
  cs->chunk_size = COW_CHUNK_SIZE;
  cs->chunk_mask = COW_CHUNK_SIZE - 1;
  cs->chunk_shift = __builtin_ctz(COW_CHUNK_SIZE);
  cs->sector_shift = 9;

  buckets = down_to_power_of_2(CHUNK_TABLE_SIZE);
  if (init_chunk_table(&cs->chunk_table, buckets)) {
    printk(KERN_ERR "%s: ERROR: could not create chunk table for (%d,%d).\n", XSN_TAG, MAJOR(dev), MINOR(dev));
    goto out_clean;
  }
  if (init_if_table(&cs->if_table, buckets)) {
    printk(KERN_ERR "%s: ERROR: could not create in flight table for (%d,%d).\n", XSN_TAG, MAJOR(dev), MINOR(dev));
    goto out_clean;
  }
  spin_lock_init(&cs->chunk_lock);
  spin_lock_init(&cs->if_lock);
  spin_lock_init(&cs->pos_lock);

  if (!new_io_threads(cs->thread_info->io_threads)) {
    printk(KERN_ERR "%s: ERROR: could not allocate io thread info for (%d,%d).\n", XSN_TAG, MAJOR(dev), MINOR(dev));
    goto out_clean;
  }
  spin_lock_init(&cs->thread_info->io_threads_lock);
  init_completion(&cs->thread_info->io_thread_done);

  // The record came zero-filled: counters, flags, errorMsg, the trees, clone_id and cow_file
  // start as they are.
  cs->bfree = ssr->bfree;
  spin_lock_init(&cs->users_lock);
  spin_lock_init(&cs->error_lock);
  cs->mode = ssr->mode;

  if (cs->mode & CHANGE_TRACKING) {
    cs->cts = get_cts_session_cs(cs);
    if (!cs->cts) {
      cs->cts = alloc_cts_session();
      if (!cs->cts) {
        printk(KERN_ERR "%s: ERROR: could not create new change tracking session for device:(%d,%d).\n", XSN_TAG,
               MAJOR(dev), MINOR(dev));
        goto out_clean;
      }
      populate_cts_cs(cs, cs->cts);
    }
  }

  spin_lock_init(&cs->write_list_lock);
  cs->block_tree = RB_ROOT;
  cs->page_tree = RB_ROOT;
  cs->write_locks = RB_ROOT;
  cs->write_locked = RB_ROOT;
  INIT_LIST_HEAD(&cs->list);

  bdput(bdev);
  return cs;

out_clean:
  bdput(bdev);
  put_cow_session(cs);
  return nullptr;
}
