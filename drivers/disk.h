// Simulated disks: block drivers whose medium is host memory (sparse, zero-filled) or a host
// image file, registered as a gendisk with partitions.
//
//  - make_request-based by default: the queue's make_request_fn takes each bio. Completion is
//    on the disk's own completion thread, a kernel thread that runs every completion between
//    irq_enter() and irq_exit(), so an end-io function that sleeps is reported as a kernel bug;
//    or inline, in the submitter's context. With the thread, the data moves just before the
//    completion, as with real hardware; a latency (ticks) delays it. On an image, each
//    completion thread ("hw/NAME") moves the data and hands the completions, in order, to an
//    interrupt thread of its own ("irq/NAME"), so that it goes on with the next transfer.
//  - request_based: a request queue with plugging and the unplug timer (blk_init_queue); its
//    request_fn hands the requests to the completion thread.
//  - Options: completion in parts (bio_endio for the first segment, or the first half of a
//    one-segment bio, then for the rest), a queue lock on a make_request queue (default), the hardware
//    sector size (0 allowed: the queue reports 0, the medium uses 512) and the queue limits.
//  - Checks: a bio past the end of the medium, or not aligned to the hardware sector, completes
//    with -EIO and a log line. Injected errors: a bio of the given direction that touches the
//    range completes with -EIO (-5) and moves no data.
//  - On an image, a completion thread serves each batch it takes in submission order, but for
//    the reads between two writes, which go in sector order (no read passes a write, but for
//    the sync reads below; writes keep their order); adjacent bios of one direction then move
//    with one host call.
//  - A sync read (BIO_RW_SYNC: a task waits on it, as a writer on the capture of its chunk)
//    waits apart from the batches and goes between two of them once every write submitted to
//    its thread before it, in the 1 MiB zones it touches, has moved: it passes reads and other
//    zones' writes, never a write of its own zone. A hold holds it like the rest.
//  - Counters of transferred bios, bytes and sectors per direction, errors, unplugs and host
//    calls.
// A disk is made and torn down in process context. Teardown removes the disk, fails new I/O,
// finishes the bios already queued and joins the completion thread.
#pragma once

#include "kernel/genhd.h"

struct simdisk;

enum simdisk_completion { SIMDISK_INLINE, SIMDISK_THREAD };

struct simdisk_config {
  const char *name = "sda";      // disk_name
  unsigned int major = 8;        // registered with the first disk of the major, released with the last
  int first_minor = 0;
  int minors = 16;               // the whole disk and partitions 1 .. minors - 1
  sector_t capacity = 0;         // 512-byte sectors; 0 with an image: the image's size
  const char *image = nullptr;   // host image file (made if missing, extended to capacity), or memory
  int completion = SIMDISK_THREAD;
  // Completion threads (1 .. 8; 1 for the request-based variant). With several, each serves
  // the bios of the tasks that fall to it, in the order each task submitted them (but for
  // sync reads, as above), and an image's transfers run side by side, as on a disk that takes
  // several commands at once.
  int threads = 1;
  bool request_based = false;    // completes on the thread whatever `completion` says
  bool complete_in_parts = false;
  unsigned long latency = 0;     // ticks from a batch's pick-up by the thread to its completion
  // A make_request queue with a queue_lock (its own), as drivers that share a lock with the
  // block layer have: a swap of make_request_fn under it is then seen whole by submitters.
  bool queue_lock = true;
  unsigned short hardsect = 512;
  // Queue limits, set through the block layer's setters (whose minimums apply); 0: the default.
  unsigned short max_sectors = 0;
  unsigned short max_phys_segments = 0;
  unsigned short max_hw_segments = 0;
  unsigned int max_segment_size = 0;
  unsigned long seg_boundary_mask = 0;
};

struct simdisk_stats {
  long reads, writes;  // bios whose data moved
  long long read_bytes, write_bytes;
  long long read_sectors, write_sectors;
  long errors;    // bios completed with an error
  long requests;  // requests handed to the driver (request-based)
  long unplugs;   // request_fn runs (request-based)
  long transfers;  // host calls that moved an image's data; a run of adjacent bios takes one
};

// Null on failure (logged). May sleep.
struct simdisk *simdisk_create(const struct simdisk_config *cfg);
void simdisk_destroy(struct simdisk *d);
// add_partition on the disk: 0 or -errno.
int simdisk_add_partition(struct simdisk *d, int partno, sector_t start, sector_t nr_sects);

struct gendisk *simdisk_gendisk(struct simdisk *d);
request_queue_t *simdisk_queue(struct simdisk *d);
dev_t simdisk_devt(struct simdisk *d, int partno);  // partno 0: the whole disk

// The medium itself, past the block layer (whole-disk sectors): 0, -EINVAL out of range, -EIO.
int simdisk_medium_read(struct simdisk *d, sector_t sector, void *buf, size_t bytes);
int simdisk_medium_write(struct simdisk *d, sector_t sector, const void *buf, size_t bytes);

// Makes every write the disk completed durable on its medium (fdatasync of the image; nothing
// for memory): 0 or -EIO. Process context; may sleep.
int simdisk_flush(struct simdisk *d);

void simdisk_get_stats(struct simdisk *d, struct simdisk_stats *stats);
void simdisk_reset_stats(struct simdisk *d);

// Bios of direction rw (READ or WRITE) touching whole-disk sectors [start, start + nr_sects)
// fail with -EIO from now on; nr_sects 0 ends the injection for that direction.
void simdisk_inject_error(struct simdisk *d, int rw, sector_t start, sector_t nr_sects);
// Thread completion only: while held, queued bios and requests wait; releasing lets them go.
void simdisk_hold(struct simdisk *d, bool hold);
// Thread completion only: while held, a lane that comes to a write waits there, and its reads
// behind it; other lanes' reads go on. Requests of the request-based variant are not held.
void simdisk_hold_writes(struct simdisk *d, bool hold);
void simdisk_set_latency(struct simdisk *d, unsigned long ticks);

// Called with every bio the disk receives, before anything is done with it: in the submitter's
// context for a make_request disk, under the queue lock in request_fn for a request-based one
// (so it must not sleep). Set it while no I/O runs; null removes it.
typedef void (*simdisk_tap_fn)(struct simdisk *d, struct bio *bio, void *arg);
void simdisk_set_tap(struct simdisk *d, simdisk_tap_fn fn, void *arg);
