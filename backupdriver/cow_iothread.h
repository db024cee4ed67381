// The IO threads: agent threads lent to a session through RunIOThread, each with a backing
// file of its own and a buffer in the agent's address space, that write captured chunks into
// that file and serve the snapshot requests on chunks already there. Here: the registry of
// IO threads (so their own writes are never copied on write), the command and its loop with
// joining, paced cycles, drain and leaving, the serving of one in-flight record, and the
// cleanup that fails all queued work of a session no thread ever served.
#pragma once

#include "backupdriver/kfc.h"
#include "backupdriver/xsndriver.h"
#include "kernel/list.h"

struct cow_session;
struct file_copy;
struct if_chunk;
struct io_thread;

// Agent buffers smaller than a page cannot hold a segment; RunIOThread refuses them.
#define IO_THREAD_MIN_BUFFER 4096

// One registered IO thread, in cow_pids_list under cow_thread_lock.
struct cow_pid_tracker {
  int pid;  // the thread's task id, not its process id
  struct list_head list;
};

// Registry of the calling thread. add: may sleep; 0, or 1 when no record could be had; a
// thread is listed once. remove: drops every registration. is: any context; 1 when listed.
int add_cow_thread(void);
void remove_cow_thread(void);
int is_cow_thread(void);

// RunIOThread: copies the kq_thread_info record from arg and serves the session until it is
// drained after a stop or an error. 0 then; 1 when the record cannot be copied in, its buffer
// is smaller than IO_THREAD_MIN_BUFFER or not wholly in user space (access_ok), or its file is
// a device of this driver or of the disk a listed session snapshots. Blocks for the thread's
// whole service.
int handel_RunIOThread(unsigned long arg);
// The IO loop in the calling agent thread. Takes workLock, session_work_lock and virt_locks;
// the caller holds no lock. 1 when the file is a device of this driver or of the disk a listed
// session snapshots (the thread never joins; in the second case the start-up wait is ended),
// else 0 once the thread has left.
int runIOThread(struct kq_thread_info ti);

// Makes the calling agent thread an IO thread: not frozen, throttled less, nice 0, named
// "xsn_io/<id>/<thread_id>", and every signal of its process ignored. Never sleeps; takes the
// task lock and the process's siglock, so the caller holds no spin lock.
void adjust_thread_properites(int id, int thread_id);

// Serving one in-flight record: the caller holds ic->virt_lock and no spin lock; may sleep.
// io_on_chunk performs one unit and ends it (0, or -5 in error); do_file_io does so for every
// unit of ic and frees them.
void io_on_chunk(struct cow_session *cs, struct user_buffer *ub, struct file_copy *fc, struct file *file);
void do_file_io(struct cow_session *cs, struct user_buffer *ub, struct if_chunk *ic, struct file *file);
// Takes the record off its thread's private list, performs it under its virt_lock and drops
// the reference it was queued with. May sleep; the caller holds no lock.
void do_ic_io(struct cow_session *cs, struct if_chunk *ic, struct user_buffer *ub, struct file *file);

// 1 when a submission that raised iot's anonymous (anon 1) or copy backlog to count must wake
// the thread: it can end the thread's wait. Any context, no lock needed.
int io_thread_woken_by(struct cow_session *cs, struct io_thread *iot, int count, int anon);

// Ends every unit of ic with -5 and frees it; the caller holds ic->virt_lock.
void cleanup_ic(struct if_chunk *ic, struct cow_session *cs);
// A record that can no longer be queued (its thread has left): every unit ended with -5 and
// freed, and the reference meant for the queue dropped. The caller holds ic->virt_lock or
// owns ic, and no spin lock. Never sleeps.
void refuse_ic_file_io(struct cow_session *cs, struct if_chunk *ic);
// For a session that never had an IO thread: every record queued to any slot has its units
// ended with -5 and its queued reference dropped, without file I/O. May sleep.
void runIOCleanup(struct cow_session *cs);
