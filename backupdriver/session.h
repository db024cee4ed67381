// Sessions: the session record with its IO thread slots and satellite records, its teardown,
// the registry of started sessions with the lookups that find the sessions a request or a
// command concerns, the user and in-flight reference counts, the numbering of preserved
// chunks, the one-way error and shutdown state, and the sector-keyed red-black trees of the
// read/write interlock (rb_wl) and of the page caches (rb_cache).
//
// The list itself (session_list_head, session_list_lock, session_count) is module-wide state
// in cow.h. It changes only under both workLock and session_list_lock, so the lookups here take
// no lock: their caller holds either one.
#pragma once

#include "backupdriver/chunk.h"
#include "kernel/atomic.h"
#include "kernel/bio.h"
#include "kernel/genhd.h"
#include "kernel/list.h"
#include "kernel/mm.h"
#include "kernel/rbtree.h"
#include "kernel/spinlock.h"
#include "kernel/types.h"
#include "kernel/wait.h"

struct ct_session;
struct file;

// Slots for agent IO threads per session.
#define MAX_IO_THREADS 64
#define SESSION_ERROR_LEN 256

// ---- sector-keyed trees (no locking inside: the caller holds the tree's lock or owns it) ----
// None of these sleeps.

// A chunk of the read/write interlock, in write_locks while snapshot reads of it run from the
// origin, then in write_locked until the writers that waited on those reads are gone.
struct rb_wl {
  struct rb_node node;
  sector_t n;              // chunk number; the key
  sector_t reads;          // snapshot reads still running
  sector_t writes;         // origin writes waiting on those reads
  atomic_t done;           // set when the reads are finished
  wait_queue_head_t wait;  // writers wait here for done
};

// A copy of the 4 KiB page of data starting at sector n. Nodes come from the rb_cache object
// cache (alloc_rb_cache / put_rb_cache).
struct rb_cache {
  struct rb_node node;
  sector_t n;
  struct page *p;  // may be null
};

// The node with key value met first on the path from the root, or null.
struct rb_wl *rb_serach_wl(struct rb_root *root, sector_t value);
// Equal keys go to the right of the nodes already there.
void rb_instert_wl(struct rb_root *root, struct rb_wl *new_wl);
// The page cached for sector value, or null.
struct page *rb_search(struct rb_root *root, sector_t value);
void rb_insert(struct rb_root *root, struct rb_cache *new_rb);
// Empty the tree, giving each node back to its cache; the pages are left alone.
void rb_free_node(struct rb_root *root);
// The same, freeing each node's page first.
void rb_free_node_and_page(struct rb_root *root);

// ---- the session record and its satellites ----

struct io_thread {
  struct list_head io_list;  // in-flight records queued for this thread (submit_list)
  wait_queue_head_t io_wait;
  atomic_t started;          // > 0 while an agent thread serves the slot
  atomic_t pending_io;       // queued chunk copies
  atomic_t pending_anon_io;  // queued anonymous records (snapshot units)
  sector_t thread_pos;       // next free slot of this thread's backing file
  int left;                  // 1 once its thread has left; nothing is queued here any more.
                             // Under io_threads_lock
  struct file *file;         // the thread's backing file while it serves; under io_threads_lock
};

struct io_thread_info {
  struct io_thread *io_threads[MAX_IO_THREADS];
  atomic_t io_threads_started;  // threads joined; chunks are spread over this many
  atomic_t io_threads_stop;     // raised by the stop
  spinlock_t io_threads_lock;   // the thread queues, joining and binding
  struct completion io_thread_done;
};

// Freeze timings for the agent.
struct snap_info {
  unsigned long sec_get_freez, nsec_get_freez;  // freeze asked until frozen
  unsigned long sec_froze, nsec_froze;          // freeze asked until thawed
  unsigned long snap_time;                      // wall clock right after the freeze, seconds
};

// Names for the agent, each NUL-terminated within its field.
struct other_info {
  char device_name[256];
  char device_path[4096];
  char backing_file[4096];
  char backing_device[4096];
};

// The snapshot device's cache of pages read from the backing store.
struct simple_cached_page {
  sector_t sector;
  struct page *page;
  struct list_head list;
  int superseded;  // on the busy list when a write of its sector landed: older data, dropped
};

struct simple_page_cache {
  int size;
  struct list_head list;  // of simple_cached_page
  spinlock_t lock;
  struct list_head busy;  // entries off list while a request copies them
};

// Bytes between groups of session fields written by different CPUs on every request, so that
// a lock's take does not evict the fields every request reads (the record is only 16-byte
// aligned, so the gap is padding rather than alignment).
#define SESSION_LINE_GAP 64

// One snapshot of one block device. Fields in their documented order, the gaps apart.
struct cow_session {
  dev_t dev;          // requested major << 20 | minor
  int major;          // of the device's disk
  int first_minor;    // of the device's disk
  struct hd_struct part;  // start_sect and nr_sects: the range of the disk covered
  unsigned int hw_sector_size;
  int clone_id;       // N of snapshot device xsnN, the session's id in commands; 0 until started
  int mode;           // CHANGE_TRACKING, USER_SPACE_FILE
  sector_t chunk_size, chunk_mask, chunk_shift, sector_shift;
  char gap_chunk[SESSION_LINE_GAP];
  spinlock_t chunk_lock;
  struct chunk_table chunk_table;  // preserved chunks, under chunk_lock
  char gap_if[SESSION_LINE_GAP];
  spinlock_t if_lock;
  struct chunk_table if_table;     // chunks in flight and every reference count, under if_lock
  char gap_pos[SESSION_LINE_GAP];
  struct file *cow_file;
  u64 pos;                         // preserved chunks numbered so far, under pos_lock
  spinlock_t pos_lock;
  struct io_thread_info *thread_info;
  struct snap_info *snap_info;
  struct other_info *other_info;
  int set_mrf;                     // 1: this session installed the hook on its disk
  struct simple_page_cache *spc;
  struct rb_root block_tree;       // rb_cache; emptied at teardown
  struct rb_root page_tree;        // rb_cache; emptied with its pages at teardown
  char gap_write_list[SESSION_LINE_GAP];
  spinlock_t write_list_lock;      // write_locks and write_locked
  struct rb_root write_locks;      // rb_wl of chunks being read from the origin
  struct rb_root write_locked;     // rb_wl whose reads are done, writers still holding
  char gap_state[SESSION_LINE_GAP];
  struct ct_session *cts;          // shared change-tracking record, not owned
  u64 bfree;                       // carried for the agent, never consulted
  atomic_t fc_count;               // file-copy units alive
  char gap_valid[SESSION_LINE_GAP];
  atomic_t sd;                     // shutdown: the origin path no longer takes the session
  atomic_t close_files;
  atomic_t error;
  char gap_users[SESSION_LINE_GAP];
  spinlock_t users_lock;
  u64 cs_users;                    // user references, under users_lock
  char gap_error[SESSION_LINE_GAP];
  char errorMsg[SESSION_ERROR_LEN];  // first error reason, zero-filled until then; under error_lock
  struct list_head list;           // in session_list_head
  spinlock_t error_lock;           // errorMsg: written once, read by the commands
};

// A counted reference to a session on a caller's private list.
struct session_node {
  struct cow_session *cs;
  struct list_head list;
};

// May sleep. Zero-filled, or null.
struct cow_session *alloc_cow_session();
// May sleep. Frees the session and everything it owns (not cts, cow_file or its list link);
// null and half-built sessions are fine. Only when nothing else can reach the session.
void put_cow_session(struct cow_session *cs);
// May sleep. Fills all 64 slots: 1; or 0 with every slot empty again.
int new_io_threads(struct io_thread **io_threads);
// Never sleep; only while the session is built or torn down, when nothing else reaches it.
// Every non-null slot is freed and emptied.
void free_io_threads(struct io_thread **io_threads);
// Frees every cached page with its record; the snapshot device is gone.
void clean_spc(struct simple_page_cache *spc);

// ---- registry: the caller holds session_list_lock or workLock ----

// The end (exclusive) of the sectors a request touches on its disk: a partial last sector
// counts, and an empty request touches its first sector. Any context.
sector_t bio_touched_end(struct bio *bio);
// May sleep (GFP_NOIO). Appends a counted node for each valid session whose range the request
// touches; returns how many.
u64 get_cow_sessions(struct bio *bio, struct list_head *lh);
// Never sleeps and needs no lock: drops and frees every node of the caller's private list.
void put_cow_sessions(struct list_head *lh);
// May sleep (GFP_NOIO). Appends a counted node for every listed session; returns how many.
int get_all_sessions(struct list_head *lh);
// Never sleep. No reference is taken by these three.
struct cow_session *get_cow_session_by_id(int id);
struct cow_session *get_cow_session(struct bio *bio);
int get_session_and_chunk(struct bio *bio, struct cow_session **cs_ptr, sector_t *chunk_ptr);
// May sleep (GFP_NOIO). Null when no node could be had.
struct session_node *get_session_node(struct cow_session *cs);
// Never sleeps; needs no lock.
void put_session_node(struct session_node *node);
// Never sleeps. Logs the first link of the request's disk that is missing.
void check_bio(struct bio *bio);

// ---- user references: any context ----
void inc_users(struct cow_session *cs);
void dec_users(struct cow_session *cs);  // never below 0
u64 get_users(struct cow_session *cs);

// ---- in-flight references, each under the session's if_lock: any context ----
// Found and counted in one step, so a record whose last reference is going is never returned.
struct if_chunk *get_and_inc_if(struct cow_session *cs, sector_t chunk);
void add_and_inc_if(struct cow_session *cs, struct if_chunk *ic);
// At the last reference: out of the table (unless anonymous) and freed.
void put_and_dec_if(struct cow_session *cs, struct if_chunk *ic);
void inc_if(struct cow_session *cs, struct if_chunk *ic);
void dec_if(struct cow_session *cs, struct if_chunk *ic);  // never frees

// ---- preserved chunks, each under the session's chunk_lock: any context ----
struct cow_chunk *find_cow_chunk(struct cow_session *cs, sector_t chunk);  // or null
void enter_cow_chunk(struct cow_session *cs, struct cow_chunk *cc);

// Numbers a newly preserved chunk: old_chunk = chunk, new_chunk = the next position. Takes
// pos_lock; any context.
void set_chunk_pos(struct cow_session *cs, struct cow_chunk *cc, sector_t chunk);
// The chunks numbered so far, read whole under pos_lock (a 64-bit value on a 32-bit machine).
// Any context.
u64 get_chunk_pos(struct cow_session *cs);

// ---- state: lock-free atomic flags, any context ----
int is_error(struct cow_session *cs);
int is_shutdown(struct cow_session *cs);
int is_valid_session(struct cow_session *cs);
// The first reason stays; later calls do nothing. The reason is written under error_lock.
void invalidate_session(struct cow_session *cs, const char *errorMsg);
// Copies the whole errorMsg field (SESSION_ERROR_LEN bytes) under error_lock, so a reason is
// never read half written. Any context.
void get_session_error_msg(struct cow_session *cs, char *out);
void set_close_files(struct cow_session *cs);
int close_files(struct cow_session *cs);
// 1 when the current process's name begins with "zel": the backup agent.
int is_zel_process();
