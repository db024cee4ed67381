// Covers the fallback cache of a snapshot device whose session is no longer valid, with
// requests for one sector racing on real threads: a read holding the sector's entry while a
// write of the sector lands must not bring back the older data afterwards; a second read of
// the sector meanwhile waits for the entry rather than miss; two writes of one new sector leave
// one entry, counted once; a write shorter than a page that makes or takes over an entry leaves
// nothing of the page's earlier contents to be read back.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "backupdriver/cow_virt.h"
#include "kernel/bio.h"
#include "kernel/blkdev.h"
#include "kernel/pause.h"
#include "kernel/printk.h"
#include "tests/backupdriver/session_fixture.h"

namespace {

const sector_t sector = 72;

// len bytes of one page at sector s through the cache, the page filled with fill for a write;
// *out receives the len bytes the page holds afterwards. Returns what cached_io returned.
int page_io(struct cow_session *cs, sector_t s, unsigned int len, int rw, unsigned char fill,
            std::vector<unsigned char> *out) {
  struct page *pg = alloc_page(GFP_KERNEL);
  struct bio *bio = bio_alloc(GFP_KERNEL, 1);
  bio->bi_io_vec[0] = {pg, len, 0};
  bio->bi_vcnt = 1;
  bio->bi_size = len;
  bio->bi_sector = s;
  memset(page_address(pg), rw == WRITE ? fill : 0, PAGE_SIZE);
  int r = cached_io(cs, bio, rw);
  if (out) out->assign((unsigned char *)page_address(pg), (unsigned char *)page_address(pg) + len);
  bio->bi_vcnt = 0;
  bio_put(bio);
  __free_page(pg);
  return r;
}

class fallback_cache : public session_test_base {
 protected:
  struct cow_session *cs = nullptr;

  void SetUp() override {
    session_test_base::SetUp();
    blk_dev_init();  // bios
    cs = started_session(8, 0, 0, 4096, 1);
    ASSERT_NE(cs, nullptr);
    invalidate_session(cs, "FILE ERROR");
  }
  void TearDown() override {
    pause_reset();
    put_procs();
    blk_dev_exit();
    session_test_base::TearDown();
  }

  // One page of I/O at `sector` through the cache from a thread of a process named comm; the
  // page is filled with `fill` for a write. Returns the thread; *got receives the first byte
  // read (or -1 when the cache had nothing) once it is joined.
  struct task_struct *cached(const char *comm, int rw, unsigned char fill, int *got) {
    struct process *p = process_create(comm);
    procs.push_back(p);
    return process_thread(p, [this, rw, fill, got] {
      std::vector<unsigned char> page;
      int r = page_io(cs, sector, PAGE_SIZE, rw, fill, &page);
      if (got) *got = r ? page[0] : -1;
      return r == 1 ? 0 : 1;
    });
  }
  int read_now() {
    int got = -2;
    EXPECT_EQ(task_join(cached("reader", READ, 0, &got)), 0);
    return got;
  }
  int entries_for_sector() {
    int n = 0;
    struct simple_cached_page *e;
    list_for_each_entry(e, &cs->spc->list, list) n += e->sector == sector;
    return n;
  }
  void put_procs() {
    for (struct process *p : procs) process_put(p);
    procs.clear();
  }
  std::vector<struct process *> procs;
};

TEST_F(fallback_cache, a_write_landing_while_a_read_holds_the_entry_is_what_later_reads_see) {
  if (pause_arm("virt:cache-copy", "held-reader") == -ENOSYS) GTEST_SKIP() << "built without test seams";
  ASSERT_EQ(task_join(cached("writer", WRITE, 0x11, nullptr)), 0);

  int held_got = -2;
  struct task_struct *held = cached("held-reader", READ, 0, &held_got);
  ASSERT_EQ(pause_wait_parked("virt:cache-copy", 1, 10000), 0);
  // Acknowledged while the read has the old entry in hand.
  EXPECT_EQ(task_join(cached("writer", WRITE, 0x22, nullptr)), 0);
  pause_release("virt:cache-copy");
  EXPECT_EQ(task_join(held), 0);
  EXPECT_TRUE(held_got == 0x11 || held_got == 0x22) << held_got;

  EXPECT_EQ(read_now(), 0x22) << "a read after the write returned older data";
  EXPECT_EQ(entries_for_sector(), 1);
  EXPECT_EQ(cs->spc->size, 1);
}

// A miss would send the second read to the origin, which does not hold what was written here.
TEST_F(fallback_cache, a_read_while_another_read_holds_the_entry_waits_for_it_and_gets_the_written_data) {
  if (pause_arm("virt:cache-copy", "held-reader") == -ENOSYS) GTEST_SKIP() << "built without test seams";
  ASSERT_EQ(task_join(cached("writer", WRITE, 0x11, nullptr)), 0);

  int held_got = -2, second_got = -2;
  struct task_struct *held = cached("held-reader", READ, 0, &held_got);
  ASSERT_EQ(pause_wait_parked("virt:cache-copy", 1, 10000), 0);
  ASSERT_EQ(pause_arm("virt:cache-busy", "second-reader"), 0);
  struct task_struct *second = cached("second-reader", READ, 0, &second_got);
  EXPECT_EQ(pause_wait_parked("virt:cache-busy", 1, 2000), 0) << "the second read did not wait for the entry";
  pause_release("virt:cache-copy");
  pause_release("virt:cache-busy");
  EXPECT_EQ(task_join(held), 0);
  EXPECT_EQ(task_join(second), 0);
  EXPECT_EQ(held_got, 0x11);
  EXPECT_EQ(second_got, 0x11);
  EXPECT_EQ(entries_for_sector(), 1);
  EXPECT_EQ(cs->spc->size, 1);
}

// A read holds the old entry when a write lands, and a second read then holds the write's entry.
// Whichever read gives its entry back first, the written data must be what stays: the old entry
// coming back while the new one is in hand must not make the new one look like the stale copy.
// The two parked reads go on together, so their order is the host's; rounds give both orders.
TEST_F(fallback_cache, a_write_landing_between_two_reads_holding_entries_is_what_later_reads_see) {
  if (pause_arm("virt:cache-copy", "held-reader") == -ENOSYS) GTEST_SKIP() << "built without test seams";
  pause_release("virt:cache-copy");
  for (int round = 0; round < 24; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    unsigned char before = (unsigned char)(2 * round + 1), after = (unsigned char)(2 * round + 2);
    ASSERT_EQ(task_join(cached("writer", WRITE, before, nullptr)), 0);
    ASSERT_EQ(pause_arm("virt:cache-copy", "held-reader"), 0);
    int old_got = -2, new_got = -2;
    struct task_struct *old_read = cached("held-reader", READ, 0, &old_got);
    ASSERT_EQ(pause_wait_parked("virt:cache-copy", 1, 10000), 0);
    ASSERT_EQ(task_join(cached("writer", WRITE, after, nullptr)), 0);  // acknowledged
    ASSERT_EQ(pause_arm("virt:cache-copy", "second-reader"), 0);
    struct task_struct *new_read = cached("second-reader", READ, 0, &new_got);
    ASSERT_EQ(pause_wait_parked("virt:cache-copy", 2, 10000), 0);
    pause_release("virt:cache-copy");
    EXPECT_EQ(task_join(old_read), 0);
    EXPECT_EQ(task_join(new_read), 0);
    EXPECT_EQ(old_got, before);
    EXPECT_EQ(new_got, after);

    ASSERT_EQ(read_now(), after) << "a read after the write returned older data";
    ASSERT_EQ(entries_for_sector(), 1);
    ASSERT_EQ(cs->spc->size, 1);
    put_procs();
  }
}

TEST_F(fallback_cache, two_writes_of_a_new_sector_make_one_entry) {
  if (pause_arm("virt:cache-copy", "writer", 2) == -ENOSYS) GTEST_SKIP() << "built without test seams";
  struct task_struct *a = cached("writer", WRITE, 0x33, nullptr);
  struct task_struct *b = cached("writer", WRITE, 0x44, nullptr);
  // Both have looked and found nothing before either enters its page.
  ASSERT_EQ(pause_wait_parked("virt:cache-copy", 2, 10000), 0);
  pause_release("virt:cache-copy");
  EXPECT_EQ(task_join(a), 0);
  EXPECT_EQ(task_join(b), 0);

  EXPECT_EQ(entries_for_sector(), 1);
  EXPECT_EQ(cs->spc->size, 1);
  int got = read_now();
  EXPECT_TRUE(got == 0x33 || got == 0x44) << got;
}

// A write shorter than a page that makes an entry, or takes over the least recently used one,
// leaves the page's rest: a page read of the sector must not bring back what the page held
// before (memory of someone else, or another sector's data), only what was written at it.
struct short_write_case {
  const char *name;
  bool recycled;  // the cache is full, so the write takes over its oldest entry
};

void PrintTo(const short_write_case &c, std::ostream *os) { *os << c.name; }

class fallback_short_write : public fallback_cache, public testing::WithParamInterface<short_write_case> {
 protected:
  // len bytes at sector s from a thread of comm, filled with fill for a write; the page read
  // back for a read. 1 when the cache served it.
  int io(int rw, sector_t s, unsigned int len, unsigned char fill, std::vector<unsigned char> *out) {
    struct process *p = process_create(rw == WRITE ? "writer" : "reader");
    procs.push_back(p);
    int served = 0;
    EXPECT_EQ(task_join(process_thread(p, [&] {
      served = page_io(cs, s, len, rw, fill, out);
      return 0;
    })), 0);
    return served;
  }
};

TEST_P(fallback_short_write, a_page_read_after_a_sector_write_shows_only_what_was_written) {
  if (GetParam().recycled) {
    for (sector_t i = 0; i < 2560; i++) ASSERT_EQ(io(WRITE, 10000 + 8 * i, PAGE_SIZE, 0x11, nullptr), 1);
    ASSERT_EQ(cs->spc->size, 2560);
  }
  ASSERT_EQ(io(WRITE, sector, 512, 0x77, nullptr), 1);
  std::vector<unsigned char> got;
  ASSERT_EQ(io(READ, sector, PAGE_SIZE, 0, &got), 1);
  size_t stale = 0;
  for (size_t i = 0; i < PAGE_SIZE; i++) {
    if (got[i] != (i < 512 ? 0x77 : 0)) stale++;
  }
  EXPECT_EQ(stale, 0u) << "bytes past the write hold 0x" << std::hex << (int)got[512];
  EXPECT_EQ(entries_for_sector(), 1);
  put_procs();
}

INSTANTIATE_TEST_SUITE_P(entries, fallback_short_write,
                         testing::Values(short_write_case{"new", false}, short_write_case{"recycled", true}),
                         [](const testing::TestParamInfo<short_write_case> &i) { return std::string(i.param.name); });

}  // namespace
