// The file-system stand-in: mounted file systems on block devices, with a write-back cache.
//
// A mounted file system is one flat file spanning its device in 4 KiB blocks. Writers fill a
// write-back cache of dirty blocks; the data reaches the device only when it is written out:
// by fsync_bdev, by the periodic flush ("pdflush", every FLUSH_INTERVAL ticks), by a freeze or
// at unmount. Write-out is bios through generic_make_request, awaited, so it meets whatever
// sits in front of the disk's queue.
//
//  - sys_mount opens the device like the kernel's mount (blkdev_get: bd_disk, bd_part and
//    bd_contains are set while mounted; the disk's fops->open runs in the caller's task) under
//    bd_mount_sem, and refuses a device that carries a file system already.
//  - get_super(bdev) gives the file system mounted on bdev with a reference and s_umount held
//    shared, or null; drop_super gives both back. Unmount waits for every such holder.
//  - freeze_bdev(bdev) takes bd_mount_sem, then, on a read-write file system, makes new writers
//    wait, waits for the writers already inside, writes everything out and returns the super
//    block (still referenced). A write acknowledged before freeze_bdev returns is on the device
//    then; a writer that starts during the freeze waits until thaw_bdev. With nothing mounted,
//    or when the write-out fails (no bio, a failed write: the blocks stay dirty and the writers
//    go on), it returns null and still holds bd_mount_sem: thaw_bdev(bdev, null) undoes that
//    attempt.
//  - thaw_bdev(bdev, sb) wakes the writers, drops the reference of freeze_bdev and releases
//    bd_mount_sem. Thawing a device that is not frozen is a kernel bug.
// super_init starts the periodic flush, super_exit stops it and reports a file system still
// mounted as a kernel bug. Everything here may sleep.
#pragma once

#include "kernel/genhd.h"
#include "kernel/rbtree.h"
#include "kernel/semaphore.h"
#include "kernel/spinlock.h"
#include "kernel/wait.h"

#define MS_RDONLY 1

// s_frozen
#define SB_UNFROZEN 0
#define SB_FREEZE_WRITE 1  // new writers wait; the write-out runs
#define SB_FREEZE_TRANS 2  // written out: frozen

#define FLUSH_INTERVAL (5 * HZ)  // ticks between two passes of the periodic flush

struct super_block {
  struct list_head s_list;  // on the list of mounted file systems
  dev_t s_dev;
  struct block_device *s_bdev;
  unsigned long s_blocksize;
  unsigned long s_flags;        // MS_RDONLY
  int s_count;                  // references: the mount's and one per get_super
  int s_active;                 // 0 once unmounted: get_super no longer finds it
  int s_umounting;              // an unmount has begun (under sb_lock)
  struct rw_semaphore s_umount;  // shared by get_super holders, exclusive for unmount
  char s_id[BDEVNAME_SIZE];     // the device's name, "sda1"

  // Stand-in bookkeeping.
  char s_mountpoint[64];
  sector_t s_nr_blocks;          // blocks the file spans
  spinlock_t s_lock;             // s_frozen and s_writers
  int s_frozen;                  // SB_*
  int s_writers;                 // writers between their frozen check and their end
  wait_queue_head_t s_wait_unfrozen;  // writers waiting for the thaw
  wait_queue_head_t s_wait_writers;   // a freeze waiting for the writers inside
  struct semaphore s_cache_sem;  // the cache below
  struct rb_root s_blocks;       // cached blocks by number
  long s_nr_cached, s_nr_dirty;
  struct semaphore s_sync_sem;   // one write-out at a time, so a sync also waits for the I/O of one running
  unsigned long s_sync_pass;     // the periodic flush's last pass over it (under sb_lock)
};

// ---- mounting (dev_name: a block node such as "/dev/sda1"; dir: the mount point) ----
// 0, or -ENOENT (no such node), -ENOTBLK, -ENXIO (no such device), -EBUSY (device or mount
// point in use), -EINVAL (dir not an absolute path of under 64 bytes, a sector size that does
// not divide the block size, a device smaller than one block), or the error of the device's open.
int sys_mount(const char *dev_name, const char *dir, unsigned long flags);
// Writes everything out, then closes the device. Waits for get_super holders and for a
// freeze (bd_mount_sem). 0, -ENOENT (nothing mounted there), -EBUSY (another unmount of it is
// under way), or -EIO when the final write-out failed (the file system is unmounted all the same).
int sys_umount(const char *dir);

// ---- the kernel's interface ----
struct super_block *get_super(struct block_device *bdev);
void drop_super(struct super_block *sb);
// Writes out the dirty blocks of the file system on bdev and waits: 0, -EIO (a block did not
// reach the device), or -ENOMEM (blocks left dirty for the next write-out). 0 when nothing is
// mounted on it (raw device I/O is not cached).
int fsync_bdev(struct block_device *bdev);
struct super_block *freeze_bdev(struct block_device *bdev);
void thaw_bdev(struct block_device *bdev, struct super_block *sb);

// ---- writers and readers, through the file system mounted at dir ----
// Byte counts (a range running past the end is cut there), or -ENOENT (nothing mounted),
// -EROFS (a write to a read-only mount), -ENOSPC (a write at or past the end), -EINVAL
// (negative position), -ENOMEM, -EIO. A write waits while the file system is frozen, and is
// acknowledged once it is in the cache.
ssize_t fs_write(const char *dir, loff_t pos, const void *buf, size_t len);
ssize_t fs_read(const char *dir, loff_t pos, void *buf, size_t len);
// Dirty blocks of the file system at dir (-ENOENT when nothing is mounted there).
long fs_dirty_blocks(const char *dir);

// ---- bring-up ----
void super_init();  // starts the periodic flush and waits until it runs
void super_exit();  // stops it; a file system still mounted is a kernel bug
// Passes of the periodic flush since super_init, for tests that time it.
unsigned long super_flush_passes();
