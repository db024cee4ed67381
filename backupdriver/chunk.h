// Chunk geometry and the per-session chunk tables.
//
// A session cuts its partition into 64 KiB chunks. Two hash tables keyed by chunk number hold
// its bookkeeping: the chunk table of preserved chunks (cow_chunk, each with its place in the
// backing store) and the in-flight table (if_chunk, chunks whose capture or backing-store I/O is
// under way, with a reference count and two gates other requests wait on). Nothing here locks:
// the session's chunk_lock guards the writers of its chunk table, its if_lock the in-flight
// table and every reference count (see session.h for the counted operations). Nothing here
// does I/O.
#pragma once

#include "kernel/atomic.h"
#include "kernel/list.h"
#include "kernel/semaphore.h"
#include "kernel/types.h"

// Number of buckets of each session table: one per chunk of the first 16 GiB.
#define CHUNK_TABLE_SIZE 0x40000

// Chunk number of a partition-relative sector: sector >> 7 with the fixed geometry.
static inline sector_t get_chunk(sector_t sector_shift, sector_t chunk_mask, sector_t chunk_shift,
                                 sector_t sector) {
  return ((sector << sector_shift) & ~chunk_mask) >> chunk_shift;
}

// The highest power of two not above n; 0 for 0.
unsigned down_to_power_of_2(unsigned n);

// Buckets of an in-flight table per count of its records (see if_group_empty).
#define IF_GROUP_SHIFT 6

struct chunk_table {
  u32 hash_mask;             // buckets - 1, the bucket count being a power of two
  struct list_head *table;   // the buckets; null before init_chunk_table and after release
  atomic_t *group_count;     // in-flight table: records per 1 << IF_GROUP_SHIFT buckets
  sector_t page_shift;       // carried, never consulted
  sector_t page_mask;        // carried, never consulted
};

static inline unsigned long chunk_hash(struct chunk_table *ct, sector_t chunk) {
  return (u32)chunk & ct->hash_mask;
}

// A chunk whose old contents are preserved (or being preserved).
struct cow_chunk {
  struct list_head list;  // in its chunk_table bucket
  int thread;             // IO thread (and backing file) holding the copy; -1 until bound
  sector_t old_chunk;     // chunk number on the origin; the key
  sector_t new_chunk;     // slot of the copy in that thread's backing file
};

// A chunk in flight. Born with both semaphores held by its creator; freed when the last
// reference goes (put_and_dec_if). An anonymous record stands for an already preserved chunk,
// is born open with one reference and never enters a table.
struct if_chunk {
  struct list_head list;          // in its if_table bucket; unlinked when anonymous
  sector_t chunk;                 // the key
  atomic_t count;                 // references held
  struct cow_chunk *cc;           // the preserved copy once it exists
  struct semaphore real_lock;     // opened once the old contents are captured and queued
  struct semaphore virt_lock;     // guards the chunk's backing-store copy and its units
  struct list_head fc_list_head;  // pending file-copy units of the chunk
  struct list_head submit_list;   // in an IO thread's queue
  atomic_t processed;             // file-I/O passes an IO thread completed on it
  int anon;                       // 1: anonymous
  int created;                    // -1; 1 made by the origin path, 2 by the snapshot read path
  int real_free;                  // set when the origin path opened real_lock
  int real_thread_free;           // never changed
};

// Tables. May sleep (vmalloc); 0 or -ENOMEM, leaving table null.
void *alloc_table(unsigned long n, unsigned long size);
int init_chunk_table(struct chunk_table *ct, unsigned size);
int init_if_table(struct chunk_table *ct, unsigned size);
// Lookups and insertions never sleep. Writers hold the table's lock (chunk_lock for the chunk
// table, if_lock for the in-flight table), and so do lookups of the in-flight table. The chunk
// table is read without its lock, in an RCU read-side section: its entries are published whole
// and leave only at teardown. A lookup gives the newest record with the key, or null (also for
// a missing table).
struct cow_chunk *get_cow_chunk(struct chunk_table *ct, sector_t chunk);
struct if_chunk *get_if_chunk(struct chunk_table *ct, sector_t chunk);
void add_cow_chunk(struct chunk_table *ct, struct cow_chunk *cc);
void add_if_chunk(struct chunk_table *ct, struct if_chunk *ic);
void del_if_chunk(struct chunk_table *ct, struct if_chunk *ic);
// No record of chunk's group is in the table: true without the lock means that none was when
// the count was read, and that what its last record's owners did before it left is seen.
static inline bool if_group_empty(struct chunk_table *ct, sector_t chunk) {
  return atomic_read(&ct->group_count[chunk_hash(ct, chunk) >> IF_GROUP_SHIFT]) == 0;
}
// May sleep (vfree); only at teardown, when nothing else reaches the table. Free every record
// still in the table and the buckets; a missing or released table is left.
void put_cow_chunk_table(struct chunk_table *ct);
void put_cow_if_table(struct chunk_table *ct);

// Records, allocated without starting I/O (they are made while a request is served): the
// allocations may sleep, the releases never do. No lock is needed: a new record is its maker's.
struct cow_chunk *alloc_cow_chunk();
void free_cow_chunk(struct cow_chunk *cc);
struct if_chunk *alloc_if_chunk(sector_t chunk);
struct if_chunk *alloc_anon_if_chunk(struct cow_chunk *cc);
void free_if_chunk(struct if_chunk *ic);
