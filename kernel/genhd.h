// Disks, partitions, block majors and block devices.
//
//  - register_blkdev reserves a block major under a name (0 on success; major 0 picks a free one
//    and returns it; a taken major is refused with -EBUSY).
//  - A gendisk (alloc_disk) covers minors first_minor .. first_minor + minors - 1: the whole
//    disk and its partitions (hd_struct, added with add_partition). add_disk makes its device
//    numbers visible, del_gendisk hides them again; put_disk drops the driver's reference. The
//    disk itself lives while an open block device of it remains, so a driver may tear down a
//    disk that is still open: later opens fail. The disk holds no reference on its queue: the
//    driver keeps the queue (dead after blk_cleanup_queue, which frees it unless a reference
//    remains) for as long as opens can still reach it through bd_disk->queue.
//  - Registering and unregistering majors, add_disk and del_gendisk may sleep, as in the kernel.
//  - A block_device is the one record per device number: bdget gives a counted reference (null
//    for a number that no visible disk or partition has), bdput drops it. While the device is
//    open (a file open of its node, or blkdev_get from inside the kernel, such as a mount) it
//    carries bd_disk, bd_part (partitions only) and bd_contains (the whole disk's block device,
//    itself for a whole disk); they are null while it is closed. Every open of a whole disk
//    calls the disk's fops->open, every close fops->release, in the caller's task; a partition
//    opens its whole disk once, at its first open. An open holds a reference on fops->owner.
#pragma once

#include "kernel/blkdev.h"
#include "kernel/fs.h"
#include "kernel/semaphore.h"

struct module;
struct super_block;
struct gendisk;

#define BLKDEV_MAJOR_MAX 256  // majors 1 .. 255
#define BDEVNAME_SIZE 32

struct hd_struct {
  sector_t start_sect;  // first sector on the whole disk
  sector_t nr_sects;
  int policy;
  int partno;
};

struct block_device_operations {
  int (*open)(struct inode *, struct file *);
  int (*release)(struct inode *, struct file *);
  int (*ioctl)(struct inode *, struct file *, unsigned, unsigned long);
  int (*media_changed)(struct gendisk *);
  int (*revalidate_disk)(struct gendisk *);
  struct module *owner;
};

#define GENHD_FL_REMOVABLE 1
#define GENHD_FL_UP 16  // added and not yet deleted; changed atomically (opens test it)

struct gendisk {
  int major;
  int first_minor;
  int minors;  // 1 + the highest partition number it may carry
  char disk_name[32];
  struct hd_struct **part;  // [partno - 1], null where there is no partition
  const struct block_device_operations *fops;
  struct request_queue *queue;
  void *private_data;
  sector_t capacity;  // sectors, through set_capacity/get_capacity
  int flags;
  int policy;

  // Stand-in bookkeeping.
  atomic_t refcnt;        // the driver's, the registry's while added, one per open device
  struct list_head list;  // in the registry while added
};

static inline void set_capacity(struct gendisk *disk, sector_t size) { disk->capacity = size; }
static inline sector_t get_capacity(struct gendisk *disk) { return disk->capacity; }

// ---- majors ----
int register_blkdev(unsigned int major, const char *name);
int unregister_blkdev(unsigned int major, const char *name);  // 0, or -EINVAL (unknown major or name)

// ---- disks ----
struct gendisk *alloc_disk(int minors);  // zeroed, one reference; null on failure; may sleep
void add_disk(struct gendisk *disk);      // the geometry, fops and queue must be set
void del_gendisk(struct gendisk *disk);
void put_disk(struct gendisk *disk);
// Adds partition partno (1 .. minors - 1) covering [start, start + nr_sects) of the disk:
// 0, -EINVAL (number or range out of the disk), -EBUSY (exists) or -ENOMEM. May sleep.
int add_partition(struct gendisk *disk, int partno, sector_t start, sector_t nr_sects);
// The visible disk that has dev, with a reference (put_disk), and the partition number in
// *part (0: the whole disk); null when no visible disk or partition has dev.
struct gendisk *get_gendisk(dev_t dev, int *part);
static inline dev_t disk_devt(struct gendisk *disk, int partno) { return MKDEV(disk->major, disk->first_minor + partno); }

// ---- block devices ----
struct block_device {
  dev_t bd_dev;
  struct inode *bd_inode;  // the device's own inode: fops->open/release get this one
  int bd_openers;
  struct semaphore bd_sem;        // serialises opens and closes
  struct semaphore bd_mount_sem;  // mount against freeze (the file-system layer's)
  struct block_device *bd_contains;
  unsigned bd_block_size;
  struct hd_struct *bd_part;
  unsigned bd_part_count;  // open partitions, on a whole disk's block device
  struct gendisk *bd_disk;
  struct super_block *bd_super;  // the file system mounted on it; owned by the file-system layer

  // Stand-in bookkeeping.
  atomic_t bd_count;  // bdget references
  // Process writes of the device's sectors, on a whole disk's block device: shared by writes of
  // whole sectors, taken alone by one that reads, changes and writes back a sector it covers in
  // part, which another write meanwhile would see undone (the page cache's page lock does this
  // in the kernel).
  struct rw_semaphore bd_rmw_sem;
  struct list_head bd_list;
  struct inode bd_inode_store;
};

// A counted reference, or null when no visible disk or partition has dev. May sleep.
struct block_device *bdget(dev_t dev);
void bdput(struct block_device *bdev);
// The block device of a block inode: the device's own (bd_inode) or a block node's while open.
static inline struct block_device *I_BDEV(struct inode *inode) { return inode->i_bdev; }

// In-kernel opens (a mount is one). blkdev_get opens bdev on the caller's bdget reference,
// which the open then holds: a failed open drops it, blkdev_put drops it with the close.
// mode is FMODE_* bits, flags O_* bits. 0 or -errno (-ENXIO: the disk is gone or the partition
// does not exist; whatever fops->open returned). May sleep.
int blkdev_get(struct block_device *bdev, unsigned int mode, unsigned int flags);
int blkdev_put(struct block_device *bdev);

static inline request_queue_t *bdev_get_queue(struct block_device *bdev) { return bdev->bd_disk->queue; }
static inline int bdev_hardsect_size(struct block_device *bdev) { return queue_hardsect_size(bdev_get_queue(bdev)); }
// Size of an open device in sectors: its partition's, or the whole disk's capacity.
sector_t bdev_nr_sects(struct block_device *bdev);
// "sda", "sda1", "xsn3" (a disk name ending in a digit gets a 'p' before the partition number).
const char *bdevname(struct block_device *bdev, char *buf);
const char *disk_name(struct gendisk *disk, int partno, char *buf);

// ---- ioctls handled for every block device (32-bit user values) ----
#define BLKGETSIZE 0x1260        // unsigned long (32 bits): size in sectors
#define BLKSSZGET 0x1268         // int: hardware sector size
#define BLKGETSIZE64 0x80041272  // u64: size in bytes

// The file operations of block device nodes (blkdev_fops points at them after blk_dev_init).
extern const struct file_operations def_blk_fops;

// Between the block layer's own files.
void genhd_reset(const char *when);  // reports disks and majors left behind
void bdev_reset(const char *when);   // reports block devices left behind
