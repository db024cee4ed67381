// Chunk tables and in-flight records: hash buckets of circular lists, newest record first.
#include "backupdriver/chunk.h"

#include <cstring>

#include "backupdriver/compat.h"
#include "kernel/slab.h"

unsigned down_to_power_of_2(unsigned n) {
  while (n & (n - 1)) n &= n - 1;
  return n;
}

// May sleep. The bucket arrays are far too large for the slab allocator.
void *alloc_table(unsigned long n, unsigned long size) {
  void *t = vmalloc(n * size);
  if (!t) return nullptr;
  memset(t, 0, n * size);
  return t;
}

// May sleep. size must be a power of two.
int init_chunk_table(struct chunk_table *ct, unsigned size) {
  ct->hash_mask = size - 1;
  ct->table = (struct list_head *)alloc_table(size, sizeof(struct list_head));
  if (!ct->table) return -ENOMEM;
  for (unsigned i = 0; i < size; i++) INIT_LIST_HEAD(&ct->table[i]);
  return 0;
}

// May sleep. As init_chunk_table, with the counts of an in-flight table's groups.
int init_if_table(struct chunk_table *ct, unsigned size) {
  if (init_chunk_table(ct, size)) return -ENOMEM;
  ct->group_count = (atomic_t *)alloc_table((size >> IF_GROUP_SHIFT) + 1, sizeof(atomic_t));
  return ct->group_count ? 0 : -ENOMEM;
}

// Caller is in an RCU read-side section; old_chunk is set before the entry is published.
struct cow_chunk *get_cow_chunk(struct chunk_table *ct, sector_t chunk) {
  struct cow_chunk *cc;
  if (!ct || !ct->table) return nullptr;
  list_for_each_entry_rcu(cc, &ct->table[chunk_hash(ct, chunk)], list) {
    if (cc->old_chunk == chunk) return cc;
  }
  return nullptr;
}

// Caller holds the session's if_lock.
struct if_chunk *get_if_chunk(struct chunk_table *ct, sector_t chunk) {
  struct if_chunk *ic;
  if (!ct || !ct->table) return nullptr;
  list_for_each_entry(ic, &ct->table[chunk_hash(ct, chunk)], list) {
    if (ic->chunk == chunk) return ic;
  }
  return nullptr;
}

// The table takes a second record for a chunk already present; callers make look-up-then-add
// exclusive themselves.
void add_cow_chunk(struct chunk_table *ct, struct cow_chunk *cc) {
  list_add_rcu(&cc->list, &ct->table[chunk_hash(ct, cc->old_chunk)]);
}

// Caller holds the session's if_lock. The group counts the record before it can be found.
void add_if_chunk(struct chunk_table *ct, struct if_chunk *ic) {
  atomic_inc(&ct->group_count[chunk_hash(ct, ic->chunk) >> IF_GROUP_SHIFT]);
  list_add(&ic->list, &ct->table[chunk_hash(ct, ic->chunk)]);
}

// Caller holds the session's if_lock.
void del_if_chunk(struct chunk_table *ct, struct if_chunk *ic) {
  list_del(&ic->list);
  atomic_dec(&ct->group_count[chunk_hash(ct, ic->chunk) >> IF_GROUP_SHIFT]);
}

// Only at teardown, when nothing else can reach the table.
void put_cow_chunk_table(struct chunk_table *ct) {
  struct cow_chunk *cc, *next;
  if (!ct || !ct->table) return;
  for (unsigned long i = 0; i <= ct->hash_mask; i++) {
    list_for_each_entry_safe(cc, next, &ct->table[i], list) {
      list_del(&cc->list);
      free_cow_chunk(cc);
    }
  }
  vfree(ct->table);
  ct->table = nullptr;
}

void put_cow_if_table(struct chunk_table *ct) {
  struct if_chunk *ic, *next;
  if (!ct || !ct->table) return;
  for (unsigned long i = 0; i <= ct->hash_mask; i++) {
    list_for_each_entry_safe(ic, next, &ct->table[i], list) {
      list_del(&ic->list);
      free_if_chunk(ic);
    }
  }
  vfree(ct->table);
  ct->table = nullptr;
  vfree(ct->group_count);
  ct->group_count = nullptr;
}

struct cow_chunk *alloc_cow_chunk() {
  struct cow_chunk *cc = (struct cow_chunk *)xsn_kzalloc(sizeof(*cc), GFP_NOIO);
  if (!cc) return nullptr;
  cc->thread = -1;
  return cc;
}

void free_cow_chunk(struct cow_chunk *cc) { kfree(cc); }

// Both gates start closed: the creator holds them until the chunk is captured and queued.
struct if_chunk *alloc_if_chunk(sector_t chunk) {
  struct if_chunk *ic = (struct if_chunk *)xsn_kzalloc(sizeof(*ic), GFP_NOIO);
  if (!ic) return nullptr;
  ic->chunk = chunk;
  atomic_set(&ic->count, 0);
  sema_init(&ic->real_lock, 0);
  sema_init(&ic->virt_lock, 0);
  INIT_LIST_HEAD(&ic->fc_list_head);
  atomic_set(&ic->processed, 0);
  ic->created = -1;
  return ic;
}

// For a chunk already preserved: nothing to capture, so both gates open and one reference,
// the caller's.
struct if_chunk *alloc_anon_if_chunk(struct cow_chunk *cc) {
  struct if_chunk *ic = alloc_if_chunk(cc->old_chunk);
  if (!ic) return nullptr;
  up(&ic->real_lock);
  up(&ic->virt_lock);
  ic->cc = cc;
  ic->anon = 1;
  atomic_set(&ic->count, 1);
  return ic;
}

void free_if_chunk(struct if_chunk *ic) { kfree(ic); }
