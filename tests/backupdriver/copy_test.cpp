// Covers backupdriver/cow_copy: capturing a chunk from the origin into copy units (geometry, page accounting, completion on the disk's thread), the request page cache shared by sessions, merges into and out of a chunk in flight, and every failure path leaving nothing behind.
#include "backupdriver/cow_copy.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "backupdriver/cow_iothread.h"
#include "backupdriver/fc.h"
#include "drivers/disk.h"
#include "kernel/fs.h"
#include "kernel/jiffies.h"
#include "kernel/printk.h"
#include "tests/backupdriver/filled_disk.h"
#include "tests/backupdriver/session_fixture.h"

namespace {

const sector_t part_start = 63, part_sects = 8192;

// The byte the origin holds at partition byte position pos (a pattern no two pages share).
unsigned char origin_byte(u64 pos) { return (unsigned char)((pos >> 12) * 7 + (pos & 0xff)); }

struct seen_bio {
  sector_t sector;
  unsigned int size;
};

void record_bio(struct simdisk *, struct bio *bio, void *arg) {
  ((std::vector<seen_bio> *)arg)->push_back({bio->bi_sector, bio->bi_size});
}

class copy_test : public session_test_base {
 protected:
  struct simdisk *d = nullptr;
  struct block_device *part = nullptr;
  make_request_fn *own = nullptr;
  std::vector<seen_bio> seen;
  std::vector<struct if_chunk *> records;
  struct rb_root cache = RB_ROOT;

  void SetUp() override {
    session_test_base::SetUp();
    fs_init();
    blk_dev_init();
  }
  void TearDown() override {
    mem_fault_clear();
    rb_free_node_and_page(&cache);
    for (struct cow_session *cs : started) runIOCleanup(cs);  // ends the queued units, freeing their pages
    for (struct if_chunk *ic : records) free_if_chunk(ic);
    EXPECT_EQ(atomic_read(&total_cow_pages), 0);
    EXPECT_EQ((unsigned long)page_states.nr_dirty, 0ul);
    if (part) blkdev_put(part);
    if (d) simdisk_destroy(d);
    blk_dev_exit();
    fs_exit();
    session_test_base::TearDown();
  }

  void make_disk(int completion = SIMDISK_INLINE, unsigned short max_sectors = 0, bool in_parts = false) {
    simdisk_config c;
    c.name = "sdc";
    c.capacity = part_start + part_sects + 64;
    c.completion = completion;
    c.max_sectors = max_sectors;
    c.complete_in_parts = in_parts;
    make_filled_disk(c, part_start, part_sects, origin_byte, &d, &part);
    own = simdisk_queue(d)->make_request_fn;
    simdisk_set_tap(d, record_bio, &seen);
  }

  struct cow_session *session(int clone_id = 1) { return started_session(8, 0, part_start, part_sects, clone_id); }

  // A new in-flight record with its maker's reference, as the origin path makes it.
  struct if_chunk *record(struct cow_session *cs, sector_t chunk) {
    struct if_chunk *ic = alloc_if_chunk(chunk);
    add_and_inc_if(cs, ic);
    return ic;
  }
  // What the origin path does after the copy: enters the preserved chunk into the table, opens
  // the record and drops its reference.
  void release(struct cow_session *cs, struct if_chunk *ic) {
    if (ic->cc) enter_cow_chunk(cs, ic->cc);
    up(&ic->real_lock);
    up(&ic->virt_lock);
    put_and_dec_if(cs, ic);
  }

  static std::vector<struct file_copy *> units(struct if_chunk *ic) {
    std::vector<struct file_copy *> v;
    struct file_copy *fc;
    list_for_each_entry(fc, &ic->fc_list_head, fc_list) v.push_back(fc);
    return v;
  }
  // Every byte of every unit is the origin's byte at its position.
  static void expect_origin_data(struct if_chunk *ic) {
    for (struct file_copy *fc : units(ic)) {
      u64 pos = (u64)fc->disk_start;
      for (int i = 0; i < fc->bio->bi_vcnt; i++, pos += PAGE_SIZE) {
        auto *p = (unsigned char *)page_address(fc->bio->bi_io_vec[i].bv_page);
        for (unsigned b = 0; b < PAGE_SIZE; b += 511) ASSERT_EQ(p[b], origin_byte(pos + b)) << "byte " << pos + b;
      }
    }
  }
};

TEST_F(copy_test, a_chunk_becomes_units_that_obey_the_queue_and_count_their_pages) {
  struct {
    unsigned short max_sectors;
    int completion;
    bool in_parts;
    size_t units;
  } cases[] = {
      {0, SIMDISK_INLINE, false, 1},   // 128 sectors a bio: one unit of 16 pages
      {64, SIMDISK_INLINE, false, 2},  // 32 KiB a bio: two units of 8 pages
      {0, SIMDISK_THREAD, true, 1},    // completed in parts, in interrupt context
  };
  for (auto &k : cases) {
    SCOPED_TRACE(testing::Message() << "max_sectors " << k.max_sectors << " completion " << k.completion);
    make_disk(k.completion, k.max_sectors, k.in_parts);
    struct cow_session *cs = session();
    struct if_chunk *ic = record(cs, 5);
    int pages_before = atomic_read(&total_cow_pages);
    unsigned long dirty_before = page_states.nr_dirty;

    struct cow_chunk *cc = copy_chunk(cs, ic, part, own, nullptr, nullptr, nullptr);
    ASSERT_NE(cc, nullptr);
    EXPECT_EQ(ic->cc, cc);
    EXPECT_EQ(cc->old_chunk, 5u);
    EXPECT_EQ(atomic_read(&ic->count), 2);  // ours and the queue's
    EXPECT_EQ(atomic_read(&cs->thread_info->io_threads[0]->pending_io), 1);
    EXPECT_EQ(atomic_read(&total_cow_pages), pages_before + 16);
    EXPECT_EQ(page_states.nr_dirty, dirty_before + 48);

    std::vector<struct file_copy *> u = units(ic);
    ASSERT_EQ(u.size(), k.units);
    ASSERT_EQ(seen.size(), k.units);
    for (size_t i = 0; i < u.size(); i++) {
      unsigned int bytes = 65536 / (unsigned)k.units;
      EXPECT_EQ(seen[i].sector, 5 * 128 + part_start + i * (bytes >> 9));  // 703 for the first
      EXPECT_EQ(seen[i].size, bytes);
      EXPECT_EQ(u[i]->disk_start, (loff_t)(5 * 65536 + i * bytes));
      EXPECT_EQ(u[i]->bio->bi_sector, seen[i].sector);  // describes the chunk again for the write
      EXPECT_EQ(u[i]->bio->bi_size, bytes);
      EXPECT_EQ(u[i]->event.done, 0u);  // one signal per unit, however many parts completed it
      struct page *pg = u[i]->bio->bi_io_vec[0].bv_page;
      EXPECT_EQ(page_private(pg), (unsigned long)pg);
    }
    expect_origin_data(ic);

    release(cs, ic);
    runIOCleanup(cs);  // the units end as the IO thread ends them: pages and bios go
    EXPECT_EQ(atomic_read(&total_cow_pages), pages_before);
    EXPECT_EQ(page_states.nr_dirty, dirty_before);
    seen.clear();
    blkdev_put(part);
    simdisk_destroy(d);
    part = nullptr;
    d = nullptr;
  }
}

TEST_F(copy_test, a_full_page_cache_serves_the_chunk_without_a_device_read) {
  make_disk();
  struct cow_session *a = session(1), *b = session(2);
  struct if_chunk *first = record(a, 5);
  ASSERT_NE(copy_chunk(a, first, part, own, &cache, nullptr, nullptr), nullptr);
  ASSERT_EQ(seen.size(), 1u);

  // The second session of the partition captures the same chunk from the cache.
  struct if_chunk *second = record(b, 5);
  ASSERT_NE(copy_chunk(b, second, part, own, &cache, nullptr, nullptr), nullptr);
  EXPECT_EQ(seen.size(), 1u);
  expect_origin_data(second);
  EXPECT_TRUE(bio_flagged(units(second)[0]->bio, BIO_UPTODATE));

  // A neighbouring chunk is not in the cache: the device is read, and its own data is kept.
  struct if_chunk *next = record(b, 6);
  ASSERT_NE(copy_chunk(b, next, part, own, &cache, nullptr, nullptr), nullptr);
  EXPECT_EQ(seen.size(), 2u);
  expect_origin_data(next);
  for (auto *ic : {first, second, next}) release(ic == first ? a : b, ic);
}

TEST_F(copy_test, a_cache_missing_pages_reads_the_whole_bio_and_adds_what_it_lacked) {
  make_disk();
  struct cow_session *cs = session();
  // The first 8 pages of chunk 5 cached, holding other bytes than the origin.
  for (int i = 0; i < 8; i++) {
    struct rb_cache *node = alloc_rb_cache();
    node->n = part_start + 5 * 128 + 8 * i;
    node->p = alloc_page(GFP_KERNEL);
    memset(page_address(node->p), 0xee, PAGE_SIZE);
    rb_insert(&cache, node);
  }
  struct if_chunk *ic = record(cs, 5);
  ASSERT_NE(copy_chunk(cs, ic, part, own, &cache, nullptr, nullptr), nullptr);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].size, 65536u);
  expect_origin_data(ic);  // the device read overwrote what the cache had filled in
  for (int i = 0; i < 16; i++) {
    struct page *p = rb_search(&cache, part_start + 5 * 128 + 8 * i);
    ASSERT_NE(p, nullptr) << "page " << i;
    unsigned char want = i < 8 ? 0xee : origin_byte(5 * 65536 + i * PAGE_SIZE);
    EXPECT_EQ(((unsigned char *)page_address(p))[0], want) << "page " << i;
  }
  release(cs, ic);
}

TEST_F(copy_test, merges_move_exactly_the_overlapping_bytes_into_and_out_of_the_units) {
  make_disk(SIMDISK_INLINE, 64);  // two units of 32 KiB
  struct cow_session *cs = session();
  struct {
    u64 offset;  // in the chunk
    unsigned int len;
  } cases[] = {
      {15 * 4096, 4096},  // the chunk's last page only
      {28 * 1024, 8192},  // across the two units
      {0, 512},           // the first sector
  };
  sector_t chunk = 7;
  for (auto &k : cases) {
    SCOPED_TRACE(k.offset);
    struct page *wp = alloc_page(GFP_KERNEL);
    struct page *wp2 = alloc_page(GFP_KERNEL);
    memset(page_address(wp), 0xab, PAGE_SIZE);
    memset(page_address(wp2), 0xab, PAGE_SIZE);
    struct bio *w = bio_alloc(GFP_KERNEL, 2);
    w->bi_sector = (chunk * 65536 + k.offset) >> 9;  // the snapshot device counts from the partition
    w->bi_rw = WRITE;
    w->bi_io_vec[0] = {wp, k.len > 4096 ? 4096 : k.len, 0};
    w->bi_vcnt = 1;
    if (k.len > 4096) {
      w->bi_io_vec[1] = {wp2, k.len - 4096, 0};
      w->bi_vcnt = 2;
    }
    w->bi_size = k.len;

    struct if_chunk *ic = record(cs, chunk);
    unsigned int copied = 100;
    ASSERT_NE(copy_chunk(cs, ic, part, own, nullptr, w, &copied), nullptr);
    EXPECT_EQ(copied, 100 + k.len);
    for (struct file_copy *fc : units(ic)) {
      u64 pos = (u64)fc->disk_start;
      for (int i = 0; i < fc->bio->bi_vcnt; i++) {
        auto *p = (unsigned char *)page_address(fc->bio->bi_io_vec[i].bv_page);
        for (unsigned b = 0; b < PAGE_SIZE; b++, pos++) {
          bool merged = pos >= chunk * 65536 + k.offset && pos < chunk * 65536 + k.offset + k.len;
          if (p[b] != (merged ? 0xab : origin_byte(pos))) FAIL() << "byte " << pos << (merged ? " merged" : " kept");
        }
      }
    }
    // And back out: a read of the same range gets the merged bytes from memory.
    memset(page_address(wp), 0, PAGE_SIZE);
    memset(page_address(wp2), 0, PAGE_SIZE);
    EXPECT_EQ(io_on_if_chunk(cs, ic, ic->cc, w, 0), k.len);
    EXPECT_EQ(((unsigned char *)page_address(wp))[0], 0xab);
    EXPECT_EQ(((unsigned char *)page_address(k.len > 4096 ? wp2 : wp))[(k.len - 1) % 4096], 0xab);
    release(cs, ic);
    bio_put(w);
    __free_page(wp);
    __free_page(wp2);
    chunk++;
  }
}

TEST_F(copy_test, every_failure_invalidates_the_session_and_leaves_nothing_behind) {
  make_disk();
  ASSERT_EQ(simdisk_add_partition(d, 2, part_start + part_sects, 64), 0);
  struct block_device *closed = bdget(simdisk_devt(d, 2));  // never opened: no disk behind it
  struct mem_fault cow_chunk_fault = {}, bio_fault = {}, fc_fault = {};
  cow_chunk_fault.nth = 1;
  bio_fault.cache = "bio-16";
  bio_fault.count = 2;
  fc_fault.atomic_only = 1;
  fc_fault.count = 2;
  struct {
    const char *what;
    struct block_device *bdev;
    const struct mem_fault *fault;
    const char *message, *reason;
  } cases[] = {
      {"no device", nullptr, nullptr, "Can not copy chunk without block device!", "COPY CHUNK ERROR"},
      {"no queue", closed, nullptr, "Can not copy chunk without request queue!", "COPY CHUNK ERROR"},
      {"no cow chunk", part, &cow_chunk_fault, "Could not allocate cow chunk!", "OUT OF MEMORY"},
      {"no bio", part, &bio_fault, "Could not allocate copy bio!", "OUT OF MEMORY"},
      {"no file copy", part, &fc_fault, "Could not allocate file copy!", "OUT OF MEMORY"},
  };
  for (auto &k : cases) {
    SCOPED_TRACE(k.what);
    klog_clear();
    struct cow_session *cs = session();
    struct if_chunk *ic = record(cs, 3);
    if (k.fault) mem_fault_set(k.fault);
    EXPECT_EQ(copy_chunk(cs, ic, k.bdev, own, nullptr, nullptr, nullptr), nullptr);
    mem_fault_clear();
    EXPECT_TRUE(klog_contains(k.message));
    EXPECT_TRUE(klog_contains("xsn: ERROR: could not copy chunk 3."));
    EXPECT_TRUE(is_error(cs));
    EXPECT_STREQ(cs->errorMsg, k.reason);
    EXPECT_EQ(ic->cc, nullptr);
    EXPECT_TRUE(list_empty(&ic->fc_list_head));
    EXPECT_EQ(atomic_read(&cs->fc_count), 0);
    EXPECT_EQ(atomic_read(&total_cow_pages), 0);
    for (auto &b : seen) ADD_FAILURE() << "read of sector " << b.sector << ", " << b.size << " bytes";
    release(cs, ic);
  }
  bdput(closed);
}

TEST_F(copy_test, a_failed_device_read_is_not_kept_as_the_old_contents) {
  make_disk(SIMDISK_THREAD);
  struct cow_session *cs = session();
  simdisk_inject_error(d, READ, part_start + 4 * 128 + 100, 1);
  struct if_chunk *ic = record(cs, 4);
  EXPECT_EQ(copy_chunk(cs, ic, part, own, &cache, nullptr, nullptr), nullptr);
  EXPECT_STREQ(cs->errorMsg, "COPY CHUNK ERROR");
  EXPECT_TRUE(klog_contains("xsn: ERROR: could not read chunk 4 from the device."));
  EXPECT_EQ(cache.rb_node, nullptr);
  EXPECT_TRUE(list_empty(&ic->fc_list_head));
  EXPECT_EQ(atomic_read(&total_cow_pages), 0);
  EXPECT_EQ(atomic_read(&cs->thread_info->io_threads[0]->pending_io), 0);
  release(cs, ic);
}

TEST_F(copy_test, pages_that_never_come_give_up_after_1001_attempts_100_ticks_apart) {
  unsigned int saved = time_scale();
  time_scale_set(500);
  make_disk();
  struct cow_session *cs = session();
  struct mem_fault f = {};
  f.pages = 1;
  f.nth = 5;  // four pages are had, then none
  f.count = 1L << 30;
  struct if_chunk *ic = record(cs, 2);
  mem_fault_set(&f);
  unsigned long start = jiffies;
  EXPECT_EQ(copy_chunk(cs, ic, part, own, nullptr, nullptr, nullptr), nullptr);
  unsigned long took = jiffies - start;
  long hits = mem_fault_hits();
  mem_fault_clear();
  time_scale_set(saved);
  EXPECT_EQ(hits, 2 * 1001);  // each attempt asks twice, the second time with __GFP_HIGH
  EXPECT_GE(took, 1000ul * 100);
  EXPECT_TRUE(
      klog_contains("xsn: ERROR: failed to allocate page after 1000 tries.  currently have 4 pages allocated."));
  EXPECT_STREQ(cs->errorMsg, "OUT OF MEMORY");
  EXPECT_TRUE(list_empty(&ic->fc_list_head));
  EXPECT_EQ(atomic_read(&total_cow_pages), 0);
  EXPECT_EQ(seen.size(), 0u);
  release(cs, ic);
}

}  // namespace
