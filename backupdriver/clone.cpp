// Clone block devices: the table, creation and destruction of disks and queues, the open and
// release rules and the shutdown query.
#include "backupdriver/clone.h"

#include <cstdio>

#include "backupdriver/session.h"
#include "kernel/jiffies.h"
#include "kernel/module.h"
#include "kernel/printk.h"
#include "kernel/slab.h"

struct blkdev_replica *replicas[MAX_REPLICAS];
atomic_t clone_count = ATOMIC_INIT(0);
DECLARE_RWSEM(rw_mutex);

// Whether this module holds block major 121, under rw_mutex. Lets every failure path give the
// major back the same way without giving it back twice.
static int clone_major_registered;

const struct block_device_operations clone_bd_op = {
    .open = clone_open_inode,
    .release = clone_close_inode,
    .ioctl = clone_ioctl,
    .owner = THIS_MODULE,
};

// Slots are read without rw_mutex by opens, releases, the stop's query and the request path, so
// a slot is always read and written as one word.
// Sequentially consistent: a destruction empties the slot and then looks at the slot's
// clone_io, a request raises it and then looks at the slot, so one of the two sees the other.
static struct blkdev_replica *slot_get(int n) { return __atomic_load_n(&replicas[n], __ATOMIC_SEQ_CST); }
static void slot_set(int n, struct blkdev_replica *clone) { __atomic_store_n(&replicas[n], clone, __ATOMIC_SEQ_CST); }

// Requests inside the code of clone device N now, per slot: destroying one device waits only
// for its own.
static atomic_t clone_io[MAX_REPLICAS];

struct blkdev_replica *get_blkdev_replica_io(int clone_id) {
  struct blkdev_replica *clone;

  if (clone_id < 0 || clone_id >= MAX_REPLICAS) return nullptr;
  atomic_inc(&clone_io[clone_id]);
  clone = slot_get(clone_id);
  if (!clone) atomic_dec(&clone_io[clone_id]);
  return clone;
}

void put_blkdev_replica_io(struct blkdev_replica *clone) { atomic_dec(&clone_io[clone->disk->first_minor]); }

// The record, its disk and its dead queue go with the last reference: the table's, or that of
// the last open outliving the device, whose I/O still reaches the queue through its disk.
static void put_replica(struct blkdev_replica *clone) {
  if (!atomic_dec_and_test(&clone->refs)) return;
  if (clone->q) blk_put_queue(clone->q);
  put_disk(clone->disk);
  if (clone->bdev) bdput(clone->bdev);
  kfree(clone);
}

void init_clone_globals(void) {
  for (int n = 0; n < MAX_REPLICAS; n++) {
    slot_set(n, nullptr);
    atomic_set(&clone_io[n], 0);
  }
  atomic_set(&clone_count, 0);
  clone_major_registered = 0;
  init_rwsem(&rw_mutex);
}

// ---- the major: caller holds rw_mutex for writing ----

static int clone_init(void) {
  int ret;

  BUG_ON(clone_major_registered);
  for (int n = 0; n < MAX_REPLICAS; n++) slot_set(n, nullptr);
  ret = register_blkdev(CLONE_MAJOR, CLONE_NAME);
  if (!ret) clone_major_registered = 1;
  return ret;
}

static void clone_exit(void) {
  if (atomic_read(&clone_count) || !clone_major_registered) return;
  unregister_blkdev(CLONE_MAJOR, CLONE_NAME);
  clone_major_registered = 0;
}

// ---- creation and destruction: caller holds rw_mutex for writing; may sleep ----

// Takes the lowest free slot for a new record with its origin reference, disk and queue. The
// slot number, or -ENOMEM with nothing kept.
static int new_replica(dev_t dev, struct cow_session *cs) {
  struct blkdev_replica *clone;
  int n;

  for (n = 1; n < MAX_REPLICAS && slot_get(n); n++) {
  }
  if (n == MAX_REPLICAS) return -ENOMEM;

  clone = (struct blkdev_replica *)xsn_kzalloc(sizeof(*clone), GFP_KERNEL);
  if (!clone) return -ENOMEM;
  clone->bdev = bdget(dev);
  if (clone->bdev) clone->disk = alloc_disk(1);
  if (clone->disk) clone->q = blk_alloc_queue(GFP_KERNEL);
  if (!clone->q) goto fail;

  clone->q->queuedata = clone;
  clone->q->unplug_fn = clone_unplug;
  clone->cs = cs;
  clone->nr_sects = cs->part.nr_sects;
  clone->disk->private_data = clone;
  atomic_set(&clone->sd, 0);
  atomic_set(&clone->users, 0);
  atomic_set(&clone->users_zel, 0);
  atomic_set(&clone->refs, 1);

  atomic_inc(&clone_count);
  slot_set(n, clone);
  return n;

fail:
  put_disk(clone->disk);
  if (clone->bdev) bdput(clone->bdev);
  kfree(clone);
  return -ENOMEM;
}

// Installs the request function and the limits, sets the geometry and makes the device
// visible. 1 when slot n is empty.
static int init_replica(int n, make_request_fn *mrf) {
  struct blkdev_replica *clone = slot_get(n);
  struct gendisk *disk;
  request_queue_t *q;

  if (!clone) return 1;
  q = clone->q;
  disk = clone->disk;

  // Installing the function sets default limits: everything below overrides them.
  blk_queue_make_request(q, mrf);
  blk_queue_bounce_limit(q, BLK_BOUNCE_ANY);
  blk_queue_hardsect_size(q, 512);
  blk_queue_max_sectors(q, PAGE_SIZE >> 9);
  blk_queue_max_segment_size(q, PAGE_SIZE);
  blk_queue_max_phys_segments(q, 1);
  blk_queue_max_hw_segments(q, 1);
  blk_queue_segment_boundary(q, PAGE_SIZE - 1);

  disk->major = CLONE_MAJOR;
  disk->first_minor = n;
  disk->fops = &clone_bd_op;
  disk->queue = q;
  set_capacity(disk, clone->nr_sects);
  sprintf(disk->disk_name, "%s%d", CLONE_DISK_PREFIX, n);
  add_disk(disk);
  return 0;
}

// An open or a release inside the block device operations holds the device's bd_sem and may
// still use the record; once the disk is hidden no new open reaches them, and a release that
// starts after the slot is emptied finds no record. Taking bd_sem once waits for the rest.
// ref is a reference on the device taken while the disk was visible, or null when there was
// no block device record, and so no open or release in progress.
static void wait_for_openers(struct block_device *ref) {
  if (!ref) return;
  down(&ref->bd_sem);
  up(&ref->bd_sem);
  bdput(ref);
}

static void destroy_replica(int n) {
  struct blkdev_replica *clone;
  struct block_device *self = nullptr;

  if (n < 0 || n >= MAX_REPLICAS) return;
  clone = slot_get(n);
  if (!clone) return;

  if (clone->disk) {
    self = bdget(MKDEV(clone->disk->major, clone->disk->first_minor));
    del_gendisk(clone->disk);
  }
  slot_set(n, nullptr);
  wait_for_openers(self);
  // An agent's open may outlive the device: its requests and unplugs find no record from now
  // on, and the requests already inside finish before the session can go.
  if (clone->q) __atomic_store_n(&clone->q->queuedata, nullptr, __ATOMIC_SEQ_CST);
  while (atomic_read(&clone_io[n])) msleep(1);
  if (clone->q) {
    blk_get_queue(clone->q);  // the record's, until its last reference goes
    blk_cleanup_queue(clone->q);
  }
  put_replica(clone);
  atomic_dec(&clone_count);
  clone_exit();
}

int blkdev_clone(dev_t dev, struct cow_session *cs, make_request_fn *mrf) {
  int major = (int)MAJOR(dev), minor = (int)MINOR(dev);
  struct block_device *bdev;
  int ret = -1;

  BUG_ON(!cs || !mrf);
  down_write(&rw_mutex);
  if (!atomic_read(&clone_count) && clone_init()) {
    printk(KERN_ERR "%s: ERROR: could not init clone devices driver.\n", XSN_TAG);
    up_write(&rw_mutex);
    return -1;
  }

  bdev = bdget(dev);
  if (!bdev) {
    printk(KERN_ERR "%s: ERROR: could not get block device for (%d,%d).\n", XSN_TAG, major, minor);
    goto out;
  }
  if (!bdev->bd_disk) {
    printk(KERN_ERR "%s: ERROR: disk was NULL, device (%d,%d) not mounted.\n", XSN_TAG, major, minor);
    goto out_put;
  }
  if (!bdev->bd_disk->queue) {
    printk(KERN_ERR "%s: ERROR: could not get q for (%d,%d).\n", XSN_TAG, major, minor);
    goto out_put;
  }

  ret = new_replica(dev, cs);
  if (ret <= 0) {
    printk(KERN_ERR "%s: ERROR: could not create new replica for device (%d,%d).\n", XSN_TAG, major, minor);
    goto out_put;
  }
  if (init_replica(ret, mrf)) {
    destroy_replica(ret);
    ret = -1;
  }

out_put:
  bdput(bdev);
out:
  if (ret <= 0) clone_exit();
  up_write(&rw_mutex);
  return ret;
}

int blkdev_unclone(int clone_id) {
  down_write(&rw_mutex);
  destroy_replica(clone_id);
  up_write(&rw_mutex);
  return 0;
}

// ---- lookups and the shutdown query ----

int next_replica(void) {
  int n;

  for (n = 1; n < MAX_REPLICAS; n++)
    if (!slot_get(n)) return n;
  return MAX_REPLICAS;
}

struct blkdev_replica *get_blkdev_replica(int clone_id) {
  if (clone_id < 0 || clone_id >= MAX_REPLICAS) return nullptr;
  return slot_get(clone_id);
}

// sd is raised before the counts are read, and an open counts itself before it reads sd: an
// open that this call does not count sees sd raised and withdraws.
int blkdev_shutdown(int clone_id) {
  struct blkdev_replica *clone = get_blkdev_replica(clone_id);
  int sd, users, users_zel;

  if (!clone) return 0;
  sd = atomic_inc_return(&clone->sd);
  users = atomic_read(&clone->users);
  users_zel = atomic_read(&clone->users_zel);
  printk(KERN_INFO "%s: INFO: Shutdown request %d on xsn device %d with %d users and %d zel users.\n", XSN_TAG, sd,
         clone_id, users, users_zel);
  return users;
}

// ---- opens and releases ----

int kq_open_blkdev(struct blkdev_replica *clone) {
  atomic_t *count;

  if (!clone) {
    printk(KERN_ERR "%s: ERROR: Open request on unknown clone device!\n", XSN_TAG);
    return -1;
  }
  count = is_zel_process() ? &clone->users_zel : &clone->users;
  atomic_inc(count);
  if (atomic_read(&clone->sd) > 0) {
    atomic_dec(count);
    printk(KERN_INFO "%s: INFO: Denying open on xsn device %d because it is being shutdown.\n", XSN_TAG,
           clone->disk->first_minor);
    return -1;
  }
  return 0;
}

// 1 when v was above 0 and is one lower now.
static int dec_if_positive(atomic_t *v) {
  if (atomic_dec_return(v) >= 0) return 1;
  atomic_inc(v);
  return 0;
}

int kq_close_blkdev(struct blkdev_replica *clone) {
  atomic_t *mine, *other;

  if (!clone) {
    printk(KERN_ERR "%s: ERROR: Closing unknown xsn device!\n", XSN_TAG);
    return -1;
  }
  mine = is_zel_process() ? &clone->users_zel : &clone->users;
  other = mine == &clone->users ? &clone->users_zel : &clone->users;
  // The release may come from another process than the open (a descriptor handed over, or
  // kept across an exec): with no open of its own kind counted, it gives back one of the other
  // kind, or a count would stay up, or fall below 0, and refuse every stop.
  if (!dec_if_positive(mine)) dec_if_positive(other);
  return 0;
}

// The block layer finds the disk before it takes bd_sem, so a destruction can run in between:
// the disk's record is then freed or going. A record still in its slot cannot go before this
// open's bd_sem is given back (the destruction waits for it), and a successful open keeps it
// until its release.
static int open_replica(struct gendisk *disk) {
  struct blkdev_replica *clone = disk ? get_blkdev_replica(disk->first_minor) : nullptr;

  if (clone && clone->disk != disk) clone = nullptr;
  if (kq_open_blkdev(clone)) return -1;
  atomic_inc(&clone->refs);
  return 0;
}

int clone_open_inode(struct inode *inode, struct file *file) {
  struct block_device *bdev;

  if (!inode) {
    printk(KERN_ERR "%s: ERROR: Open without inode!\n", XSN_TAG);
    return -1;
  }
  bdev = I_BDEV(inode);
  if (!bdev) {
    printk(KERN_ERR "%s: ERROR: Open without blkdev!\n", XSN_TAG);
    return -1;
  }
  return open_replica(bdev->bd_disk);
}

int clone_close_inode(struct inode *inode, struct file *file) {
  struct blkdev_replica *clone;
  struct block_device *bdev;
  struct gendisk *disk;
  int ret;

  if (!inode) {
    printk(KERN_ERR "%s: ERROR: Close without inode!\n", XSN_TAG);
    return -1;
  }
  bdev = I_BDEV(inode);
  if (!bdev) {
    printk(KERN_ERR "%s: ERROR: Close without block device!\n", XSN_TAG);
    return -1;
  }
  disk = bdev->bd_disk;
  if (!disk) {
    printk(KERN_ERR "%s: ERROR: Close without disk!\n", XSN_TAG);
    return -1;
  }
  clone = get_blkdev_replica(disk->first_minor);
  // An open that outlived its device must not be taken off the count of a newer device that
  // got the same number.
  if (clone && clone->disk != disk) clone = nullptr;
  ret = kq_close_blkdev(clone);
  put_replica((struct blkdev_replica *)disk->private_data);
  return ret;
}

int clone_ioctl(struct inode *inode, struct file *file, unsigned int cmd, unsigned long arg) { return 0; }

// Unplugs come from a task with the device open, whose open keeps the record.
void clone_unplug(request_queue_t *q) {
  struct blkdev_replica *clone;
  request_queue_t *origin;

  clone = (struct blkdev_replica *)__atomic_load_n(&q->queuedata, __ATOMIC_SEQ_CST);
  if (clone && clone->bdev && clone->bdev->bd_disk) {
    origin = clone->bdev->bd_disk->queue;
    if (origin && origin->queue_lock && origin->request_fn) generic_unplug_device(origin);
  }
}
