// Chunk geometry, the chunk and in-flight hash tables, and the cow_chunk / if_chunk records with their gates and out-of-memory paths.
#include "backupdriver/chunk.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <vector>

#include "kernel/sched.h"
#include "kernel/slab.h"
#include "tests/support/kernel_fixture.h"

namespace {

using chunk_test = kernel_test;

// Cases sit on both sides of a boundary: 127 is the last sector of chunk 0 and 128 the first of
// chunk 1. The last two go past 32 bits: 2^32 / 128 = 2^25, where a sector cut to 32 bits would
// give chunk 0.
TEST(chunk_geometry, sectors_map_to_chunks_of_128) {
  struct {
    sector_t sector, chunk;
  } cases[] = {{0, 0}, {127, 0}, {128, 1}, {255, 1}, {256, 2}, {1ULL << 32, 1ULL << 25}, {(1ULL << 32) + 127, 1ULL << 25}};
  for (auto &c : cases) EXPECT_EQ(get_chunk(9, 0xffff, 16, c.sector), c.chunk) << "sector " << c.sector;
}

// The result is the highest set bit of n, so a power of two maps to itself and 0x7ffff drops to
// 0x40000. 0 has no set bit and stays 0, and the largest unsigned value must give its top bit
// without overflowing.
TEST(chunk_geometry, down_to_power_of_2) {
  struct {
    unsigned n, want;
  } cases[] = {{0, 0}, {1, 1}, {3, 2}, {0x40000, 0x40000}, {0x40001, 0x40000}, {0x7ffff, 0x40000}, {0xffffffffu, 0x80000000u}};
  for (auto &c : cases) EXPECT_EQ(down_to_power_of_2(c.n), c.want) << "n " << c.n;
}

TEST_F(chunk_test, table_tells_apart_keys_sharing_a_bucket) {
  struct chunk_table ct = {};
  ASSERT_EQ(init_chunk_table(&ct, CHUNK_TABLE_SIZE), 0);
  // The mask is the bucket count minus one, so the table has 0x40000 buckets and keys that differ
  // by a multiple of 0x40000 collide. 2^32 is such a multiple (0x4000 * 0x40000).
  EXPECT_EQ(ct.hash_mask, 0x3ffffu);

  // All share bucket 5: the last differs only above the low 32 bits.
  const sector_t keys[] = {5, 5 + 0x40000, 5 + 2 * 0x40000, 5 + (1ULL << 32)};
  struct cow_chunk *cc[4];
  struct if_chunk *ic[4];
  for (int i = 0; i < 4; i++) {
    EXPECT_EQ(chunk_hash(&ct, keys[i]), 5u);
    ASSERT_NE(cc[i] = alloc_cow_chunk(), nullptr);
    cc[i]->old_chunk = keys[i];
    add_cow_chunk(&ct, cc[i]);
  }
  for (int i = 0; i < 4; i++) EXPECT_EQ(get_cow_chunk(&ct, keys[i]), cc[i]) << i;
  EXPECT_EQ(get_cow_chunk(&ct, 6), nullptr);
  // Unlike key 6, whose bucket is empty, this key also hashes to bucket 5. The lookup has to
  // compare the full key along the whole chain and still find nothing.
  EXPECT_EQ(get_cow_chunk(&ct, 5 + 3 * 0x40000), nullptr);
  put_cow_chunk_table(&ct);
  EXPECT_EQ(ct.table, nullptr);

  // The release above left ct.table null, so the same struct can be set up again, this time for
  // in-flight records.
  ASSERT_EQ(init_if_table(&ct, CHUNK_TABLE_SIZE), 0);
  for (int i = 0; i < 4; i++) {
    ASSERT_NE(ic[i] = alloc_if_chunk(keys[i]), nullptr);
    add_if_chunk(&ct, ic[i]);
  }
  for (int i = 0; i < 4; i++) EXPECT_EQ(get_if_chunk(&ct, keys[i]), ic[i]) << i;
  EXPECT_EQ(get_if_chunk(&ct, 5 + 3 * 0x40000), nullptr);
  put_cow_if_table(&ct);
}

// Adding does not reject a duplicate key. Both records stay in the chain and a lookup stops at the
// one added last.
TEST_F(chunk_test, newest_record_of_a_key_is_found_first) {
  struct chunk_table ct = {};
  ASSERT_EQ(init_chunk_table(&ct, 16), 0);
  struct cow_chunk *older = alloc_cow_chunk(), *newer = alloc_cow_chunk();
  older->old_chunk = newer->old_chunk = 9;
  add_cow_chunk(&ct, older);
  add_cow_chunk(&ct, newer);
  EXPECT_EQ(get_cow_chunk(&ct, 9), newer);
  put_cow_chunk_table(&ct);
}

TEST_F(chunk_test, release_frees_every_record_once) {
  struct chunk_table ct = {}, ift = {};
  ASSERT_EQ(init_chunk_table(&ct, CHUNK_TABLE_SIZE), 0);
  ASSERT_EQ(init_if_table(&ift, CHUNK_TABLE_SIZE), 0);
  for (sector_t c = 0; c < 1000; c += 7) {
    struct cow_chunk *cc = alloc_cow_chunk();
    // The low 18 bits of the key are c, so the record lands in bucket c, while the part above them
    // makes the key far larger than the table.
    cc->old_chunk = c * 0x40000 + c;
    add_cow_chunk(&ct, cc);
    add_if_chunk(&ift, alloc_if_chunk(c));
  }
  // A count above 0 shows that the path really matches the allocations, so the 0 expected after
  // the release means something.
  EXPECT_GT(mem_live_at("backupdriver/chunk.cpp"), 0);
  put_cow_chunk_table(&ct);
  put_cow_if_table(&ift);
  EXPECT_EQ(mem_live_at("backupdriver/chunk.cpp"), 0);
  // A second release, and a release of a table never made, do nothing.
  put_cow_chunk_table(&ct);
  put_cow_if_table(&ift);
  struct chunk_table never = {};
  put_cow_chunk_table(&never);
  put_cow_if_table(nullptr);
  put_cow_chunk_table(nullptr);
  EXPECT_EQ(mem_live_at("backupdriver/chunk.cpp"), 0);
}

// Readers walk the chunk table without its lock while one writer adds to the same few
// buckets: every entry a reader reaches is whole, and every published key is found.
TEST_F(chunk_test, lookups_without_the_lock_see_entries_whole_while_they_are_added) {
  struct chunk_table ct = {};
  // With only 16 buckets, 4000 keys make chains of about 250 entries, so readers are often in the
  // middle of a chain that is being added to.
  ASSERT_EQ(init_chunk_table(&ct, 16), 0);
  const int n = 4000;
  std::atomic<int> published{0}, wrong{0};
  struct process *p = process_create("lookups");
  std::vector<struct task_struct *> tasks;
  tasks.push_back(process_thread(p, [&] {
    for (int k = 0; k < n; k++) {
      struct cow_chunk *cc = alloc_cow_chunk();
      // Both fields are filled in before the record is added, because a reader may reach it at
      // once. The key is published only after the add, so readers ask just for keys that must be
      // there.
      cc->old_chunk = (sector_t)k;
      cc->new_chunk = (sector_t)k * 3;
      add_cow_chunk(&ct, cc);
      published.store(k + 1);
    }
    return 0;
  }));
  for (int r = 0; r < 3; r++)
    tasks.push_back(process_thread(p, [&, r] {
      unsigned seed = (unsigned)r;
      for (int done = 0; !done;) {
        // done is read before avail. Once it is true, avail is n, so each reader makes at least
        // one lookup against the complete table before it leaves.
        done = published.load() == n;
        int avail = published.load();
        if (!avail) continue;
        sector_t k = (sector_t)(rand_r(&seed) % avail);
        rcu_read_lock();
        struct cow_chunk *cc = get_cow_chunk(&ct, k);
        // k is below the published count, so a missing entry is an error and not a race. A
        // new_chunk other than k * 3 would be a record seen before it was filled in.
        if (!cc || cc->new_chunk != k * 3) wrong.fetch_add(1);
        rcu_read_unlock();
      }
      return 0;
    }));
  for (auto *t : tasks) task_join(t);
  process_put(p);
  EXPECT_EQ(wrong.load(), 0);
  put_cow_chunk_table(&ct);
}

// A group is the buckets of 64 consecutive chunk numbers (modulo the table): it reads empty
// exactly while none of its records is in the table.
TEST_F(chunk_test, in_flight_groups_count_their_records) {
  struct chunk_table ct = {};
  ASSERT_EQ(init_if_table(&ct, CHUNK_TABLE_SIZE), 0);
  // Chunk 127 + 0x40000 wraps to bucket 127, so a and b share the group of buckets 64 to 127
  // although their chunk numbers are far apart.
  struct if_chunk *a = alloc_if_chunk(64 + 3), *b = alloc_if_chunk(64 + 63 + 0x40000);
  add_if_chunk(&ct, a);
  add_if_chunk(&ct, b);
  struct {
    sector_t chunk;
    bool empty;
  } before[] = {{64, false}, {127, false}, {64 + 0x40000, false}, {63, true}, {128, true}, {0, true}};
  for (auto &c : before) EXPECT_EQ(if_group_empty(&ct, c.chunk), c.empty) << "chunk " << c.chunk;
  del_if_chunk(&ct, a);
  EXPECT_FALSE(if_group_empty(&ct, 64));
  del_if_chunk(&ct, b);
  EXPECT_TRUE(if_group_empty(&ct, 64));
  EXPECT_EQ(get_if_chunk(&ct, 64 + 3), nullptr);
  // Deleting only unlinks a record and lowers its group's count. The caller still owns the record
  // and has to free it.
  free_if_chunk(a);
  free_if_chunk(b);
  put_cow_if_table(&ct);
  EXPECT_EQ(ct.group_count, nullptr);
  EXPECT_EQ(mem_live_at("backupdriver/chunk.cpp"), 0);
}

TEST_F(chunk_test, lookups_on_missing_tables_find_nothing) {
  struct chunk_table none = {};
  EXPECT_EQ(get_cow_chunk(nullptr, 0), nullptr);
  EXPECT_EQ(get_cow_chunk(&none, 0), nullptr);
  EXPECT_EQ(get_if_chunk(nullptr, 0), nullptr);
  EXPECT_EQ(get_if_chunk(&none, 0), nullptr);
}

TEST_F(chunk_test, in_flight_record_is_born_with_both_gates_closed) {
  struct if_chunk *ic = alloc_if_chunk(42);
  ASSERT_NE(ic, nullptr);
  EXPECT_EQ(ic->chunk, 42u);
  EXPECT_EQ(atomic_read(&ic->count), 0);
  EXPECT_EQ(ic->cc, nullptr);
  // down_trylock returns 1 when it cannot take the semaphore, so whoever waits on a new record
  // blocks until someone calls up().
  EXPECT_EQ(down_trylock(&ic->real_lock), 1);
  EXPECT_EQ(down_trylock(&ic->virt_lock), 1);
  EXPECT_TRUE(list_empty(&ic->fc_list_head));
  EXPECT_EQ(atomic_read(&ic->processed), 0);
  EXPECT_EQ(ic->anon, 0);
  EXPECT_EQ(ic->created, -1);
  EXPECT_EQ(ic->real_free, 0);
  EXPECT_EQ(ic->real_thread_free, 0);
  EXPECT_EQ(ic->list.next, nullptr);
  EXPECT_EQ(ic->submit_list.next, nullptr);
  free_if_chunk(ic);

  struct cow_chunk *cc = alloc_cow_chunk();
  ASSERT_NE(cc, nullptr);
  EXPECT_EQ(cc->thread, -1);
  EXPECT_EQ(cc->old_chunk, 0u);
  EXPECT_EQ(cc->new_chunk, 0u);
  free_cow_chunk(cc);
}

TEST_F(chunk_test, anonymous_record_is_born_open_with_one_reference) {
  struct cow_chunk *cc = alloc_cow_chunk();
  cc->old_chunk = 77;
  struct if_chunk *ic = alloc_anon_if_chunk(cc);
  ASSERT_NE(ic, nullptr);
  EXPECT_EQ(ic->chunk, 77u);
  EXPECT_EQ(ic->cc, cc);
  EXPECT_EQ(ic->anon, 1);
  EXPECT_EQ(atomic_read(&ic->count), 1);
  EXPECT_EQ(down_trylock(&ic->real_lock), 0);
  EXPECT_EQ(down_trylock(&ic->virt_lock), 0);
  up(&ic->real_lock);
  up(&ic->virt_lock);
  // The record takes its chunk number from cc->old_chunk and points at cc without owning it, so
  // the two are freed separately.
  free_if_chunk(ic);
  free_cow_chunk(cc);
}

TEST_F(chunk_test, out_of_memory_gives_null_or_enomem) {
  struct cow_chunk *cc = alloc_cow_chunk();
  cc->old_chunk = 3;
  struct mem_fault f = {};
  f.nth = 1;

  // The fault is set again before each call, so that it hits the first allocation of that call.
  mem_fault_set(&f);
  EXPECT_EQ(alloc_cow_chunk(), nullptr);
  mem_fault_set(&f);
  EXPECT_EQ(alloc_if_chunk(3), nullptr);
  mem_fault_set(&f);
  EXPECT_EQ(alloc_anon_if_chunk(cc), nullptr);
  mem_fault_set(&f);
  struct chunk_table ct = {};
  EXPECT_EQ(init_chunk_table(&ct, CHUNK_TABLE_SIZE), -ENOMEM);
  EXPECT_EQ(ct.table, nullptr);
  // The mask is set even though the buckets could not be allocated. Only a non-null table pointer
  // tells that the table exists.
  EXPECT_EQ(ct.hash_mask, 0x3ffffu);
  mem_fault_clear();
  // The group counts failing after the buckets: the caller's release frees what was made.
  f.nth = 2;
  mem_fault_set(&f);
  EXPECT_EQ(init_if_table(&ct, CHUNK_TABLE_SIZE), -ENOMEM);
  mem_fault_clear();
  EXPECT_NE(ct.table, nullptr);
  EXPECT_EQ(ct.group_count, nullptr);
  put_cow_if_table(&ct);

  free_cow_chunk(cc);
  EXPECT_EQ(mem_live_at("backupdriver/chunk.cpp"), 0);
}

}  // namespace
