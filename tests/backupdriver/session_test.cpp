// Sessions: teardown and its accounting, IO thread slots, half-open request matching and the registry lookups, user and in-flight references (also under real concurrency), chunk numbering, error state, the agent test and the sector-keyed trees.
#include "backupdriver/session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "backupdriver/cow.h"
#include "kernel/printk.h"
#include "kernel/sched.h"
#include "tests/backupdriver/session_fixture.h"

namespace {

using session_test = session_test_base;

// A request as the block layer hands it to a disk: sector counted from the disk's start.
struct fake_request {
  struct gendisk disk = {};
  struct block_device bdev = {};
  struct bio bio = {};
  // The members point at each other, so a copied or moved request would still refer to the
  // original's disk and bdev. Build it in place and keep it alive while its bio is in use.
  fake_request(int major, int first_minor, sector_t sector) {
    disk.major = major;
    disk.first_minor = first_minor;
    bdev.bd_disk = &disk;
    bio.bi_bdev = &bdev;
    bio.bi_sector = sector;
  }
};

// Collects the matching sessions through get_cow_sessions and gives their user references back
// before returning. The pointers in the result therefore hold nothing, and the caller may use them
// only while something else keeps the sessions alive.
std::vector<struct cow_session *> gathered(struct bio *bio) {
  LIST_HEAD(lh);
  std::vector<struct cow_session *> out;
  u64 n = get_cow_sessions(bio, &lh);
  struct session_node *node;
  list_for_each_entry(node, &lh, list) out.push_back(node->cs);
  EXPECT_EQ(n, out.size());
  put_cow_sessions(&lh);
  return out;
}

TEST_F(session_test, teardown_of_full_and_half_built_sessions_leaves_nothing) {
  // Releasing a null session has to be accepted as a no-op.
  put_cow_session(nullptr);

  long before = mem_live_allocations();
  struct cow_session *bare = alloc_cow_session();
  ASSERT_NE(bare, nullptr);
  // This session went through alloc_cow_session alone and not through build_session, so teardown
  // has to cope with the parts that were never set up.
  put_cow_session(bare);
  EXPECT_EQ(mem_live_allocations(), before);

  struct cow_session *cs = build_session(8, 0, 63, 1000);
  ASSERT_NE(cs, nullptr);
  // Fill everything a session owns: table records, tree nodes with and without pages, cached
  // pages of the snapshot device.
  for (sector_t c = 0; c < 20; c++) {
    struct cow_chunk *cc = alloc_cow_chunk();
    // The position is set before the record goes into the table, so the record is complete once
    // the session can reach it.
    set_chunk_pos(cs, cc, c);
    add_cow_chunk(&cs->chunk_table, cc);
    // The in-flight record keeps the one reference it gets here. Teardown has to free it although
    // nobody dropped that count.
    add_and_inc_if(cs, alloc_if_chunk(c));
  }
  // Runs eight times, for sectors 0, 8 and so on to 56, and allocates two pages each time: one for
  // a page_tree node and one for the cached list.
  for (sector_t s = 0; s < 64; s += 8) {
    struct rb_cache *with_page = alloc_rb_cache(), *bare_node = alloc_rb_cache();
    with_page->n = bare_node->n = s;
    with_page->p = alloc_page(GFP_KERNEL);
    bare_node->p = nullptr;
    rb_insert(&cs->page_tree, with_page);
    rb_insert(&cs->block_tree, bare_node);
    struct simple_cached_page *scp = (struct simple_cached_page *)kzalloc(sizeof(*scp), GFP_KERNEL);
    scp->sector = s;
    scp->page = alloc_page(GFP_KERNEL);
    list_add_tail(&scp->list, &cs->spc->list);
    // The entry was linked by hand, so the size is raised by hand too, to stay in step with the
    // list.
    cs->spc->size++;
  }
  // Shows that pages really are outstanding, so the balance checked after the release means
  // something.
  EXPECT_GT(mem_live_pages(), 0);
  put_cow_session(cs);
  // The baseline predates build_session, so this covers the session itself as well as everything
  // hung on it.
  EXPECT_EQ(mem_live_allocations(), before);
}

TEST_F(session_test, io_thread_slots_are_made_whole_or_not_at_all) {
  struct io_thread *slots[MAX_IO_THREADS] = {};
  long before = mem_live_allocations();
  ASSERT_EQ(new_io_threads(slots), 1);
  for (int i = 0; i < MAX_IO_THREADS; i++) {
    ASSERT_NE(slots[i], nullptr);
    EXPECT_TRUE(list_empty(&slots[i]->io_list));
    EXPECT_EQ(atomic_read(&slots[i]->pending_io) + atomic_read(&slots[i]->pending_anon_io), 0);
    EXPECT_EQ(slots[i]->thread_pos, 0u);
  }
  free_io_threads(slots);
  // free_io_threads also resets each slot to null, so the array can be handed to new_io_threads
  // again below.
  for (auto *s : slots) EXPECT_EQ(s, nullptr);
  EXPECT_EQ(mem_live_allocations(), before);

  // The 37th allocation is slot 36's.
  struct mem_fault f = {};
  // Slots 0 to 35 are already filled when this allocation fails. The null slots and the unchanged
  // allocation count below show that those 36 are taken back.
  f.nth = 37;
  mem_fault_set(&f);
  EXPECT_EQ(new_io_threads(slots), 0);
  mem_fault_clear();
  for (auto *s : slots) EXPECT_EQ(s, nullptr);
  EXPECT_EQ(mem_live_allocations(), before);
  // The number in the message is the zero-based slot index, hence 36 for the 37th allocation.
  EXPECT_EQ(klog_count("xsn: ERROR: Failed to alloc 36th iothread"), 1);
}

TEST_F(session_test, requests_match_by_disk_and_half_open_partition_range) {
  // Disk 8:0 with the adjacent partitions [63, 1063) and [1063, 2063).
  struct cow_session *p1 = started_session(8, 0, 63, 1000, 1), *p2 = started_session(8, 0, 1063, 1000, 2);
  // Has the same sector range as p1 on another disk, so only first_minor can tell the two apart.
  struct cow_session *other_disk = started_session(8, 16, 63, 1000, 3);
  typedef std::vector<struct cow_session *> sessions;
  // The rows probe both sides of each boundary. p1 covers 63 up to 63 + 1000 = 1063, so 1062 is
  // its last sector and 1063 already belongs to p2. In the last rows the sector would fit, but the
  // major or minor decides.
  struct {
    int major, first_minor;
    sector_t sector;
    sessions want;
  } cases[] = {
      {8, 0, 62, {}},     {8, 0, 63, {p1}},   {8, 0, 500, {p1}}, {8, 0, 1062, {p1}},
      {8, 0, 1063, {p2}}, {8, 0, 1500, {p2}}, {8, 0, 2062, {p2}}, {8, 0, 2063, {}},
      {9, 0, 500, {}},    {8, 1, 500, {}},    {8, 16, 500, {other_disk}},
  };
  for (auto &c : cases) {
    fake_request rq(c.major, c.first_minor, c.sector);
    EXPECT_EQ(gathered(&rq.bio), c.want) << c.major << ":" << c.first_minor << " sector " << c.sector;
    EXPECT_EQ(get_cow_session(&rq.bio), c.want.empty() ? nullptr : c.want[0]) << "sector " << c.sector;
  }
  // Two things must hold for this to be zero: gathered() returned every reference it took, and
  // get_cow_session took none.
  EXPECT_EQ(get_users(p1) + get_users(p2) + get_users(other_disk), 0u);

  // The chunk of the request's first sector, counted from its session's partition start.
  struct {
    // A chunk is 128 sectors here. Sector 63 + 5 * 128 + 3 = 706 lies 643 past p1's start, and 643
    // / 128 gives chunk 5. Sector 1062 lies 999 past it, which gives chunk 7.
    sector_t sector;
    struct cow_session *want;
    sector_t chunk;
  } chunk_cases[] = {{63, p1, 0}, {63 + 5 * 128 + 3, p1, 5}, {1062, p1, 7}, {1063, p2, 0}, {1063 + 3 * 128, p2, 3}};
  for (auto &c : chunk_cases) {
    fake_request rq(8, 0, c.sector);
    struct cow_session *found = nullptr;
    // Starts as all ones, so an expected chunk of 0 can only come from the call writing it.
    sector_t chunk = ~0ULL;
    EXPECT_EQ(get_session_and_chunk(&rq.bio, &found, &chunk), 1) << c.sector;
    EXPECT_EQ(found, c.want) << c.sector;
    EXPECT_EQ(chunk, c.chunk) << c.sector;
  }
  struct cow_session *found = nullptr;
  sector_t chunk = 0;
  // Sector 5000 is beyond both partitions, and the lookup reports that by returning 0.
  fake_request nowhere(8, 0, 5000);
  EXPECT_EQ(get_session_and_chunk(&nowhere.bio, &found, &chunk), 0);
}

TEST_F(session_test, sessions_in_error_or_shut_down_are_not_gathered) {
  struct cow_session *cs = started_session(8, 0, 0, 1000, 1);
  fake_request rq(8, 0, 10);
  // The lookups differ on shutdown. Gathering needs both flags clear, while get_cow_session
  // refuses only a session in error, so a session that is merely shut down is still found although
  // is_valid_session says 0.
  struct {
    int error, sd;
    size_t gathered;
    bool found, valid;
  } cases[] = {{0, 0, 1, true, true}, {1, 0, 0, false, false}, {0, 1, 0, true, false}, {1, 1, 0, false, false}};
  for (auto &c : cases) {
    atomic_set(&cs->error, c.error);
    atomic_set(&cs->sd, c.sd);
    EXPECT_EQ(gathered(&rq.bio).size(), c.gathered) << c.error << c.sd;
    EXPECT_EQ(get_cow_session(&rq.bio) != nullptr, c.found) << c.error << c.sd;
    EXPECT_EQ(is_valid_session(cs), c.valid ? 1 : 0);
    EXPECT_EQ(is_error(cs), c.error);
    EXPECT_EQ(is_shutdown(cs), c.sd);
    // Whatever the state, every listed session is collected.
    LIST_HEAD(all);
    EXPECT_EQ(get_all_sessions(&all), 1);
    put_cow_sessions(&all);
  }
}

TEST_F(session_test, a_request_missing_a_link_is_logged_and_matches_nothing) {
  // This session would match disk 8:0 at sector 10, so an empty result comes from the broken link
  // and not from a lack of candidates.
  started_session(8, 0, 0, 1000, 1);
  // A major of 0 counts as missing, just like a null pointer.
  fake_request no_bdev(8, 0, 10), no_disk(8, 0, 10), no_major(0, 0, 10);
  no_bdev.bio.bi_bdev = nullptr;
  no_disk.bdev.bd_disk = nullptr;
  struct {
    struct bio *bio;
    const char *message;
  } cases[] = {
      {nullptr, "xsn: ERROR: NO: bio"},
      {&no_bdev.bio, "xsn: ERROR: NO: bio->bi_bdev"},
      {&no_disk.bio, "xsn: ERROR: NO: bio->bi_bdev->bd_disk"},
      {&no_major.bio, "xsn: ERROR: NO: bio->bi_bdev->bd_disk->major"},
  };
  for (auto &c : cases) {
    klog_clear();
    EXPECT_TRUE(gathered(c.bio).empty()) << c.message;
    EXPECT_EQ(get_cow_session(c.bio), nullptr) << c.message;
    // Only lines with the driver's own prefix are counted, so other kernel messages cannot disturb
    // the check.
    std::vector<klog_line> mine;
    for (auto &l : klog_lines())
      if (l.text.rfind("xsn:", 0) == 0) mine.push_back(l);
    // Both lookups ran on the same broken request, yet one line is expected, so only one of the
    // two may log.
    ASSERT_EQ(mine.size(), 1u) << c.message;
    // Level 3 is KERN_ERR.
    EXPECT_EQ(mine[0].level, 3);
    EXPECT_EQ(mine[0].text, c.message);
  }
}

TEST_F(session_test, lookup_by_id_finds_only_listed_sessions) {
  struct cow_session *a = started_session(8, 0, 0, 100, 1), *b = started_session(8, 16, 0, 100, 2);
  EXPECT_EQ(session_count, 2);
  EXPECT_EQ(get_cow_session_by_id(1), a);
  EXPECT_EQ(get_cow_session_by_id(2), b);
  EXPECT_EQ(get_cow_session_by_id(3), nullptr);
  unlist_session(b);
  EXPECT_EQ(get_cow_session_by_id(2), nullptr);
  unlist_session(a);
  EXPECT_EQ(get_cow_session_by_id(1), nullptr);
  EXPECT_EQ(session_count, 0);
}

TEST_F(session_test, nodes_hold_user_references_and_a_failed_node_skips_its_session) {
  struct cow_session *cs = started_session(8, 0, 0, 1000, 1);
  fake_request rq(8, 0, 10);

  LIST_HEAD(lh);
  EXPECT_EQ(get_cow_sessions(&rq.bio, &lh), 1u);
  EXPECT_EQ(get_users(cs), 1u);
  put_cow_sessions(&lh);
  // The head must be empty again after the release, because the same list is reused for the later
  // calls.
  EXPECT_TRUE(list_empty(&lh));
  EXPECT_EQ(get_users(cs), 0u);

  // Dropping a reference that was never taken leaves the count at 0 instead of wrapping around.
  dec_users(cs);
  EXPECT_EQ(get_users(cs), 0u);
  inc_users(cs);
  inc_users(cs);
  dec_users(cs);
  EXPECT_EQ(get_users(cs), 1u);
  dec_users(cs);

  // One failure is covered by the retry; two skip the session.
  struct mem_fault f = {};
  f.nth = 1;
  f.count = 1;
  mem_fault_set(&f);
  EXPECT_EQ(get_cow_sessions(&rq.bio, &lh), 1u);
  put_cow_sessions(&lh);
  f.count = 2;
  // The fault is armed afresh before each call that should fail, since the preceding call has used
  // up its failures.
  mem_fault_set(&f);
  klog_clear();
  EXPECT_EQ(get_cow_sessions(&rq.bio, &lh), 0u);
  EXPECT_TRUE(list_empty(&lh));
  EXPECT_EQ(klog_count("xsn: ERROR: Could not allocate session node!"), 1);
  mem_fault_set(&f);
  // Collecting all sessions skips in the same way, and the skipped session must not keep a user
  // reference without a node to return it.
  EXPECT_EQ(get_all_sessions(&lh), 0);
  EXPECT_EQ(get_users(cs), 0u);
  // A skipped read loses nothing; a skipped write leaves the snapshot unprotected.
  EXPECT_EQ(is_error(cs), 0);
  rq.bio.bi_rw = WRITE;
  mem_fault_set(&f);
  EXPECT_EQ(get_cow_sessions(&rq.bio, &lh), 0u);
  mem_fault_clear();
  // This has to stay the last step: once the session is in error, it would no longer be gathered.
  EXPECT_EQ(is_error(cs), 1);
  EXPECT_STREQ(cs->errorMsg, "OUT OF MEMORY");

}

TEST_F(session_test, last_in_flight_reference_unlinks_and_frees) {
  struct cow_session *cs = build_session(8, 0, 0, 1000);
  // Taken after the session is built, so whatever the session itself allocated there is part of
  // the baseline.
  long before = mem_live_at("backupdriver/chunk.cpp");

  // A table record: found and counted, unlinked at its last reference.
  struct if_chunk *ic = alloc_if_chunk(4);
  add_and_inc_if(cs, ic);
  EXPECT_EQ(atomic_read(&ic->count), 1);
  EXPECT_EQ(get_and_inc_if(cs, 4), ic);
  EXPECT_EQ(atomic_read(&ic->count), 2);
  EXPECT_EQ(get_and_inc_if(cs, 5), nullptr);
  // The count falls from 2 to 1, so the record is still found and the lookup raises it to 2 again.
  // The next two puts bring it to 0, which unlinks and frees it, and ic must not be read after
  // that.
  put_and_dec_if(cs, ic);
  EXPECT_EQ(get_and_inc_if(cs, 4), ic);
  put_and_dec_if(cs, ic);
  put_and_dec_if(cs, ic);
  EXPECT_EQ(get_and_inc_if(cs, 4), nullptr);
  EXPECT_EQ(mem_live_at("backupdriver/chunk.cpp"), before);

  // An anonymous record of a chunk that also has a table record: only the anonymous one goes.
  struct if_chunk *in_table = alloc_if_chunk(9);
  add_and_inc_if(cs, in_table);
  struct cow_chunk *cc = alloc_cow_chunk();
  cc->old_chunk = 9;
  // The anonymous record takes its chunk number, 9, from cc and starts with one reference. With
  // inc_if that makes 2, so the first put leaves 1 and the second frees it.
  struct if_chunk *anon = alloc_anon_if_chunk(cc);
  inc_if(cs, anon);
  put_and_dec_if(cs, anon);
  EXPECT_EQ(atomic_read(&anon->count), 1);
  put_and_dec_if(cs, anon);
  EXPECT_EQ(mem_live_at("backupdriver/chunk.cpp"), before + 2);  // in_table and cc
  // Finding in_table again proves that freeing the anonymous record did not unlink the table
  // record with the same number. The count is 2: one from adding it and one from this lookup.
  struct if_chunk *again = get_and_inc_if(cs, 9);
  EXPECT_EQ(again, in_table);
  EXPECT_EQ(atomic_read(&in_table->count), 2);

  // dec_if never frees, even at 0; the table release does.
  dec_if(cs, in_table);
  dec_if(cs, in_table);
  EXPECT_EQ(atomic_read(&in_table->count), 0);
  EXPECT_EQ(get_if_chunk(&cs->if_table, 9), in_table);
  // cc was never added to the chunk table, so the test has to free it itself. The in-flight record
  // is left for the session's teardown.
  free_cow_chunk(cc);
  put_cow_session(cs);
  // Compared with 0 and not with the baseline, because by now the session's own allocations must
  // be gone too.
  EXPECT_EQ(mem_live_at("backupdriver/chunk.cpp"), 0);
}

TEST_F(session_test, preserved_chunks_are_numbered_in_order) {
  struct cow_session *cs = build_session(8, 0, 0, 1000);
  // The old chunk numbers are neither sorted nor adjacent, and 2^33 does not fit in 32 bits. The
  // new numbers come from the session's running position: 17 gets 0, 3 gets 1 and 2^33 gets 2,
  // which leaves pos at 3.
  const sector_t chunks[] = {17, 3, 1ULL << 33};
  for (int i = 0; i < 3; i++) {
    struct cow_chunk *cc = alloc_cow_chunk();
    set_chunk_pos(cs, cc, chunks[i]);
    EXPECT_EQ(cc->old_chunk, chunks[i]);
    EXPECT_EQ(cc->new_chunk, (sector_t)i);
    add_cow_chunk(&cs->chunk_table, cc);
  }
  EXPECT_EQ(cs->pos, 3u);
  put_cow_session(cs);
}

TEST_F(session_test, invalidation_keeps_the_first_reason_zero_padded) {
  // A null session is tolerated, so callers may report a failure before they have one.
  invalidate_session(nullptr, "OUT OF MEMORY");
  struct cow_session *cs = build_session(8, 0, 0, 1000);
  memset(cs->errorMsg, 0x7f, sizeof cs->errorMsg);  // so that padding is seen being written
  // With the error flag clear, the next call counts as the first one and may store its reason.
  atomic_set(&cs->error, 0);
  invalidate_session(cs, "FILE IO ERROR");
  invalidate_session(cs, "OUT OF MEMORY");
  EXPECT_EQ(is_error(cs), 1);
  EXPECT_STREQ(cs->errorMsg, "FILE IO ERROR");
  size_t dirty = 0;
  // Starts at index 13, where the terminator belongs, and counts each byte up to the end of the
  // field that is not zero.
  for (size_t i = strlen("FILE IO ERROR"); i < sizeof cs->errorMsg; i++) dirty += cs->errorMsg[i] != 0;
  EXPECT_EQ(dirty, 0u);

  // A reason longer than the field still leaves it terminated.
  atomic_set(&cs->error, 0);
  // The flag was cleared just above, as otherwise the earlier reason would be kept and this one
  // ignored.
  std::string long_reason(300, 'E');
  invalidate_session(cs, long_reason.c_str());
  // The text fills all but the last byte, so an overlong reason is cut off and not rejected.
  EXPECT_EQ(strnlen(cs->errorMsg, sizeof cs->errorMsg), sizeof cs->errorMsg - 1);

  EXPECT_EQ(close_files(cs), 0);
  set_close_files(cs);
  EXPECT_EQ(close_files(cs), 1);
  put_cow_session(cs);
}

TEST_F(session_test, concurrent_invalidations_leave_one_whole_reason) {
  struct cow_session *cs = build_session(8, 0, 0, 1000);
  const char *reasons[] = {"OUT OF MEMORY", "COPY CHUNK ERROR", "NO COPY", "FILE IO ERROR"};
  struct process *p = process_create("failers");
  // The threads spin on this until all of them exist, so that their calls overlap instead of
  // running one after another.
  std::atomic<int> go{0};
  std::vector<struct task_struct *> threads;
  for (const char *r : reasons)
    threads.push_back(process_thread(p, [&, r] {
      while (!go.load()) yield();
      invalidate_session(cs, r);
      return 0;
    }));
  go = 1;
  // Every thread must be finished before errorMsg is read, and before the locals that the lambdas
  // capture by reference go away.
  for (auto *t : threads) task_join(t);
  process_put(p);
  // A mixture of two reasons would equal none of the four strings. Which one wins is left open.
  bool one_of = false;
  for (const char *r : reasons) one_of |= strcmp(cs->errorMsg, r) == 0;
  EXPECT_TRUE(one_of) << cs->errorMsg;
  put_cow_session(cs);
}

TEST_F(session_test, agent_processes_are_named_zel_first) {
  struct {
    // The match is a case-sensitive prefix: "zelda" passes, "ze" is too short, and "my-zel" has
    // the letters in the wrong place.
    const char *name;
    int zel;
  } cases[] = {{"zel-agent", 1}, {"zel", 1}, {"zelda", 1}, {"ze", 0}, {"z", 0}, {"my-zel", 0}, {"Zel-agent", 0}};
  for (auto &c : cases) {
    struct process *p = process_create(c.name);
    // is_zel_process takes no argument and judges the process it runs in, so it is called on a
    // thread of the named process and its answer comes back through task_join.
    struct task_struct *t = process_thread(p, [] { return is_zel_process(); });
    EXPECT_EQ(task_join(t), c.zel) << c.name;
    process_put(p);
  }
}

// ---- trees ----

TEST_F(session_test, interlock_tree_sends_equal_keys_right_and_finds_the_one_nearest_the_root) {
  struct rb_root root = RB_ROOT;
  const sector_t keys[] = {10, 5, 15, 10, 5, 10, 20, 10};
  // The nodes live in this array and the tree only links them, so nothing is freed at the end.
  struct rb_wl nodes[8] = {};
  EXPECT_EQ(rb_serach_wl(&root, 10), nullptr);
  for (int i = 0; i < 8; i++) {
    nodes[i].n = keys[i];
    rb_instert_wl(&root, &nodes[i]);
  }
  // In order: sorted, and equal keys in insertion order (each new one right of the older ones).
  std::vector<struct rb_wl *> walk;
  for (struct rb_node *n = rb_first(&root); n; n = rb_next(n)) walk.push_back(rb_entry(n, struct rb_wl, node));
  // Listed by insertion index: the 5s went in as 1 and 4, the 10s as 0, 3, 5 and 7, then 15 as 2
  // and 20 as 6.
  std::vector<struct rb_wl *> want = {&nodes[1], &nodes[4], &nodes[0], &nodes[3], &nodes[5], &nodes[7], &nodes[2], &nodes[6]};
  EXPECT_EQ(walk, want);

  for (sector_t key : {5, 10, 15, 20}) {
    struct rb_wl *found = rb_serach_wl(&root, key);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->n, key);
    // Rebalancing can move any of the equal nodes upwards, so the test does not name the expected
    // one. It climbs to the root instead and checks that no ancestor has the same key.
    for (struct rb_node *up = found->node.rb_parent; up; up = up->rb_parent)
      EXPECT_NE(rb_entry(up, struct rb_wl, node)->n, key) << "a node of key " << key << " lies nearer the root";
  }
  // Key 11 falls between existing keys and 0 lies below them all, so the search runs off the tree
  // in both cases.
  EXPECT_EQ(rb_serach_wl(&root, 11), nullptr);
  EXPECT_EQ(rb_serach_wl(&root, 0), nullptr);
}

TEST_F(session_test, page_cache_tree_finds_pages_by_full_sector_and_frees_them) {
  struct rb_root with_pages = RB_ROOT, without = RB_ROOT;
  EXPECT_EQ(rb_search(&with_pages, 0), nullptr);
  // Chosen to collide if cut to 32 bits: 8 and 2^32 + 8 would both become 8, and 2^32 and 2^33
  // would both become 0. The last value has its top bit set, so it would sort wrongly as a signed
  // number.
  const sector_t sectors[] = {8, 1ULL << 32, (1ULL << 32) + 8, 1ULL << 33, 0xfffffffffffffff8ULL};
  std::vector<struct page *> pages;
  for (sector_t s : sectors) {
    struct rb_cache *rb = alloc_rb_cache(), *empty = alloc_rb_cache();
    rb->n = empty->n = s;
    rb->p = alloc_page(GFP_KERNEL);
    empty->p = nullptr;
    pages.push_back(rb->p);
    rb_insert(&with_pages, rb);
    rb_insert(&without, empty);
  }
  for (size_t i = 0; i < pages.size(); i++) EXPECT_EQ(rb_search(&with_pages, sectors[i]), pages[i]) << sectors[i];
  EXPECT_EQ(rb_search(&with_pages, 0), nullptr);  // 2^32 truncated
  EXPECT_EQ(rb_search(&with_pages, 16), nullptr);
  EXPECT_EQ(rb_search(&without, 8), nullptr);  // a node without a page

  long pages_before = mem_live_pages();
  // Frees the nodes alone and resets the root, while the page count stays as it was.
  rb_free_node(&without);
  EXPECT_EQ(without.rb_node, nullptr);
  EXPECT_EQ(mem_live_pages(), pages_before);
  rb_free_node_and_page(&with_pages);
  EXPECT_EQ(with_pages.rb_node, nullptr);
  // The five pages go together with their nodes, so the pointers kept in the vector are dangling
  // from here on.
  EXPECT_EQ(mem_live_pages(), pages_before - (long)pages.size());
}

// ---- concurrency ----

// Many threads race on the same few chunks: creators add records under the exclusion the
// request paths use, lookers count and drop references and read the records they hold,
// anonymous records come and go, and user references rise and fall directly and through
// session nodes. No record may be freed while referenced (ASan/TSan) and none may be left.
TEST_F(session_test, references_hold_under_concurrency) {
  struct cow_session *cs = started_session(8, 0, 0, 1 << 20, 1);
  const int chunks = 4, rounds = 3000;
  long chunk_before = mem_live_at("backupdriver/chunk.cpp");
  struct semaphore exclusive;
  sema_init(&exclusive, 1);
  std::atomic<int> go{0}, bad{0};
  struct process *p = process_create("racers");
  std::vector<struct task_struct *> threads;

  // The caller must hold a reference. That keeps the count at 1 or more whatever the other threads
  // do, and the yields give them a chance to drop theirs between the reads.
  auto hold_and_check = [&](struct if_chunk *ic, sector_t chunk) {
    for (int k = 0; k < 3; k++) {
      if (ic->chunk != chunk || atomic_read(&ic->count) < 1) bad++;
      yield();
    }
  };
  for (int t = 0; t < 4; t++)  // creators
    threads.push_back(process_thread(p, [&, t] {
      while (!go.load()) yield();
      for (int i = 0; i < rounds; i++) {
        sector_t chunk = (i + t) % chunks;
        // Lookup and insertion have to be one step. Otherwise two creators could both miss the
        // same chunk and each add a record for it.
        down(&exclusive);
        struct if_chunk *ic = get_and_inc_if(cs, chunk);
        if (!ic) {
          ic = alloc_if_chunk(chunk);
          if (!ic) {
            bad++;
            // The semaphore must be given back on this path too, or the other creators would wait
            // forever.
            up(&exclusive);
            continue;
          }
          add_and_inc_if(cs, ic);
        }
        up(&exclusive);
        hold_and_check(ic, chunk);
        // Matches the reference taken by either branch. It is dropped outside the semaphore, so
        // the final release can race with the lookers and the other creators.
        put_and_dec_if(cs, ic);
      }
      return 0;
    }));
  for (int t = 0; t < 6; t++)  // lookers
    threads.push_back(process_thread(p, [&, t] {
      while (!go.load()) yield();
      for (int i = 0; i < rounds; i++) {
        // Since 7 mod 4 is 3, lookers step through the chunks downwards (0, 3, 2, 1 for t = 0)
        // while creators step upwards, so they keep crossing.
        sector_t chunk = (i * 7 + t) % chunks;
        // Lookers do not take the semaphore, so finding the record and counting it must be
        // indivisible inside get_and_inc_if.
        struct if_chunk *ic = get_and_inc_if(cs, chunk);
        if (!ic) continue;
        inc_if(cs, ic);
        hold_and_check(ic, chunk);
        // dec_if does not free, so it may only drop the extra reference. The one from the lookup
        // is still held and goes through put_and_dec_if, which can free.
        dec_if(cs, ic);
        put_and_dec_if(cs, ic);
      }
      return 0;
    }));
  for (int t = 0; t < 2; t++)  // anonymous records
    threads.push_back(process_thread(p, [&] {
      struct cow_chunk cc = {};
      // Chunk 1 is also one of the chunks in the table, so these releases run beside a table
      // record of the same number and must leave it alone.
      cc.old_chunk = 1;
      while (!go.load()) yield();
      for (int i = 0; i < rounds; i++) {
        struct if_chunk *anon = alloc_anon_if_chunk(&cc);
        inc_if(cs, anon);
        put_and_dec_if(cs, anon);
        hold_and_check(anon, 1);
        put_and_dec_if(cs, anon);
      }
      return 0;
    }));
  for (int t = 0; t < 4; t++)  // user references
    threads.push_back(process_thread(p, [&, t] {
      fake_request rq(8, 0, 100);
      while (!go.load()) yield();
      for (int i = 0; i < rounds; i++) {
        if (t % 2) {
          inc_users(cs);
          // Other threads change the count as well, so only the lower bound given by this thread's
          // own reference can be checked.
          if (get_users(cs) < 1) bad++;
          dec_users(cs);
        } else {
          LIST_HEAD(lh);
          // The list lock covers only the gathering. Afterwards the node's reference keeps the
          // session, and it is returned without the lock.
          down(&session_list_lock);
          u64 n = get_cow_sessions(&rq.bio, &lh);
          up(&session_list_lock);
          if (n != 1 || get_users(cs) < 1) bad++;
          put_cow_sessions(&lh);
        }
      }
      return 0;
    }));
  go = 1;
  for (auto *t : threads) EXPECT_EQ(task_join(t), 0);
  process_put(p);

  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(get_users(cs), 0u);
  // Each reference taken has been dropped by now, so the last put of every chunk must have
  // unlinked its record.
  for (sector_t c = 0; c < chunks; c++) EXPECT_EQ(get_if_chunk(&cs->if_table, c), nullptr) << c;
  EXPECT_EQ(mem_live_at("backupdriver/chunk.cpp"), chunk_before);
}

}  // namespace
