// Block majors, the registry of visible disks and their partitions.
//
// The registry lock is a lock of the stand-in's own: lookups come from opens and bdget, which
// may run with anything held, and nothing is allocated or called out of it while held.
#include "kernel/genhd.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "kernel/printk.h"
#include "kernel/sched.h"

// Reserves block majors by name and maps device numbers to disks and partitions. A disk made by
// alloc_disk can be found through get_gendisk once add_disk links it into the list, until
// del_gendisk unlinks it. The list holds one counted reference and each successful lookup takes
// another, so the disk is freed by whichever put_disk brings the count to zero. One lock covers
// the name table, the list and the filling of partition slots; bug reports and frees happen after
// it is released.
static host_lock genhd_lock;
static char major_names[BLKDEV_MAJOR_MAX][16];  // "" while free
static LIST_HEAD(disks);

// ---- majors ----

int register_blkdev(unsigned int major, const char *name) {
  might_sleep();
  if (major >= BLKDEV_MAJOR_MAX || !name || !*name) return -EINVAL;
  int ret = 0;
  genhd_lock.lock();
  if (major == 0) {
    // Searches downwards for a free major. Slot 0 is never handed out, so reaching it means the
    // table is full and the result becomes -EBUSY.
    for (major = BLKDEV_MAJOR_MAX - 1; major > 0 && major_names[major][0]; major--) {
    }
    ret = (int)major;
  }
  if (major == 0) {
    ret = -EBUSY;
  } else if (major_names[major][0]) {
    ret = -EBUSY;
  } else {
    snprintf(major_names[major], sizeof major_names[major], "%s", name);
  }
  genhd_lock.unlock();
  if (ret == -EBUSY) printk(KERN_WARNING "register_blkdev: cannot get major %u for %s\n", major, name);
  return ret;
}

int unregister_blkdev(unsigned int major, const char *name) {
  might_sleep();
  if (major == 0 || major >= BLKDEV_MAJOR_MAX || !name) return -EINVAL;
  int ret = -EINVAL;
  genhd_lock.lock();
  // Stored names are cut to 15 characters, so only that many are compared; a 20-character name
  // still matches its own truncated entry.
  if (major_names[major][0] && strncmp(major_names[major], name, sizeof major_names[major] - 1) == 0) {
    major_names[major][0] = '\0';
    ret = 0;
  }
  genhd_lock.unlock();
  if (ret) printk(KERN_WARNING "unregister_blkdev: unknown major %u or name %s\n", major, name);
  return ret;
}

// ---- disks ----

struct gendisk *alloc_disk(int minors) {
  might_sleep();
  BUG_ON(minors < 1);
  auto *disk = (struct gendisk *)kzalloc(sizeof(struct gendisk), GFP_KERNEL);
  if (!disk) return nullptr;
  if (minors > 1) {
    disk->part = (struct hd_struct **)kzalloc(sizeof(struct hd_struct *) * (minors - 1), GFP_KERNEL);
    if (!disk->part) {
      kfree(disk);
      return nullptr;
    }
  }
  disk->minors = minors;
  atomic_set(&disk->refcnt, 1);
  INIT_LIST_HEAD(&disk->list);
  return disk;
}

static void disk_release(struct gendisk *disk) {
  for (int i = 0; i < disk->minors - 1; i++) kfree(disk->part[i]);
  kfree(disk->part);
  kfree(disk);
}

static void disk_get(struct gendisk *disk) { atomic_inc(&disk->refcnt); }

void put_disk(struct gendisk *disk) {
  if (!disk) return;
  int left = atomic_dec_return(&disk->refcnt);
  if (left > 0) return;
  if (left < 0) kernel_bug(__FILE__, __LINE__, "put_disk of a freed disk");
  disk_release(disk);
}

// Treats the minors as half-open ranges, so neighbours do not clash: with 16 minors each, disks
// starting at 0 and 16 fail the second test (16 < 16), while starts of 0 and 15 overlap.
static bool ranges_overlap(struct gendisk *a, struct gendisk *b) {
  return a->major == b->major && a->first_minor < b->first_minor + b->minors && b->first_minor < a->first_minor + a->minors;
}

void add_disk(struct gendisk *disk) {
  might_sleep();
  if (unlikely(!disk->fops)) kernel_bug(__FILE__, __LINE__, "add_disk: %s has no block_device_operations", disk->disk_name);
  if (unlikely(disk->flags & GENHD_FL_UP)) kernel_bug(__FILE__, __LINE__, "add_disk: %s added twice", disk->disk_name);
  disk_get(disk);  // the registry's
  genhd_lock.lock();
  struct gendisk *other;
  list_for_each_entry(other, &disks, list) {
    if (ranges_overlap(disk, other)) {
      genhd_lock.unlock();
      kernel_bug(__FILE__, __LINE__, "add_disk: %s overlaps the device numbers of %s", disk->disk_name, other->disk_name);
    }
  }
  // The flag changes under the same lock as list membership, so the two agree for whoever holds
  // it; del_gendisk relies on this to detect a disk that is not added.
  std::atomic_ref<int>(disk->flags).fetch_or(GENHD_FL_UP);
  list_add_tail(&disk->list, &disks);
  genhd_lock.unlock();
}

void del_gendisk(struct gendisk *disk) {
  might_sleep();
  genhd_lock.lock();
  if (unlikely(!(disk->flags & GENHD_FL_UP))) {
    genhd_lock.unlock();
    kernel_bug(__FILE__, __LINE__, "del_gendisk: %s is not added", disk->disk_name);
  }
  std::atomic_ref<int>(disk->flags).fetch_and(~GENHD_FL_UP);
  list_del_init(&disk->list);
  genhd_lock.unlock();
  // Gives back the list's reference after unlocking, since this may free the disk. If others still
  // hold references, the disk outlives its removal.
  put_disk(disk);
}

int add_partition(struct gendisk *disk, int partno, sector_t start, sector_t nr_sects) {
  might_sleep();
  if (partno < 1 || partno >= disk->minors || !nr_sects) return -EINVAL;
  // Subtracting from the capacity avoids the overflow that start + nr_sects could hit, and the
  // first test keeps the subtraction from wrapping. With capacity 1000 and start 900, 100 sectors
  // pass and 101 fail.
  if (start >= get_capacity(disk) || nr_sects > get_capacity(disk) - start) return -EINVAL;
  auto *p = (struct hd_struct *)kzalloc(sizeof(struct hd_struct), GFP_KERNEL);
  if (!p) return -ENOMEM;
  p->start_sect = start;
  p->nr_sects = nr_sects;
  p->partno = partno;
  p->policy = disk->policy;
  // The record is filled in before it is published, and the slot is tested and set in one locked
  // step, so two callers adding the same number cannot both succeed.
  genhd_lock.lock();
  bool taken = disk->part[partno - 1] != nullptr;
  if (!taken) disk->part[partno - 1] = p;
  genhd_lock.unlock();
  if (taken) {
    kfree(p);
    return -EBUSY;
  }
  return 0;
}

struct gendisk *get_gendisk(dev_t dev, int *part) {
  struct gendisk *disk, *found = nullptr;
  genhd_lock.lock();
  list_for_each_entry(disk, &disks, list) {
    int minor = (int)MINOR(dev);
    if ((int)MAJOR(dev) != disk->major || minor < disk->first_minor || minor >= disk->first_minor + disk->minors) continue;
    int partno = minor - disk->first_minor;
    // add_disk refuses overlapping ranges, so no later disk can match and the search ends with
    // null. For first_minor 16, minor 19 is partition 3, held in slot 2.
    if (partno && !disk->part[partno - 1]) break;
    *part = partno;
    // Taken while the lock still keeps the disk listed; after unlocking, del_gendisk could drop
    // the last reference first.
    disk_get(disk);
    found = disk;
    break;
  }
  genhd_lock.unlock();
  return found;
}

// Needs a buffer of BDEVNAME_SIZE bytes and returns that same buffer. Without the 'p', partition 1
// of "xsn3" would read like a disk named "xsn31".
const char *disk_name(struct gendisk *disk, int partno, char *buf) {
  size_t len = strlen(disk->disk_name);
  if (!partno)
    snprintf(buf, BDEVNAME_SIZE, "%.31s", disk->disk_name);
  else if (len && disk->disk_name[len - 1] >= '0' && disk->disk_name[len - 1] <= '9')
    snprintf(buf, BDEVNAME_SIZE, "%.20sp%d", disk->disk_name, partno);
  else
    snprintf(buf, BDEVNAME_SIZE, "%.20s%d", disk->disk_name, partno);
  return buf;
}

void genhd_reset(const char *when) {
  int majors = 0, nr_disks = 0;
  char names[128] = "";
  genhd_lock.lock();
  for (auto &m : major_names) {
    if (m[0]) majors++;
    m[0] = '\0';
  }
  struct gendisk *disk, *n;
  list_for_each_entry_safe(disk, n, &disks, list) {
    nr_disks++;
    // Appends at the current end; once the buffer is full, further names are cut off but the disks
    // are still counted.
    size_t used = strlen(names);
    snprintf(names + used, sizeof names - used, " %s", disk->disk_name);
    list_del_init(&disk->list);
  }
  genhd_lock.unlock();
  if (nr_disks) kernel_bug(__FILE__, __LINE__, "%d disks still added at %s:%s", nr_disks, when, names);
  if (majors) kernel_bug(__FILE__, __LINE__, "%d block majors still registered at %s", majors, when);
}
