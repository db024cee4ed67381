// Change-tracking records: one ct_session per tracked device (a partition range of one disk).
// A record is made by the first session on its device that asks for tracking, joins
// ct_list_head when that session starts, and from then on holds a request-function hook on its
// disk and stays started across later sessions, until the module is unloaded. While its
// missed_write is set, records of its writes may have been lost: its tracking is suspended
// and the agent is told that the changes it received are incomplete.
//
// ct_list_head changes only at a session start (start_cts, under workLock and
// session_list_lock) and at unload (stop_all_cts, under workLock), each link change also under
// ct_list_lock. Its readers hold workLock, session_list_lock or ct_list_lock; the command-side
// walkers here take ct_list_lock themselves.
#pragma once

#include "backupdriver/mrf.h"
#include "kernel/atomic.h"
#include "kernel/list.h"
#include "kernel/types.h"

struct bio;
struct block_device;
struct cow_session;

// Fields in their documented order.
struct ct_session {
  dev_t dev;                  // the tracked device, major << 20 | minor
  int major;                  // of the device's disk
  int first_minor;            // of the device's disk
  sector_t start_sect;        // first sector of the tracked range on the disk
  sector_t nr_sects;          // length of the range
  atomic_t missed_write;      // 1: records may have been lost; tracking suspended
  atomic_t started;           // 1: on ct_list_head, holding a hook on the disk
  struct block_device *bdev;  // the whole-disk block device of dev, a counted reference
  struct list_head list;      // in ct_list_head
};

// May sleep (GFP_KERNEL). A zero-filled record, or null.
struct ct_session *alloc_cts_session();
// Frees a record that is not started (null is ignored). A session whose record never started
// is its only holder, so its teardown gives the record back here; started records are freed
// by stop_all_cts.
void put_cts_session(struct ct_session *cts);
// May sleep (bdget). Fills cts from the session's device and partition: not started, not
// suspended. Does nothing unless both are given.
void populate_cts_cs(struct cow_session *cs, struct ct_session *cts);

// The started record of the session's disk and range, suspended or not, or null. The caller
// holds workLock or session_list_lock.
struct ct_session *get_cts_session_cs(struct cow_session *cs);
// Up to max started, unsuspended records of the request's disk whose range (half-open) holds a
// sector of the request, into found; returns how many. A further one is suspended, since its
// write would go unrecorded. Any context; the caller holds session_list_lock.
#define XSN_CTS_PER_BIO 8
int get_cts_sessions_bio(struct bio *bio, struct ct_session **found, int max);
// Appends cts to ct_list_head unless it is started already. The caller holds workLock and
// session_list_lock; takes ct_list_lock.
void start_cts(struct ct_session *cts);

// Any context; null is ignored.
void cts_clear_error(struct ct_session *cts);
// Logs that tracking of the device is suspended, then suspends it. Any context.
void cts_set_error(struct ct_session *cts);

// These two never sleep and take ct_list_lock, which their callers must not hold; they never
// wait for session_list_lock. 1 when some started record is suspended.
int any_cts_has_error();
// Suspends every started record, each with its message.
void error_all_cts();
// May sleep: takes session_list_lock, which the caller must not hold. Suspends the record of
// every listed session, without messages (no agent is connected).
void clear_all_cts();

// At unload, under workLock, with every session stopped: each started record gives back its
// hook on its disk (a device whose block device cannot be had is skipped), leaves
// ct_list_head and is freed; queued change records that belong to it lose their link to it.
// May sleep.
void stop_all_cts(struct saved_mrf *table[XSN_MRF_MAJORS][XSN_MRF_MINORS]);
