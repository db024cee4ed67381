// File-copy units: byte positions, page adding against queue limits, ending, and binding chunks to IO threads and slots with queueing and wake-up (also from racing submitters).
#include "backupdriver/fc.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <vector>

#include "backupdriver/cow.h"
#include "kernel/blkdev.h"
#include "kernel/sched.h"
#include "tests/backupdriver/session_fixture.h"

namespace {

class fc_test : public session_test_base {
 protected:
  struct cow_session *cs = nullptr;
  std::vector<struct if_chunk *> made;

  void SetUp() override {
    session_test_base::SetUp();
    cs = build_session(8, 0, 63, 1 << 20);
    ASSERT_NE(cs, nullptr);
  }
  void TearDown() override {
    for (struct if_chunk *ic : made) {
      if (ic->cc && ic->anon == 0) free_cow_chunk(ic->cc);
      free_if_chunk(ic);
    }
    put_cow_session(cs);
    session_test_base::TearDown();
  }
  void join_threads(int n) { atomic_set(&cs->thread_info->io_threads_started, n); }
  struct io_thread *slot(int i) { return cs->thread_info->io_threads[i]; }
  // Submits chunk as a copy the origin path queued (or an anonymous record of it).
  struct cow_chunk *submit(sector_t chunk, bool anon = false) {
    struct cow_chunk *cc = alloc_cow_chunk();
    set_chunk_pos(cs, cc, chunk);
    return submit_cc(cc, anon);
  }
  struct cow_chunk *submit_cc(struct cow_chunk *cc, bool anon) {
    struct if_chunk *ic;
    if (anon) {
      ic = alloc_anon_if_chunk(cc);
    } else {
      ic = alloc_if_chunk(cc->old_chunk);
      ic->cc = cc;
    }
    made.push_back(ic);
    submit_ic_file_io(ic, cs);
    return cc;
  }
  std::vector<sector_t> queued_chunks(int thread) {
    std::vector<sector_t> out;
    struct if_chunk *ic;
    list_for_each_entry(ic, &slot(thread)->io_list, submit_list) out.push_back(ic->chunk);
    return out;
  }
};

TEST(fc_arith, mod) {
  struct {
    u64 x;
    unsigned long y, want;
  } cases[] = {{10, 4, 2}, {12, 4, 0}, {5, 0, 0}, {0, 3, 0}, {(1ULL << 40) + 5, 7, (unsigned long)(((1ULL << 40) + 5) % 7)}};
  for (auto &c : cases) EXPECT_EQ(mod(c.x, c.y), c.want) << c.x << " % " << c.y;
}

TEST_F(fc_test, unit_positions_move_with_the_chunk_slot) {
  struct file_copy fc = {};
  struct cow_chunk cc = {};
  struct bio bio = {};
  struct {
    sector_t bi_sector, sector_offset, old_chunk, new_chunk;
    loff_t disk_start, file_start;
  } cases[] = {
      // A snapshot unit: bytes 4,096-8,191 of chunk 7, whose copy sits in slot 3.
      {(7 * 65536 + 4096) / 512, 0, 7, 3, 7 * 65536 + 4096, 200704},
      // A copy unit of chunk 5 of a partition starting at sector 63, in slot 0.
      {5 * 128 + 63, 63, 5, 0, 5 * 65536, 0},
      // The second half of chunk 2^33 in slot 2^20: 64-bit throughout.
      {(1ULL << 33) * 128 + 64, 0, 1ULL << 33, 1ULL << 20, (loff_t)(1ULL << 49) + 32768, (loff_t)(1ULL << 36) + 32768},
  };
  for (auto &c : cases) {
    fc.event.done = 5;
    bio.bi_sector = c.bi_sector;
    cc.old_chunk = c.old_chunk;
    cc.new_chunk = c.new_chunk;
    init_fc(&fc, &cc, &bio, 65536, c.sector_offset, 9, nullptr, 1);
    EXPECT_EQ(fc.bio, &bio);
    EXPECT_EQ(fc.cc, &cc);
    EXPECT_EQ(fc.rw, 1u);
    EXPECT_EQ(fc.event.done, 0u);
    EXPECT_EQ(fc.disk_start, c.disk_start) << c.bi_sector;
    calc_fc_file_start(&fc, 65536);
    EXPECT_EQ(fc.file_start, c.file_start) << c.bi_sector;
  }
}

std::vector<int> ended;
void record_end(struct file_copy *fc, int err) { ended.push_back(err); }

TEST_F(fc_test, ending_calls_end_io_once_when_set) {
  struct file_copy fc = {};
  fc_endio(&fc, -EIO);  // no end_io: nothing
  ended.clear();
  fc.end_io = record_end;
  fc_endio(&fc, -EIO);
  fc_endio(&fc, 0);
  EXPECT_EQ(ended, (std::vector<int>{-EIO, 0}));
}

TEST_F(fc_test, pages_are_added_until_the_queue_refuses) {
  blk_dev_init();
  request_queue_t *q = blk_alloc_queue(GFP_KERNEL);
  ASSERT_NE(q, nullptr);
  blk_queue_make_request(q, nullptr);
  blk_queue_max_sectors(q, 64);  // 32 KiB per bio
  struct gendisk disk = {};
  disk.major = 8;
  disk.queue = q;
  struct block_device bdev = {};
  bdev.bd_disk = &disk;
  struct bio *bio = bio_alloc(GFP_NOIO, 16);
  ASSERT_NE(bio, nullptr);
  bio->bi_bdev = &bdev;
  struct file_copy fc = {};
  fc.bio = bio;

  std::vector<struct page *> pages;
  for (int i = 0; i < 8; i++) {
    pages.push_back(alloc_page(GFP_KERNEL));
    EXPECT_EQ(fc_add_page(&fc, pages.back()), 4096);
    EXPECT_EQ(fc.size, 4096u * (i + 1));
  }
  pages.push_back(alloc_page(GFP_KERNEL));
  EXPECT_EQ(fc_add_page(&fc, pages.back()), 0);
  EXPECT_EQ(fc.size, 32768u);
  EXPECT_EQ(bio->bi_vcnt, 8);

  bio_put(bio);
  for (struct page *p : pages) __free_page(p);
  blk_put_queue(q);
  blk_dev_exit();
}

TEST_F(fc_test, chunks_spread_by_number_over_joined_threads) {
  join_threads(4);
  struct {
    sector_t chunk;
    int thread;
    sector_t slot;
  } cases[] = {{10, 2, 0}, {12, 0, 0}, {1, 1, 0}, {5, 1, 1}, {9, 1, 2}, {3, 3, 0}, {(1ULL << 32) + 2, 2, 1}};
  for (auto &c : cases) {
    struct cow_chunk *cc = submit(c.chunk);
    EXPECT_EQ(cc->thread, c.thread) << "chunk " << c.chunk;
    EXPECT_EQ(cc->new_chunk, c.slot) << "chunk " << c.chunk;
  }
  // The third chunk bound to thread 1 lies at bytes [2 * 65,536, 3 * 65,536) of its file.
  struct cow_chunk *third = made[4]->cc;
  struct file_copy fc = {};
  fc.cc = third;
  fc.disk_start = (loff_t)(third->old_chunk * 65536);
  calc_fc_file_start(&fc, 65536);
  EXPECT_EQ(fc.file_start, 2 * 65536);
  fc.disk_start += 65535;
  calc_fc_file_start(&fc, 65536);
  EXPECT_EQ(fc.file_start, 3 * 65536 - 1);

  EXPECT_EQ(queued_chunks(1), (std::vector<sector_t>{1, 5, 9}));
  EXPECT_EQ(queued_chunks(2), (std::vector<sector_t>{10, (1ULL << 32) + 2}));
  EXPECT_EQ(atomic_read(&slot(1)->pending_io), 3);
  EXPECT_EQ(slot(1)->thread_pos, 3u);
  for (int t = 4; t < MAX_IO_THREADS; t++) EXPECT_TRUE(list_empty(&slot(t)->io_list)) << t;
}

TEST_F(fc_test, before_any_thread_joins_everything_goes_to_slot_0_in_order) {
  for (sector_t c : {7, 3, 11}) submit(c);
  EXPECT_EQ(queued_chunks(0), (std::vector<sector_t>{7, 3, 11}));
  for (size_t i = 0; i < made.size(); i++) {
    EXPECT_EQ(made[i]->cc->thread, 0);
    EXPECT_EQ(made[i]->cc->new_chunk, i);
  }
}

TEST_F(fc_test, a_bound_chunk_keeps_its_thread_and_slot) {
  join_threads(2);
  struct cow_chunk *cc = submit(5);  // 5 % 2: thread 1, slot 0
  submit(7);                         // thread 1, slot 1
  join_threads(3);
  submit_cc(cc, true);  // queued again as an anonymous record: 5 % 3 would be thread 2
  EXPECT_EQ(cc->thread, 1);
  EXPECT_EQ(cc->new_chunk, 0u);
  EXPECT_EQ(slot(1)->thread_pos, 2u);
  EXPECT_EQ(queued_chunks(1), (std::vector<sector_t>{5, 7, 5}));
  EXPECT_TRUE(list_empty(&slot(2)->io_list));
  EXPECT_EQ(atomic_read(&slot(1)->pending_io), 2);
  EXPECT_EQ(atomic_read(&slot(1)->pending_anon_io), 1);
}

TEST_F(fc_test, an_anonymous_record_counts_as_snapshot_work) {
  struct cow_chunk *cc = alloc_cow_chunk();
  cc->old_chunk = 4;
  submit_cc(cc, true);
  EXPECT_EQ(atomic_read(&slot(0)->pending_anon_io), 1);
  EXPECT_EQ(atomic_read(&slot(0)->pending_io), 0);
  free_cow_chunk(cc);  // anonymous records do not own their chunk
}

// A submission wakes the slot's sleeping thread only when it can end the thread's wait: the
// first snapshot record (the thread does not sleep while one waits), a copy that takes the
// backlog past half the share (2 threads: share 80, half 40), or any in a failed session.
TEST_F(fc_test, a_submission_wakes_the_thread_of_the_slot_when_it_ends_its_wait) {
  join_threads(2);
  struct io_thread *iot = slot(1);
  struct {
    const char *what;
    bool anon;
    int anon_before, copies_before;
    bool failed, woken;
  } cases[] = {
      {"the first snapshot record", true, 0, 0, false, true},
      {"a snapshot record behind another", true, 1, 0, false, false},
      {"a copy within half the share", false, 0, 39, false, false},
      {"a copy past half the share", false, 0, 40, false, true},
      {"a copy in a failed session", false, 0, 0, true, true},  // last: the failure stays
  };
  struct process *p = process_create("zel-io");
  for (auto &c : cases) {
    atomic_set(&iot->pending_anon_io, c.anon_before);
    atomic_set(&iot->pending_io, c.copies_before);
    if (c.failed) invalidate_session(cs, "FILE ERROR");
    std::atomic<int> waiting{0};
    struct task_struct *t = process_thread(p, [&] {
      DEFINE_WAIT(w);
      prepare_to_wait(&iot->io_wait, &w, TASK_INTERRUPTIBLE);
      waiting = 1;
      // Long enough for a wake-up to arrive, short enough to see one that does not.
      long left = schedule_timeout(c.woken ? 60 * HZ : HZ / 4);
      finish_wait(&iot->io_wait, &w);
      return left > 0 ? 1 : 0;
    });
    while (!waiting.load()) yield();
    struct cow_chunk *cc = submit(3, c.anon);
    EXPECT_EQ(task_join(t), c.woken ? 1 : 0) << c.what;
    if (c.anon) free_cow_chunk(cc);  // anonymous records do not own their chunk
  }
  process_put(p);
}

// Request threads submit while IO threads join: every chunk is bound once, and each thread's
// slots are 0, 1, 2 ... without gaps or doubles.
TEST_F(fc_test, racing_submitters_get_distinct_consecutive_slots) {
  const int submitters = 6, per = 200;
  std::vector<std::vector<struct cow_chunk *>> ccs(submitters);
  for (int s = 0; s < submitters; s++)
    for (int i = 0; i < per; i++) {
      struct cow_chunk *cc = alloc_cow_chunk();
      set_chunk_pos(cs, cc, (sector_t)(s * per + i));
      struct if_chunk *ic = alloc_if_chunk(cc->old_chunk);
      ic->cc = cc;
      made.push_back(ic);
      ccs[s].push_back(cc);
    }
  std::atomic<int> go{0};
  struct process *p = process_create("writers");
  std::vector<struct task_struct *> threads;
  for (int s = 0; s < submitters; s++)
    threads.push_back(process_thread(p, [&, s] {
      while (!go.load()) yield();
      for (int i = 0; i < per; i++) submit_ic_file_io(made[s * per + i], cs);
      return 0;
    }));
  threads.push_back(process_thread(p, [&] {
    while (!go.load()) yield();
    for (int n = 1; n <= 8; n++) {
      unsigned long flags;
      spin_lock_irqsave(&cs->thread_info->io_threads_lock, flags);
      atomic_inc(&cs->thread_info->io_threads_started);
      spin_unlock_irqrestore(&cs->thread_info->io_threads_lock, flags);
      yield();
    }
    return 0;
  }));
  go = 1;
  for (auto *t : threads) task_join(t);
  process_put(p);

  std::vector<std::set<sector_t>> slots(MAX_IO_THREADS);
  size_t queued = 0;
  for (auto &v : ccs)
    for (struct cow_chunk *cc : v) {
      ASSERT_GE(cc->thread, 0);
      ASSERT_LT(cc->thread, 8);
      EXPECT_TRUE(slots[cc->thread].insert(cc->new_chunk).second) << "slot used twice";
    }
  for (int t = 0; t < MAX_IO_THREADS; t++) {
    EXPECT_EQ(slot(t)->thread_pos, slots[t].size()) << t;
    if (!slots[t].empty()) {
      EXPECT_EQ(*slots[t].rbegin(), slots[t].size() - 1) << t;
    }
    queued += queued_chunks(t).size();
    EXPECT_EQ((size_t)atomic_read(&slot(t)->pending_io), queued_chunks(t).size()) << t;
  }
  EXPECT_EQ(queued, (size_t)(submitters * per));
}

}  // namespace
