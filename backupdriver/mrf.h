// The request-function hook table. To see every write to a device under snapshot or change
// tracking, the driver puts its own make_request_fn in front of the device's disk queue and
// keeps the disk's own function so that requests can still be handed to it. Several holders
// (sessions on different partitions, change-tracking records that outlive their session) may
// need the hook on one disk at once: per disk the table keeps the saved function and a count
// of holders; the first holder installs the hook, the last one puts the disk's own function
// back.
//
// Entries are indexed by the major and first minor of the gendisk, so all partitions of a disk
// share one; disks whose major or first minor is XSN_MRF_MAJORS / XSN_MRF_MINORS or more have
// no place in the table and cannot be hooked. An entry lives from the first hook of its disk
// until the module goes; every operation takes the table (the driver passes savedMRFS).
//
// The table and the counts have no lock: set_mrf and unset_mrf are called under workLock.
// get_mrf runs on the request paths without it; the function it reads is stored before the
// hook that leads there is installed and is not changed while the count is above 0.
#pragma once

#include "backupdriver/cow.h"
#include "kernel/blkdev.h"

struct saved_mrf {
  atomic_t count;        // holders of the hook; 0 while the disk carries its own function
  make_request_fn *mrf;  // the queue's own function, saved when count went from 0 to 1
  // The queue the hook is installed on, with a reference (blk_get_queue) while count is above
  // 0: the hook is taken off through it even once the device is closed or its disk is gone.
  struct request_queue *queue;
};

// May sleep (GFP_NOIO); the caller holds workLock. Adds one holder on the disk of bdev (a
// partition counts for its whole disk); the first holder saves the queue's function and
// installs newMRF, later ones only count. 0, or 1 when there is no device, disk, queue, table
// or place in it, or no memory.
int set_mrf(struct block_device *bdev, make_request_fn *newMRF,
            struct saved_mrf *table[XSN_MRF_MAJORS][XSN_MRF_MINORS]);
// May sleep (the disk's lookup); the caller holds workLock. Removes one holder; the last one
// puts the saved function back on the hooked queue. A closed device finds its disk by its number. 0, or 1
// when there is no device, disk or table, or nothing held that could be given back (the queue
// is left as it is).
int unset_mrf(struct block_device *bdev, struct saved_mrf *table[XSN_MRF_MAJORS][XSN_MRF_MINORS]);
// The disk's own function for bdev's disk, or null. Any context.
make_request_fn *get_mrf(struct block_device *bdev, struct saved_mrf *table[XSN_MRF_MAJORS][XSN_MRF_MINORS]);
// One holder more or less on an existing entry, without touching the queue. Never sleep; the
// caller holds workLock.
void inc_mrf_count(int major, int first_minor, struct saved_mrf *table[XSN_MRF_MAJORS][XSN_MRF_MINORS]);
void dec_mrf_count(int major, int first_minor, struct saved_mrf *table[XSN_MRF_MAJORS][XSN_MRF_MINORS]);

// Hands bio to the disk's own function; a function that remapped the bio (non-zero result)
// has it resubmitted through generic_make_request, as the block layer does. Runs in the
// submitter's context and sleeps only where that function does; the caller holds no spin lock.
void doMRF(struct request_queue *q, make_request_fn *savedMRF, struct bio *bio);

// May sleep (bdget). A counted reference (bdput) on the whole-disk block device holding dev,
// or null when dev has no block device or is not open, so that its disk is unknown.
struct block_device *get_block_device(dev_t dev);

// Requests inside a hook function installed through the table: the function counts itself in
// on entry and out on return (cow_request does).
extern atomic_t mrf_requests;

// Frees every entry of the table, at module exit. A hook still installed (its device's disk
// could not be found when its holders left) is taken off first, so that no queue keeps calling
// into the module; then the entries go once no request is left inside a hook, since such a
// request still looks up its disk's own function in them. May sleep; the caller holds no lock.
void put_saved_mrfs(struct saved_mrf *table[XSN_MRF_MAJORS][XSN_MRF_MINORS]);
