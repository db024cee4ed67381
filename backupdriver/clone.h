// Clone block devices: the snapshot devices xsn1 .. xsn254 on block major 121 ("clone"), one
// per started session, showing the session's frozen image. This area owns the table of clone
// devices, the creation and destruction of a device's disk and queue (limits: one page per
// request, in one segment that does not cross a page), the open and release rules that count
// the agent's opens apart from everybody else's and refuse new opens once a shutdown began, the
// shutdown query of the stop sequence, and the lookup of a device by its number. What happens to
// a request sent to a clone device is the business of the request function the creator passes.
//
// The block major exists exactly while at least one clone device does: the first creation
// registers it, the last destruction gives it back. Creation and destruction hold rw_mutex for
// writing; the lookups, opens, releases and the shutdown query take no lock.
#pragma once

#include "backupdriver/cow.h"
#include "kernel/blkdev.h"
#include "kernel/genhd.h"

#define CLONE_MAJOR 121
#define CLONE_NAME "clone"
#define CLONE_DISK_PREFIX "xsn"
// Slots of the table; slot 0 is never used, so devices are numbered 1 .. MAX_REPLICAS - 1.
#define MAX_REPLICAS 255

// One clone device. The disk's private_data and the queue's queuedata point back at it.
struct blkdev_replica {
  struct gendisk *disk;     // owned
  struct request_queue *q;  // owned
  struct cow_session *cs;   // the session whose image is shown; not owned
  atomic_t sd;              // shutdown requests received; never lowered; above 0 refuses opens
  atomic_t users;           // opens not yet released made by processes other than the agent's
  atomic_t users_zel;       // opens not yet released made by the agent's processes
  struct block_device *bdev;  // counted reference on the origin device, for the request path
  sector_t nr_sects;          // size: the origin partition's at creation
  atomic_t refs;              // the table's while in its slot, and one per open not yet released
};

extern struct blkdev_replica *replicas[MAX_REPLICAS];  // slot N: clone device N, or null
extern atomic_t clone_count;                           // clone devices that exist
extern struct rw_semaphore rw_mutex;                   // creation and destruction
extern const struct block_device_operations clone_bd_op;

// Puts the table, the count, the lock and the major bookkeeping back to their load-time values.
// Only while no clone device exists and nothing of the module runs (load).
void init_clone_globals(void);

// ---- for the session start and stop: process context, no spin lock held; may sleep ----

// Creates the clone device of session cs for origin device dev (which must be open), with mrf
// as its request function: its number N (1 .. 254); -12 when no slot is free or memory ran out;
// -1 on any other failure, with nothing of the attempt left behind.
int blkdev_clone(dev_t dev, struct cow_session *cs, make_request_fn *mrf);
// Destroys clone device clone_id; a number without a device is ignored. Always 0. Waits for
// opens and releases of the device that are in progress and for the requests inside its code.
// Opens that remain (the agent's) fail their later I/O; their release finds no device and
// frees the record, disk and queue, which they kept.
int blkdev_unclone(int clone_id);

// ---- lock-free; never sleep; any context ----

// The number the next blkdev_clone takes unless another is made in between: the lowest free
// one, or 255 when all are taken.
int next_replica(void);
// Slot clone_id, or null (also for a number outside 0 .. 254).
struct blkdev_replica *get_blkdev_replica(int clone_id);
// The same for a request on the device: while held (until put_blkdev_replica_io), the
// destruction of this device waits before it lets go of the record.
struct blkdev_replica *get_blkdev_replica_io(int clone_id);
void put_blkdev_replica_io(struct blkdev_replica *clone);
// Refuses new opens of clone_id from now on and returns how many opens by processes other than
// the agent's are outstanding (logged with the agent's); 0 for a number without a device.
// An open racing this call is either refused or counted in the result.
int blkdev_shutdown(int clone_id);

// ---- block device operations: process context, called by the block layer under the device's
// bd_sem on every open and every release; they never sleep (the last release of a destroyed
// device frees its record, disk and dead queue) ----

int clone_open_inode(struct inode *inode, struct file *file);   // 0 or -1
int clone_close_inode(struct inode *inode, struct file *file);  // 0 or -1
int clone_ioctl(struct inode *inode, struct file *file, unsigned int cmd, unsigned long arg);  // 0
// The open rule: refused (-1) without a record or once a shutdown began; otherwise counts the
// open as the agent's or as another's by the calling process and returns 0.
int kq_open_blkdev(struct blkdev_replica *clone);
// The release rule: lowers the count the calling process belongs to, or the other one when its
// own is at 0 (the open was another kind of process's); never below 0. -1 without a record.
int kq_close_blkdev(struct blkdev_replica *clone);

// The queue's unplug_fn: unplugs the origin's queue when the origin is a request-based driver,
// so that the requests issued to it on the clone device's behalf start. The caller has the
// device open. Never sleeps.
void clone_unplug(request_queue_t *q);
