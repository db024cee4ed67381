// The change-record queue: every write to a tracked device (and to the snapshot device of a
// tracking session) becomes one change_record in a single module-wide queue, oldest first,
// which the agent drains with GetChangedRecords. The queue has no limit and a write never
// waits for it; when a record cannot be had, the device's tracking is suspended instead.
// The agent can release a waiting reader (UnblockChangeRecords) and declare tracking broken
// (ErrorCTS).
//
// The queue is record_list under record_list_lock (a leaf spin lock taken with interrupts
// disabled), its length record_list_lenght; readers wait on record_list_wait_queue and every
// wake-up wakes all of them, each rechecking its own condition.
#pragma once

#include "backupdriver/session_cts.h"
#include "backupdriver/xsndriver.h"
#include "kernel/list.h"
#include "kernel/types.h"

struct bio;

// One tracked write. Fields in their documented order.
struct change_record {
  u16 major;
  u16 minor;
  sector_t start_sector;   // relative to the start of the device
  sector_t num_sectors;    // rounded up
  struct ct_session *cts;  // the tracking record it belongs to; null once that is gone
  struct list_head list;   // in record_list
};

// Queues a record of the write bio for cts: virt 0 for a write to the tracked device (bio's
// sector is on the whole disk; only the part of the write inside the range is recorded), 1
// for a write to a snapshot device. Nothing for a null or
// suspended cts; a record that cannot be had suspends cts. Any context; never sleeps.
void record_change(struct ct_session *cts, struct bio *bio, int virt);

// Waits (interruptibly) until crr->size records are queued, an unblock was asked or a signal
// came, then moves up to crr->size of the oldest records into cru and fills tracking and
// inqueue. Returns the number moved. Process context; may sleep; the caller holds no lock.
int ioctl_get_changed_records(struct change_recrod_request *crr, struct change_record_usr *cru);

// Last close of the control device: drops every queued record, suspending the tracking record
// each belongs to, and releases waiting readers. Process context; the caller holds no lock.
void safe_flush_changed_records();
// Module unload, when no hook is left: releases waiting readers and frees every queued record.
void shutdown_flush_changed_recores();

// Unlinks the queued records of cts from it, before cts is freed. Any context.
void forget_cts_records(struct ct_session *cts);

// Control commands; arg is the user address of the command's record.
int handle_ioctlGetChangedRecords(unsigned long arg);
int handle_ioctlUnblockChangeRecords(unsigned long arg);  // always 0
int handle_ioctlErrorCTS(unsigned long arg);              // always 0
