// Block devices: the one record per device number, opens and closes with the disk driver's
// open and release, and the file operations of block device nodes.
//
// Process I/O on a node goes straight to the device, without a page cache: each call is done
// in windows of up to 1 MiB of bounce buffer, cut into bios with bio_add_page until the
// queue refuses a page (so every bio obeys the queue's limits), all submitted, the queue
// unplugged (its unplug_fn, as a task waiting for a page does) and then awaited. A request of
// up to a window thus reaches the driver whole before any of it is waited for, as with the
// kernel's direct I/O, however small the queue's bios. A write that covers a hardware sector
// only in part reads the window first, with the disk's other process writes held off.
#include <atomic>
#include <cstdio>
#include <cstring>

#include "kernel/genhd.h"
#include "kernel/module.h"
#include "kernel/pause.h"
#include "kernel/printk.h"
#include "kernel/sched.h"
#include "kernel/slab.h"
#include "kernel/uaccess.h"
#include "kernel/wait.h"

static host_lock bdev_lock;
static LIST_HEAD(all_bdevs);

// ---- the records ----

static struct block_device *bdev_find(dev_t dev) {
  struct block_device *bdev;
  list_for_each_entry(bdev, &all_bdevs, bd_list) {
    if (bdev->bd_dev == dev) {
      atomic_inc(&bdev->bd_count);
      return bdev;
    }
  }
  return nullptr;
}

struct block_device *bdget(dev_t dev) {
  might_sleep();
  int part;
  struct gendisk *disk = get_gendisk(dev, &part);
  if (!disk) return nullptr;
  put_disk(disk);

  bdev_lock.lock();
  struct block_device *bdev = bdev_find(dev);
  bdev_lock.unlock();
  if (bdev) return bdev;

  auto *fresh = (struct block_device *)kzalloc(sizeof(struct block_device), GFP_KERNEL);
  if (!fresh) return nullptr;
  fresh->bd_dev = dev;
  fresh->bd_inode = &fresh->bd_inode_store;
  fresh->bd_inode->i_mode = S_IFBLK;
  fresh->bd_inode->i_rdev = dev;
  fresh->bd_inode->i_bdev = fresh;
  sema_init(&fresh->bd_sem, 1);
  sema_init(&fresh->bd_mount_sem, 1);
  init_rwsem(&fresh->bd_rmw_sem);
  atomic_set(&fresh->bd_count, 1);

  bdev_lock.lock();
  bdev = bdev_find(dev);  // another task may have made it meanwhile
  if (!bdev) list_add_tail(&fresh->bd_list, &all_bdevs);
  bdev_lock.unlock();
  if (!bdev) return fresh;
  kfree(fresh);
  return bdev;
}

void bdput(struct block_device *bdev) {
  bdev_lock.lock();
  int left = atomic_dec_return(&bdev->bd_count);
  if (left > 0) {
    bdev_lock.unlock();
    return;
  }
  if (left < 0 || bdev->bd_openers) {
    bdev_lock.unlock();
    kernel_bug(__FILE__, __LINE__, "bdput of (%u,%u): %s", MAJOR(bdev->bd_dev), MINOR(bdev->bd_dev),
               left < 0 ? "no reference left" : "last reference of an open device");
  }
  list_del(&bdev->bd_list);
  bdev_lock.unlock();
  kfree(bdev);
}

sector_t bdev_nr_sects(struct block_device *bdev) {
  BUG_ON(!bdev->bd_disk);
  return bdev->bd_part ? bdev->bd_part->nr_sects : get_capacity(bdev->bd_disk);
}

const char *bdevname(struct block_device *bdev, char *buf) {
  if (!bdev->bd_disk) {
    snprintf(buf, BDEVNAME_SIZE, "(%u,%u)", MAJOR(bdev->bd_dev), MINOR(bdev->bd_dev));
    return buf;
  }
  return disk_name(bdev->bd_disk, bdev->bd_part ? bdev->bd_part->partno : 0, buf);
}

void bdev_reset(const char *when) {
  int left = 0;
  dev_t first = 0;
  bdev_lock.lock();
  struct block_device *bdev, *n;
  list_for_each_entry_safe(bdev, n, &all_bdevs, bd_list) {
    if (!left++) first = bdev->bd_dev;
    list_del_init(&bdev->bd_list);
  }
  bdev_lock.unlock();
  if (left)
    kernel_bug(__FILE__, __LINE__, "%d block devices still referenced at %s, (%u,%u) among them", left, when,
               MAJOR(first), MINOR(first));
}

// ---- opens and closes ----

// The first open of bdev on disk (looked up before bd_sem, with a reference): take what the
// open holds until the last close (that reference, the driver module, for a partition the
// whole disk's open). Called under bd_sem; drops the disk's reference when it fails.
static int first_open(struct block_device *bdev, struct file *file, struct gendisk *disk, int part) {
  struct module *owner = disk->fops->owner;
  if (!try_module_get(owner)) {
    put_disk(disk);
    return -ENXIO;
  }
  int ret;
  if (!part) {
    bdev->bd_disk = disk;
    bdev->bd_contains = bdev;
    bdev->bd_part = nullptr;
    ret = disk->fops->open ? disk->fops->open(bdev->bd_inode, file) : 0;
    if (!ret) {
      bdev->bd_inode->i_size = (loff_t)get_capacity(disk) << 9;
      return 0;
    }
  } else {
    // The whole disk's open holds the module for the partition.
    module_put(owner);
    owner = nullptr;
    struct block_device *whole = bdget(disk_devt(disk, 0));
    ret = whole ? blkdev_get(whole, file->f_mode, file->f_flags) : -ENOMEM;
    if (!ret) {
      bdev->bd_disk = disk;
      bdev->bd_contains = whole;
      bdev->bd_part = disk->part[part - 1];
      bdev->bd_inode->i_size = (loff_t)bdev->bd_part->nr_sects << 9;
      down(&whole->bd_sem);
      whole->bd_part_count++;
      up(&whole->bd_sem);
      return 0;
    }
  }
  bdev->bd_disk = nullptr;
  bdev->bd_contains = nullptr;
  bdev->bd_part = nullptr;
  module_put(owner);
  put_disk(disk);
  return ret;
}

// Opens bdev for file (blkdev_get makes one for in-kernel opens). The caller's reference is
// the open's: a failed open drops it. The disk is looked up before bd_sem is taken, so a
// driver tearing the disk down meanwhile may see the open of a disk it already deleted.
static int do_open(struct block_device *bdev, struct file *file) {
  might_sleep();
  int part, ret = 0;
  struct gendisk *disk = get_gendisk(bdev->bd_dev, &part);
  if (!disk) {
    bdput(bdev);
    return -ENXIO;
  }
  PAUSE_POINT("blkdev:open-found-disk");
  down(&bdev->bd_sem);
  if (!bdev->bd_openers) {
    ret = first_open(bdev, file, disk, part);
    disk = nullptr;
  } else if (!(std::atomic_ref<int>(bdev->bd_disk->flags).load() & GENHD_FL_UP)) {
    ret = -ENXIO;  // the disk went away while open: no new opens
  } else if (bdev->bd_contains == bdev) {
    if (bdev->bd_disk->fops->open) ret = bdev->bd_disk->fops->open(bdev->bd_inode, file);
  } else {
    down(&bdev->bd_contains->bd_sem);
    bdev->bd_contains->bd_part_count++;
    up(&bdev->bd_contains->bd_sem);
  }
  if (!ret) bdev->bd_openers++;
  up(&bdev->bd_sem);
  put_disk(disk);  // a later open holds the first one's
  if (ret) bdput(bdev);
  return ret;
}

int blkdev_get(struct block_device *bdev, unsigned int mode, unsigned int flags) {
  // An in-kernel open has no file of its own; the driver sees one made for the occasion.
  struct dentry dentry = {bdev->bd_inode, {"", 0}};
  struct file fake = {};
  fake.f_dentry = &dentry;
  fake.f_mode = mode;
  fake.f_flags = flags;
  atomic_set(&fake.f_count, 1);
  return do_open(bdev, &fake);
}

int blkdev_put(struct block_device *bdev) {
  might_sleep();
  down(&bdev->bd_sem);
  if (unlikely(bdev->bd_openers <= 0)) {
    up(&bdev->bd_sem);
    kernel_bug(__FILE__, __LINE__, "blkdev_put of (%u,%u), which is not open", MAJOR(bdev->bd_dev), MINOR(bdev->bd_dev));
  }
  struct gendisk *disk = bdev->bd_disk;
  int ret = 0;
  if (bdev->bd_contains == bdev) {
    if (disk->fops->release) ret = disk->fops->release(bdev->bd_inode, nullptr);
  } else {
    down(&bdev->bd_contains->bd_sem);
    bdev->bd_contains->bd_part_count--;
    up(&bdev->bd_contains->bd_sem);
  }
  if (!--bdev->bd_openers) {
    struct module *owner = bdev->bd_contains == bdev ? disk->fops->owner : nullptr;
    struct block_device *whole = bdev->bd_contains != bdev ? bdev->bd_contains : nullptr;
    bdev->bd_disk = nullptr;
    bdev->bd_part = nullptr;
    bdev->bd_contains = nullptr;
    if (whole) blkdev_put(whole);
    put_disk(disk);
    module_put(owner);
  }
  up(&bdev->bd_sem);
  bdput(bdev);
  return ret;
}

// ---- process I/O ----

#define WINDOW_PAGES 256

namespace {

// Moves bytes (a multiple of bs) between the device at sector and the window's pages, waits.
int transfer(struct block_device *bdev, struct page **pages, sector_t sector, unsigned int bytes, int rw, unsigned int bs) {
  struct bio_batch io;
  bio_batch_init(&io);
  struct bio *bio = nullptr;
  unsigned int off = 0, piece = PAGE_SIZE;
  int ret = 0;
  // A bio takes no more pages than the queue's segments allow: room beyond is never used.
  request_queue_t *q = bdev_get_queue(bdev);
  int most = max_t(int, 1, min_t(int, BIO_MAX_PAGES, min_t(int, q->max_phys_segments, q->max_hw_segments)));
  while (off < bytes) {
    if (!bio) {
      int left_pages = (int)((bytes - off + PAGE_SIZE - 1) >> PAGE_SHIFT) + 1;
      bio = bio_batch_alloc(&io, bdev, sector + (off >> 9), rw, min_t(int, left_pages, most), GFP_KERNEL);
      if (!bio) {
        ret = -ENOMEM;
        break;
      }
    }
    unsigned int poff = off & (PAGE_SIZE - 1);
    unsigned int len = min_t(unsigned int, piece - (poff % piece), bytes - off);
    if (bio_add_page(bio, pages[off >> PAGE_SHIFT], len, poff) == (int)len) {
      off += len;
      continue;
    }
    if (bio->bi_size) {
      bio_batch_submit(&io, bio);
      bio = nullptr;
      continue;
    }
    // Not even one page fits a bio of this queue: go down to hardware sectors.
    if (piece > bs) {
      piece = bs;
      continue;
    }
    printk(KERN_ERR "block I/O: queue of %s takes no %u-byte segment\n", bdev->bd_disk->disk_name, len);
    ret = -EIO;
    break;
  }
  if (bio) bio_batch_submit(&io, bio);
  int err = bio_batch_wait(&io, bdev);
  return ret ? ret : err;
}

// Copies between the user buffer and the window's pages starting at byte off of the window.
unsigned long copy_window(struct page **pages, unsigned int off, char __user *ubuf, unsigned int len, bool to_user) {
  while (len) {
    unsigned int poff = off & (PAGE_SIZE - 1);
    unsigned int n = min_t(unsigned int, PAGE_SIZE - poff, len);
    char *kaddr = (char *)page_address(pages[off >> PAGE_SHIFT]) + poff;
    unsigned long left = to_user ? copy_to_user(ubuf, kaddr, n) : copy_from_user(kaddr, ubuf, n);
    if (left) return len - (n - left);
    off += n;
    ubuf += n;
    len -= n;
  }
  return 0;
}

ssize_t blkdev_rw(struct file *file, char __user *buf, size_t count, loff_t *ppos, int rw) {
  might_sleep();
  struct block_device *bdev = I_BDEV(file->f_dentry->d_inode);
  BUG_ON(!bdev || !bdev->bd_disk);
  loff_t pos = *ppos;
  unsigned int bs = (unsigned int)bdev_hardsect_size(bdev);
  if (PAGE_SIZE % bs) return -EINVAL;  // a sector would straddle two bounce pages
  loff_t size = (loff_t)bdev_nr_sects(bdev) << 9;
  size -= size % bs;
  if (pos >= size) return rw == WRITE && count ? -ENOSPC : 0;
  if ((loff_t)count > size - pos) count = (size_t)(size - pos);
  if (!count) return 0;

  size_t need = (size_t)(pos % bs) + count;
  int npages = (int)min_t(size_t, WINDOW_PAGES, (need + PAGE_SIZE - 1) >> PAGE_SHIFT);
  // Off the stack: a whole window's page pointers would take half of a 4 KiB one.
  struct page **pages = (struct page **)kmalloc((size_t)npages * sizeof *pages, GFP_KERNEL);
  if (!pages) return -ENOMEM;
  for (int i = 0; i < npages; i++) {
    pages[i] = alloc_page(GFP_KERNEL);
    if (!pages[i]) {
      while (i--) __free_page(pages[i]);
      kfree(pages);
      return -ENOMEM;
    }
  }
  size_t done = 0;
  ssize_t ret = 0;
  while (done < count) {
    loff_t start = pos + (loff_t)done;
    loff_t wstart = start - start % bs;
    unsigned int head = (unsigned int)(start - wstart);
    unsigned int len = (unsigned int)min_t(size_t, count - done, (size_t)npages * PAGE_SIZE - head);
    // The window holds whole sectors: rounding up stays inside it and inside the device.
    loff_t wend = start + len;
    if (wend % bs) wend += bs - wend % bs;
    unsigned int wbytes = (unsigned int)(wend - wstart);
    sector_t sector = (sector_t)(wstart >> 9);
    int err = 0;
    if (rw == READ) {
      err = transfer(bdev, pages, sector, wbytes, READ, bs);
      if (!err && copy_window(pages, head, buf + done, len, true)) err = -EFAULT;
    } else {
      struct rw_semaphore *rmw = &bdev->bd_contains->bd_rmw_sem;
      bool partial = head || (unsigned int)(start + len - wstart) != wbytes;
      partial ? down_write(rmw) : down_read(rmw);
      if (partial) err = transfer(bdev, pages, sector, wbytes, READ, bs);
      if (!err && copy_window(pages, head, (char __user *)buf + done, len, false)) err = -EFAULT;
      if (!err) err = transfer(bdev, pages, sector, wbytes, WRITE, bs);
      partial ? up_write(rmw) : up_read(rmw);
    }
    if (err) {
      ret = err;
      break;
    }
    done += len;
  }
  for (int i = 0; i < npages; i++) __free_page(pages[i]);
  kfree(pages);
  if (!done) return ret;
  *ppos = pos + (loff_t)done;
  return (ssize_t)done;
}

// ---- the node's file operations ----

int blkdev_open(struct inode *inode, struct file *filp) {
  struct block_device *bdev = bdget(inode->i_rdev);
  if (!bdev) return -ENXIO;
  int ret = do_open(bdev, filp);
  if (!ret) inode->i_bdev = bdev;
  return ret;
}

int blkdev_close(struct inode *inode, struct file *filp) {
  struct block_device *bdev = inode->i_bdev;
  inode->i_bdev = nullptr;
  return blkdev_put(bdev);
}

ssize_t blkdev_read(struct file *file, char __user *buf, size_t count, loff_t *pos) {
  return blkdev_rw(file, buf, count, pos, READ);
}

ssize_t blkdev_write(struct file *file, const char __user *buf, size_t count, loff_t *pos) {
  return blkdev_rw(file, (char __user *)buf, count, pos, WRITE);
}

int put_user_bytes(unsigned long arg, const void *val, unsigned long n) {
  return copy_to_user(user_ptr(arg), val, n) ? -EFAULT : 0;
}

int blkdev_ioctl(struct inode *inode, struct file *file, unsigned int cmd, unsigned long arg) {
  struct block_device *bdev = inode->i_bdev;
  switch (cmd) {
    case BLKGETSIZE: {
      u64 sectors = bdev_nr_sects(bdev);
      if (sectors > 0xffffffffULL) return -EFBIG;
      u32 v = (u32)sectors;
      return put_user_bytes(arg, &v, sizeof v);
    }
    case BLKGETSIZE64: {
      u64 v = (u64)bdev_nr_sects(bdev) << 9;
      return put_user_bytes(arg, &v, sizeof v);
    }
    case BLKSSZGET: {
      s32 v = bdev_hardsect_size(bdev);
      return put_user_bytes(arg, &v, sizeof v);
    }
  }
  struct gendisk *disk = bdev->bd_disk;
  if (!disk->fops->ioctl) return -ENOTTY;
  return disk->fops->ioctl(inode, file, cmd, arg);
}

}  // namespace

const struct file_operations def_blk_fops = {
    .owner = nullptr,
    .read = blkdev_read,
    .write = blkdev_write,
    .ioctl = blkdev_ioctl,
    .open = blkdev_open,
    .release = blkdev_close,
};
