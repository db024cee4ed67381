// The request-function hook table: installing and removing the hook with holder counts, the
// saved functions, and handing a request to a disk's own function.
#include "backupdriver/mrf.h"

#include "kernel/bio.h"
#include "kernel/genhd.h"
#include "kernel/jiffies.h"
#include "kernel/printk.h"
#include "kernel/slab.h"

// A partition counts for its whole disk.
static struct block_device *whole_disk(struct block_device *bdev) {
  if (bdev->bd_contains && bdev->bd_contains != bdev) return bdev->bd_contains;
  return bdev;
}

// The table's place for a disk, or null when the disk has none.
static struct saved_mrf **mrf_slot(int major, int first_minor,
                                   struct saved_mrf *table[XSN_MRF_MAJORS][XSN_MRF_MINORS]) {
  if (!table || major < 0 || major >= XSN_MRF_MAJORS || first_minor < 0 || first_minor >= XSN_MRF_MINORS)
    return nullptr;
  return &table[major][first_minor];
}

static struct saved_mrf *mrf_entry(int major, int first_minor,
                                   struct saved_mrf *table[XSN_MRF_MAJORS][XSN_MRF_MINORS]) {
  struct saved_mrf **slot = mrf_slot(major, first_minor, table);

  return slot ? *slot : nullptr;
}

// The queue's function is changed only under the queue's own lock, so that the block layer
// never sees a change half made.
static unsigned long lock_queue(struct request_queue *q) {
  unsigned long flags = 0;

  if (q->queue_lock) spin_lock_irqsave(q->queue_lock, flags);
  return flags;
}

static void unlock_queue(struct request_queue *q, unsigned long flags) {
  if (q->queue_lock) spin_unlock_irqrestore(q->queue_lock, flags);
}

int set_mrf(struct block_device *bdev, make_request_fn *newMRF,
            struct saved_mrf *table[XSN_MRF_MAJORS][XSN_MRF_MINORS]) {
  struct saved_mrf **slot, *smrf;
  struct request_queue *q;
  struct gendisk *disk;
  unsigned long flags;

  if (!bdev) return 1;
  disk = whole_disk(bdev)->bd_disk;
  if (!disk || !disk->queue) return 1;
  slot = mrf_slot(disk->major, disk->first_minor, table);
  if (!slot) return 1;
  q = disk->queue;

  smrf = *slot;
  if (!smrf) {
    smrf = (struct saved_mrf *)kmalloc(sizeof(*smrf), GFP_NOIO);
    if (!smrf) return 1;
    atomic_set(&smrf->count, 0);
    smrf->mrf = nullptr;
    smrf->queue = nullptr;
    *slot = smrf;
  }

  // A request that reaches newMRF looks the saved function up at once: it is stored first.
  if (atomic_read(&smrf->count) == 0) {
    blk_get_queue(q);
    smrf->queue = q;
    flags = lock_queue(q);
    smrf->mrf = q->make_request_fn;
    q->make_request_fn = newMRF;
    unlock_queue(q, flags);
  }
  atomic_inc(&smrf->count);
  return 0;
}

// Puts the disk's own function back on the hooked queue and lets go of the queue.
static void unhook(struct saved_mrf *smrf) {
  struct request_queue *q = smrf->queue;
  unsigned long flags;

  flags = lock_queue(q);
  q->make_request_fn = smrf->mrf;
  unlock_queue(q, flags);
  smrf->queue = nullptr;
  blk_put_queue(q);
}

// The entry of bdev's disk. A closed device no longer knows its disk: the registry still does
// while the disk is there, and the entry was made under the disk's numbers.
static int find_entry(struct block_device *bdev, struct saved_mrf *table[XSN_MRF_MAJORS][XSN_MRF_MINORS],
                      struct saved_mrf **smrf) {
  struct gendisk *disk = whole_disk(bdev)->bd_disk;
  int part;

  *smrf = nullptr;
  if (disk) {
    *smrf = mrf_entry(disk->major, disk->first_minor, table);
    return 0;
  }
  disk = get_gendisk(bdev->bd_dev, &part);
  if (!disk) return -ENXIO;
  *smrf = mrf_entry(disk->major, disk->first_minor, table);
  put_disk(disk);
  return 0;
}

// Without an entry, or with one that saved no function, there is nothing to put back: the
// queue keeps what it carries and the holder count is left alone, so that a later set_mrf
// cannot save the hook itself as the disk's own function. A count already at 0 holds nothing
// to give back either.
int unset_mrf(struct block_device *bdev, struct saved_mrf *table[XSN_MRF_MAJORS][XSN_MRF_MINORS]) {
  struct saved_mrf *smrf;

  if (!bdev) return 1;
  if (find_entry(bdev, table, &smrf)) {
    printk(KERN_INFO "%s: INFO: (warning) bd_disk is offline.\n", XSN_TAG);
    return 1;
  }
  if (!table) return 1;

  if (!smrf || !smrf->mrf) {
    printk(KERN_ERR "%s: ERROR: could not find orignal MRF, setting MRF to default.\n", XSN_TAG);
    return 1;
  }
  if (atomic_read(&smrf->count) <= 0) return 1;

  if (atomic_dec_and_test(&smrf->count) && smrf->queue) unhook(smrf);
  return 0;
}

make_request_fn *get_mrf(struct block_device *bdev, struct saved_mrf *table[XSN_MRF_MAJORS][XSN_MRF_MINORS]) {
  struct saved_mrf *smrf;

  if (!table) return nullptr;
  if (!bdev->bd_disk) {
    printk(KERN_ERR "%s: ERROR: (getmrf) bd_disk is offline or disk config has changed!.\n", XSN_TAG);
    return nullptr;
  }
  smrf = mrf_entry(bdev->bd_disk->major, bdev->bd_disk->first_minor, table);
  return smrf ? smrf->mrf : nullptr;
}

void inc_mrf_count(int major, int first_minor, struct saved_mrf *table[XSN_MRF_MAJORS][XSN_MRF_MINORS]) {
  struct saved_mrf *smrf = mrf_entry(major, first_minor, table);

  if (smrf) atomic_inc(&smrf->count);
}

void dec_mrf_count(int major, int first_minor, struct saved_mrf *table[XSN_MRF_MAJORS][XSN_MRF_MINORS]) {
  struct saved_mrf *smrf = mrf_entry(major, first_minor, table);

  if (smrf && atomic_read(&smrf->count) > 0) atomic_dec(&smrf->count);
}

void doMRF(struct request_queue *q, make_request_fn *savedMRF, struct bio *bio) {
  if (savedMRF(q, bio)) generic_make_request(bio);
}

// The caller gets its own reference on the whole disk's block device: the one on dev goes at
// once, and the whole disk may outlive dev's open.
struct block_device *get_block_device(dev_t dev) {
  struct block_device *bdev = bdget(dev), *whole = nullptr;

  if (!bdev) return nullptr;
  if (bdev->bd_contains) whole = bdget(bdev->bd_contains->bd_dev);
  bdput(bdev);
  return whole;
}

atomic_t mrf_requests = ATOMIC_INIT(0);

void put_saved_mrfs(struct saved_mrf *table[XSN_MRF_MAJORS][XSN_MRF_MINORS]) {
  for (int major = 0; major < XSN_MRF_MAJORS; major++)
    for (int minor = 0; minor < XSN_MRF_MINORS; minor++)
      if (table[major][minor] && table[major][minor]->queue) unhook(table[major][minor]);
  // Off every queue now: a request inside a hook came in before, and is the last to need it.
  while (atomic_read(&mrf_requests)) msleep(1);
  for (int major = 0; major < XSN_MRF_MAJORS; major++) {
    for (int minor = 0; minor < XSN_MRF_MINORS; minor++) {
      kfree(table[major][minor]);
      table[major][minor] = nullptr;
    }
  }
}
