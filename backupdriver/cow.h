// The driver's shared frame: the module-wide variables, the object caches with their
// allocate/release pairs, the watchdog signal, the end of a request, and the control device's
// ioctl dispatch with the common form its handlers move records in and out by.
// Every area of the driver includes this header; the records of other areas are only named here.
#pragma once

#include "backupdriver/compat.h"
#include "backupdriver/xsndriver.h"
#include "kernel/atomic.h"
#include "kernel/jiffies.h"
#include "kernel/list.h"
#include "kernel/mempool.h"
#include "kernel/semaphore.h"
#include "kernel/slab.h"
#include "kernel/spinlock.h"
#include "kernel/wait.h"

// Fills the "%s" that opens every message of the driver.
#define XSN_TAG "xsn"

// Dimensions of the saved request-function table, indexed by major and minor.
#define XSN_MRF_MAJORS 255
#define XSN_MRF_MINORS 255

struct bio;
struct block_device;
struct change_record;
struct cow_chunk;
struct cow_session;
struct file;
struct file_copy;
struct if_chunk;
struct inode;
struct rb_cache;
struct rb_wl;
struct saved_mrf;

// One affected chunk of one session for one request: the origin write path and the snapshot
// path keep these on a list on the request handler's stack, in the order they were made.
// Not zero-filled: each path sets the fields it reads.
struct chunk_list {
  sector_t chunk;          // chunk number within the session's partition
  struct cow_session *cs;  // held by the request's session list
  struct cow_chunk *cc;    // the preserved-chunk record found when the entry was made, or null
  struct if_chunk *ic;     // in-flight record this entry holds one reference on, or null
  struct rb_wl *rbwl;      // interlock node this entry holds one `writes` count on, or null
  struct bio *bio;         // the piece of the request (snapshot path only)
  int new_ic;              // 1: this request created ic, holds both its locks, captures the chunk
  struct list_head list;
};

// What a snapshot read redirected to the origin must get back at completion. Not zeroed.
struct saved_info {
  unsigned int bi_size;
  sector_t bi_sector;  // a clone-device sector
  void *bi_private;
  int (*bi_end_io)(struct bio *, unsigned int, int);
  struct block_device *bi_bdev;  // the clone device
  unsigned short bi_idx;
  struct cow_session *cs;  // one user reference is held for it until completion
  struct rb_wl *rbwl;      // the interlock record the read is registered in, or null
  int zel;                 // 1: the agent's read, which is told of an origin error
};

// The module's name for the kernel's object-cache type.
typedef kmem_cache_t kmem_cache_kq;

// ---- module-wide state ----
// Defined once in cow_globals.cpp; init_globals() puts every one back to its load-time value.
// Note that `rb_cache` is both the cache pointer and a record type: name the record
// `struct rb_cache`.
extern struct list_head session_list_head;  // started sessions, under session_list_lock
// Started change-tracking records: linked and unlinked under session_list_lock and ct_list_lock;
// the request path walks them under the first, the commands under the second alone, which no
// long wait holds.
extern struct list_head ct_list_head;
extern struct list_head record_list;        // queued change records, under record_list_lock
extern struct list_head cow_pids_list;      // agent threads serving as IO threads, under cow_thread_lock
extern struct saved_mrf *savedMRFS[XSN_MRF_MAJORS][XSN_MRF_MINORS];  // saved request functions

// Lock order: workLock before session_list_lock; session_list_lock is dropped before
// session_work_lock is taken on a request path. Spin locks are leaves.
extern struct semaphore workLock;           // session control commands and the unload routine
extern struct semaphore session_list_lock;  // the session list and the change-tracking list
extern struct semaphore session_work_lock;  // chunk selection of the request paths and IO threads
extern spinlock_t cow_thread_lock;          // cow_pids_list
extern spinlock_t record_list_lock;         // record_list
extern spinlock_t ct_list_lock;             // the links of ct_list_head, taken inside session_list_lock

extern atomic_t record_list_lenght;   // queued change records
extern atomic_t record_list_unblock;  // requests to release a blocked change-record reader
extern atomic_t record_list_waiting;
extern wait_queue_head_t record_list_wait_queue;  // change-record readers

// Created at load; a cache whose creation failed stays null and its records come from the
// general allocator for the module's whole life.
extern kmem_cache_kq *record_cache;
extern kmem_cache_kq *saved_cache;
extern kmem_cache_kq *cl_cache;
extern kmem_cache_kq *rb_cache;
extern kmem_cache_kq *fc_cache;
extern mempool_t *zel_bp_cache;  // bio pairs for splitting snapshot-device requests

extern atomic_t global_shutdown;     // 1 while loading and exiting: the watchdog is to stop
extern atomic_t shutdown_requested;  // 1 once the unload routine ran; new sessions are refused
extern atomic_t users;               // open descriptors of the control device

extern pid_t lock_wait_pid;  // the watchdog thread, negative when there is none
extern wait_queue_head_t lock_wait;
extern atomic_t lock_wait_count;   // watchdog signals not yet consumed
extern atomic_t lock_wait_stamp;   // low 32 bits of jiffies at the latest watchdog signal
extern atomic_t lock_print_count;  // listings asked for and not yet made
extern struct completion lock_wait_done;

extern atomic_t total_cow_pages;             // pages held by chunk copies in progress
extern unsigned long kq_max_chunk_buffer;    // queued chunk copies that pace a session's IO threads
extern int session_count;                    // started sessions, under session_list_lock

// Puts every module-wide variable back to its initial value; the cache and pool pointers
// become null. Called first by load, with nothing of the module running.
void init_globals(void);

// Right after every blocking take (down) of a module semaphore: tells the watchdog that the
// module's locks are moving. Never blocks; any context. A signal only counts and stamps the
// time: the watchdog wants to know whether its idle time passed without one, and looks at the
// count and the stamp when its wait ends, so no taker pays for a wake-up. The stamp is written
// once a tick at most, and before the count: a watchdog that consumed the count sees the stamp.
// The watchdog asks only whether signals came, so a count already raised is left as it is: the
// takers of a busy lock then only read the two, and their cache line stays shared among them.
static inline void signal_lock_wait(void) {
  int now = (int)(unsigned int)jiffies;

  if (atomic_read(&lock_wait_stamp) != now) atomic_set(&lock_wait_stamp, now);
  if (!atomic_read(&lock_wait_count)) atomic_inc(&lock_wait_count);
}

// ---- object caches ----
// Hardware-cache-line aligned, no constructor or destructor. Null on failure.
kmem_cache_kq *kmem_cache_create_kq(const char *name, size_t size);
// Never sleeps: from cache when it exists, else size bytes of general memory; both with
// GFP_ATOMIC | __GFP_NOWARN and one immediate second attempt. Null when both fail.
void *alloc_common(kmem_cache_kq *cache, size_t size);
// Returns ptr to cache when it exists, else to the general allocator. Any context.
void free_common(kmem_cache_kq *cache, void *ptr);

// Each cache's objects are its record's own size (on the 32-bit build: change_record 32,
// saved_info 60, chunk_list 40, file_copy 84, rb_cache 28). The allocations never sleep and
// run in any context; they return null when memory is out.
// A file-copy unit counts in its session's fc_count from allocation to release.
struct change_record *alloc_change_record(void);
void put_change_record(struct change_record *rc);
struct saved_info *alloc_saved_info(void);
void put_saved_info(struct saved_info *saved_info);
struct chunk_list *alloc_chunk_list(void);
void put_chunk_list(struct chunk_list *cl);
struct file_copy *alloc_file_copy(struct cow_session *cs);
void put_file_copy(struct file_copy *fc, struct cow_session *cs);
struct rb_cache *alloc_rb_cache(void);
void put_rb_cache(struct rb_cache *rb);

// The bio-pair pool's element allocator and release (zel_bp_cache): one struct bio_pair of
// general memory with the pool caller's mask.
void *bp_alloc(int gfp_flags, void *data);
void bp_free(void *bp, void *data);

// Interlock nodes come from the general allocator: may sleep but starts no I/O; one retry.
// The caller fills the node.
struct rb_wl *alloc_rb_wl(void);
void put_rbwl(struct rb_wl *rbwl);

// Ends a request for all its remaining bytes with status err (0 or -EIO), the way every
// request path finishes a bio. Any context.
void bio_endIO(struct bio *bio, int err);

// ---- control device ----
// The ioctl operation: compares the whole command value with the command table and returns
// the matching handler's result; an unknown value is logged and answered with -1. Takes no
// lock and looks at neither the inode nor the file. May sleep (handlers do).
int cow_ioctl(struct inode *ino, struct file *file, unsigned int cmd, unsigned long arg);
// The same dispatch for kernels that call ioctl without their global lock.
long cow_ioctl_unlocked(struct file *filp, unsigned int cmd, unsigned long arg);

// The common form of a handler that moves a record: a zero-filled kernel copy (allocated, or
// in the form's own frame for small records), the record copied in whole from the user
// address, the worker, the record copied back whole where the command replies, the copy
// freed. A failed allocation ends the command at once; a failed copy-in skips the worker and
// the copy back.
// A message that is null is not logged; each is a printk format taking XSN_TAG.
enum ioctl_reply {
  REPLY_NONE,        // nothing is copied back
  REPLY_ALWAYS,      // copied back whatever the worker returned
  REPLY_ON_SUCCESS,  // copied back only when the worker returned 0
};

// Records at most this big may live in the form's frame (4 KiB kernel stacks).
#define IOCTL_STACK_RECORD_MAX 32

struct ioctl_form {
  size_t size;             // bytes of the record, each way
  int on_stack;            // 1: kernel copy in the frame (size <= IOCTL_STACK_RECORD_MAX)
  int copy_in;             // 1: the record is read from the user address before the worker
  enum ioctl_reply reply;
  const char *alloc_msg;   // the kernel copy could not be allocated
  const char *in_msg;      // the record could not be copied in
  const char *out_msg;     // the reply could not be copied back
  int failure;             // the command's result when anything failed
  // Works on the kernel copy; non-zero counts as failure. data is the handler's own.
  int (*worker)(void *rec, void *data);
};

// Runs form for the record at user address arg: 0 when nothing failed, else form->failure.
// Process context; may sleep.
int ioctl_handle_record(const struct ioctl_form *form, unsigned long arg, void *data);

// Command handlers: the argument is the record's user address; the result becomes the
// result of the agent's ioctl call. Process context, no lock held; may sleep.
void ioctl_get_version(struct version_info *vi);  // 4.4.0 build 18929
int handle_ioctlGetVersion(unsigned long arg);
int handle_ioctlStartXS(unsigned long arg);  // the retired start command: always -255
