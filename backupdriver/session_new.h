// Session creation: a session record built from the agent's snapshot request for a device that
// carries a mounted file system, with its geometry, both chunk tables, its 64 IO thread slots,
// the names the agent gave (the backing-file name made from the snapshot device number the
// session will get) and, when the request asks for change tracking, the device's
// change-tracking record. The session is built, not started: nothing is listed or hooked yet.
#pragma once

#include "backupdriver/xsndriver.h"

struct block_device;
struct cow_session;
struct file;

// Take and release the device's mount semaphore, which mount and freeze hold while they change
// what is mounted on it. lock_bdev sleeps.
void lock_bdev(struct block_device *bdev);
void unlock_bdev(struct block_device *bdev);

// Builds a session for the device ssr names, or null after logging why. A device whose disk
// holds the backing file of a listed session, or the file of one of its IO threads, is refused:
// those files are written past the hook. The caller holds
// workLock, so the change-tracking record found or made here cannot change under it. A record
// made here is the session's alone until the session starts. May sleep.
struct cow_session *new_cow_session(struct snap_shot_request *ssr);

// The other side of that refusal, for an IO thread about to join: the first listed session that
// snapshots the disk file is a block device of, or null. The caller holds workLock and keeps
// it until the file is on its slot, so that no start of that disk runs in between. Never sleeps.
struct cow_session *session_on_file_disk(struct file *file);
