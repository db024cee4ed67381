// Covers kernel/bio: allocation and references, bio_add_page against queue limits, the partial-completion contract of bio_endio, and bio_split pairs completing their parent once.
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "kernel/bio.h"
#include "kernel/fs.h"
#include "kernel/genhd.h"
#include "kernel/mempool.h"
#include "kernel/printk.h"
#include "tests/support/kernel_fixture.h"

namespace {

using bio_test = booted_kernel_test;
using bio_death = bio_test;

// A disk whose queue gives bio_add_page its limits, opened from inside the kernel; its request
// function completes every bio at once.
struct limits_disk {
  request_queue_t *q;
  struct gendisk *disk;
  struct block_device *bdev;
  // Finishes the whole bio in a single bio_endio call from inside the request function, which lets
  // a test read its log as soon as submit_bio returns.
  static int complete(request_queue_t *, struct bio *bio) {
    bio_endio(bio, bio->bi_size, 0);
    return 0;
  }
  static constexpr struct block_device_operations fops = {};
  // The limit hook runs after blk_queue_make_request because in Linux that call puts the queue's
  // limits back to their defaults, which would wipe out anything set earlier.
  explicit limits_disk(void (*limit)(request_queue_t *) = nullptr) {
    q = blk_alloc_queue(GFP_KERNEL);
    blk_queue_make_request(q, complete);
    if (limit) limit(q);
    disk = alloc_disk(1);
    disk->major = 240;
    disk->fops = &fops;
    disk->queue = q;
    snprintf(disk->disk_name, sizeof disk->disk_name, "lim");
    set_capacity(disk, 8192);
    add_disk(disk);
    bdev = bdget(MKDEV(240, 0));
    // EXPECT and not ASSERT: gtest's fatal checks return from the function, which a constructor
    // does not allow.
    EXPECT_EQ(blkdev_get(bdev, FMODE_READ | FMODE_WRITE, 0), 0);
  }
  // The open block device goes first, while its disk is still registered, and put_disk comes last
  // because del_gendisk still uses the gendisk.
  ~limits_disk() {
    blkdev_put(bdev);
    del_gendisk(disk);
    blk_cleanup_queue(q);
    put_disk(disk);
  }
};

// What an end-io function saw, call by call.
struct endio_call {
  unsigned int bytes;
  int err;
  // bi_size as the end-io function sees it, with this call's bytes already taken off: 4096 done of
  // 8192 leaves 4096.
  unsigned int left;
  bool uptodate;
};
struct endio_log {
  std::vector<endio_call> calls;
};

// Returns 1 while bytes remain and 0 on the final call. It drops no reference, so the test still
// owns the bio afterwards and must put it itself. bi_private must point to an endio_log that
// outlives the last completion.
int log_endio(struct bio *bio, unsigned int bytes, int err) {
  auto *log = (endio_log *)bio->bi_private;
  log->calls.push_back({bytes, err, bio->bi_size, bio_flagged(bio, BIO_UPTODATE) != 0});
  return bio->bi_size ? 1 : 0;
}

TEST_F(bio_test, alloc_takes_the_smallest_cache_that_fits_and_put_frees_at_the_last_reference) {
  // max_vecs is the capacity of the chosen cache, not the number asked for: 3 vectors come from
  // bio-4 and 17 from bio-64. A bio with no vectors is still counted in bio-1, but has no vector
  // array.
  struct {
    int nr;
    unsigned int max_vecs;
    const char *cache;
  } cases[] = {{0, 0, "bio-1"}, {1, 1, "bio-1"}, {3, 4, "bio-4"}, {16, 16, "bio-16"}, {17, 64, "bio-64"}, {256, 256, "bio-256"}};
  for (auto &c : cases) {
    SCOPED_TRACE(c.nr);
    struct bio *bio = bio_alloc(GFP_KERNEL, c.nr);
    ASSERT_NE(bio, nullptr);
    EXPECT_EQ(bio->bi_max_vecs, c.max_vecs);
    EXPECT_EQ(bio->bi_io_vec == nullptr, c.nr == 0);
    EXPECT_TRUE(bio_flagged(bio, BIO_UPTODATE));
    EXPECT_EQ(bio->bi_size, 0u);
    EXPECT_EQ(bio->bi_vcnt, 0);
    EXPECT_EQ(bio->bi_idx, 0);
    EXPECT_EQ(bio->bi_next, nullptr);
    EXPECT_EQ(atomic_read(&bio->bi_cnt), 1);
    EXPECT_EQ(mem_live_in_cache(c.cache), 1);
    // The count goes to 2, so the first put must leave the object in its cache and only the second
    // may free it. The live counts are exact, so a bio leaked by one case would break a later one
    // using the same cache.
    bio_get(bio);
    bio_put(bio);
    EXPECT_EQ(mem_live_in_cache(c.cache), 1);
    bio_put(bio);
    EXPECT_EQ(mem_live_in_cache(c.cache), 0);
  }
  EXPECT_EQ(bio_alloc(GFP_KERNEL, BIO_MAX_PAGES + 1), nullptr);
}

TEST_F(bio_test, alloc_fails_when_its_cache_is_made_to_fail) {
  struct mem_fault f = {};
  // Naming the cache confines the fault to it: the one-vector bio comes from bio-1 and must still
  // be allocated while the fault is armed.
  f.cache = "bio-16";
  mem_fault_set(&f);
  EXPECT_EQ(bio_alloc(GFP_NOIO, 16), nullptr);
  struct bio *small = bio_alloc(GFP_NOIO, 1);
  EXPECT_NE(small, nullptr);
  mem_fault_clear();
  bio_put(small);
}

TEST_F(bio_test, add_page_stops_at_the_queue_limits) {
  // A 4096-byte page is 8 sectors, so 128 sectors hold 16 pages and 64 hold 8. With 255 sectors,
  // 31 pages make 248 and a 32nd would make 256, so it is refused. Asking for 3 vectors yields a
  // bio with 4, and all 4 can be filled.
  struct {
    const char *what;
    void (*limit)(request_queue_t *);
    int nr_vecs;
    int pages;
  } cases[] = {
      {"128-sector limit", [](request_queue_t *q) { blk_queue_max_sectors(q, 128); }, 256, 16},
      {"64-sector limit", [](request_queue_t *q) { blk_queue_max_sectors(q, 64); }, 256, 8},
      {"one-page limits",
       [](request_queue_t *q) {
         blk_queue_max_sectors(q, 8);
         blk_queue_max_phys_segments(q, 1);
         blk_queue_max_hw_segments(q, 1);
         blk_queue_max_segment_size(q, 4096);
         blk_queue_segment_boundary(q, 0xfff);
       },
       256, 1},
      {"default 255 sectors", nullptr, 256, 31},
      {"4 segments", [](request_queue_t *q) { blk_queue_max_phys_segments(q, 4); }, 256, 4},
      {"room for 4 vectors", nullptr, 3, 4},
  };
  std::vector<struct page *> pages;
  // 40 pages exceed the largest expected count, 31, so the loop below ends on a refusal and not
  // for want of pages.
  for (int i = 0; i < 40; i++) pages.push_back(alloc_page(GFP_KERNEL));
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    limits_disk od(c.limit);
    struct bio *bio = bio_alloc(GFP_KERNEL, c.nr_vecs);
    bio->bi_bdev = od.bdev;
    int added = 0;
    while (added < 40 && bio_add_page(bio, pages[added], PAGE_SIZE, 0) == (int)PAGE_SIZE) added++;
    EXPECT_EQ(added, c.pages);
    EXPECT_EQ(bio->bi_vcnt, c.pages);
    EXPECT_EQ(bio->bi_size, (unsigned)c.pages * PAGE_SIZE);
    EXPECT_EQ(bio->bi_phys_segments, c.pages);
    // The disk takes what bio_add_page let through.
    endio_log log;
    bio->bi_private = &log;
    bio->bi_end_io = log_endio;
    submit_bio(READ, bio);
    ASSERT_EQ(log.calls.size(), 1u);
    EXPECT_EQ(log.calls[0].err, 0);
    // Put before od leaves scope, since the bio still points at its block device.
    bio_put(bio);
  }
  for (struct page *p : pages) __free_page(p);
}

TEST_F(bio_test, add_page_refuses_segments_over_the_size_or_across_a_boundary) {
  limits_disk od;
  request_queue_t *q = od.q;
  struct page *page = alloc_page(GFP_KERNEL);
  // The boundary is a mask: with 0x7ff, 1024 bytes at 1536 would end at 2560 and cross 2048, while
  // 512 bytes end exactly there and fit. A refused page adds 0 bytes, never a shortened piece.
  struct {
    const char *what;
    unsigned int max_segment_size;
    unsigned long boundary;
    unsigned short max_segments;
    unsigned int len, offset;
    int added;
  } cases[] = {
      {"fits", 4096, 0xfff, 8, 4096, 0, 4096},
      {"over the segment size", 2048, 0xfff, 8, 4096, 0, 0},
      {"at the segment size", 2048, 0xfff, 8, 2048, 2048, 2048},
      {"across a 2 KiB boundary", 4096, 0x7ff, 8, 1024, 1536, 0},
      {"up to a 2 KiB boundary", 4096, 0x7ff, 8, 512, 1536, 512},
      {"no segment left", 4096, 0xfff, 0, 512, 0, 0},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Written straight into the queue because in Linux the blk_queue_* setters raise segment sizes
    // and boundaries below a page, and a segment count of 0, to their minimum.
    q->max_segment_size = c.max_segment_size;
    q->seg_boundary_mask = c.boundary;
    q->max_phys_segments = c.max_segments;
    struct bio *bio = bio_alloc(GFP_KERNEL, 4);
    bio->bi_bdev = od.bdev;
    EXPECT_EQ(bio_add_page(bio, page, c.len, c.offset), c.added);
    bio_put(bio);
  }
  __free_page(page);
}

TEST_F(bio_test, endio_completes_in_parts_and_an_error_clears_uptodate) {
  struct bio *bio = bio_alloc(GFP_KERNEL, 0);
  endio_log log;
  bio->bi_private = &log;
  bio->bi_end_io = log_endio;
  bio->bi_sector = 100;
  bio->bi_size = 8192;
  // 4096 bytes are 8 sectors, so bi_sector goes from 100 to 108, then to 116. The failed part
  // advances it just the same.
  bio_endio(bio, 4096, 0);
  EXPECT_EQ(bio->bi_sector, 108u);
  bio_endio(bio, 4096, -EIO);
  EXPECT_EQ(bio->bi_sector, 116u);
  ASSERT_EQ(log.calls.size(), 2u);
  EXPECT_EQ(log.calls[0].bytes, 4096u);
  EXPECT_EQ(log.calls[0].left, 4096u);  // a partial call: more to come
  EXPECT_TRUE(log.calls[0].uptodate);
  EXPECT_EQ(log.calls[1].err, -EIO);
  EXPECT_EQ(log.calls[1].left, 0u);
  EXPECT_FALSE(log.calls[1].uptodate);
  bio_put(bio);
}

TEST_F(bio_death, endio_of_more_than_is_left_is_a_bug) {
  // The check has to come before the subtraction: bi_size is unsigned, and 512 - 1024 would wrap
  // to a huge remainder.
  EXPECT_DEATH(
      {
        struct bio *bio = bio_alloc(GFP_KERNEL, 0);
        bio->bi_size = 512;
        bio_endio(bio, 1024, 0);
      },
      "bio_endio: 1024 bytes done, only 512 left");
}

// ---- split ----

void *pair_alloc(int gfp, void *data) { return kmalloc(sizeof(struct bio_pair), (gfp_t)gfp); }
void pair_free(void *bp, void *data) { kfree(bp); }

// A write of one full page at sectors 124 to 131, the single-segment shape that bio_split demands.
// It owns the parent bio and its page, so it must outlive both halves.
struct one_page_bio {
  struct page *page = alloc_page(GFP_KERNEL);
  struct bio *bio = bio_alloc(GFP_KERNEL, 1);
  endio_log log;
  one_page_bio() {
    bio->bi_io_vec[0] = {page, PAGE_SIZE, 0};
    bio->bi_vcnt = 1;
    bio->bi_size = PAGE_SIZE;
    bio->bi_sector = 124;
    bio->bi_rw = WRITE;
    bio->bi_private = &log;
    bio->bi_end_io = log_endio;
  }
  ~one_page_bio() {
    bio_put(bio);
    __free_page(page);
  }
};

TEST_F(bio_test, split_cuts_one_segment_in_two) {
  mempool_t *pool = mempool_create(2, pair_alloc, pair_free, nullptr);
  one_page_bio m;
  // The cut is given in sectors: 4 * 512 = 2048 bytes go to bio1, and bio2 starts at sector 124 +
  // 4 = 128, at offset 2048 of the same page.
  struct bio_pair *bp = bio_split(m.bio, pool, 4);
  ASSERT_NE(bp, nullptr);
  EXPECT_EQ(bp->bio1.bi_sector, 124u);
  EXPECT_EQ(bp->bio1.bi_size, 2048u);
  EXPECT_EQ(bp->bio1.bi_io_vec->bv_offset, 0u);
  EXPECT_EQ(bp->bio1.bi_io_vec->bv_len, 2048u);
  EXPECT_EQ(bp->bio2.bi_sector, 128u);
  EXPECT_EQ(bp->bio2.bi_size, 2048u);
  EXPECT_EQ(bp->bio2.bi_io_vec->bv_offset, 2048u);
  EXPECT_EQ(bp->bio2.bi_io_vec->bv_page, m.page);
  EXPECT_EQ(bio_data_dir(&bp->bio2), (unsigned long)WRITE);
  // The pair is held by the caller and by each half. Giving up the caller's hold first leaves the
  // parent waiting for both halves; bp must not be touched after the last one completes.
  bio_pair_release(bp);
  bio_endio(&bp->bio1, 2048, 0);
  EXPECT_TRUE(m.log.calls.empty());
  bio_endio(&bp->bio2, 2048, 0);
  ASSERT_EQ(m.log.calls.size(), 1u);
  EXPECT_EQ(m.log.calls[0].err, 0);
  mempool_destroy(pool);
}

TEST_F(bio_test, split_parent_completes_once_with_the_first_error_whatever_the_order) {
  mempool_t *pool = mempool_create(2, pair_alloc, pair_free, nullptr);
  // Steps: 1 and 2 complete a half with the given error, R releases the caller's reference,
  // p1 completes the first 512 bytes of bio1 only.
  struct {
    const char *steps;
    int err1, err2;
    int expect;
  } cases[] = {
      {"R12", 0, -EIO, -EIO}, {"12R", 0, -EIO, -EIO}, {"21R", -EIO, -EINVAL, -EINVAL},
      {"1R2", -EIO, -EINVAL, -EIO}, {"p1R21", 0, 0, 0},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.steps);
    one_page_bio m;
    struct bio_pair *bp = bio_split(m.bio, pool, 4);
    for (const char *s = c.steps; *s; s++) {
      // Checked before every step, the last included, so the parent can complete only on the final
      // one, be it a half or the caller's release.
      EXPECT_TRUE(m.log.calls.empty());
      if (*s == 'R') bio_pair_release(bp);
      if (*s == '1') bio_endio(&bp->bio1, bp->bio1.bi_size, c.err1);
      if (*s == '2') bio_endio(&bp->bio2, bp->bio2.bi_size, c.err2);
      // The extra s++ skips the digit after p. In p1R21 bio1 is left with 1536 bytes, which the
      // closing 1 completes; the partial call must not count as that half's end.
      if (*s == 'p') bio_endio(&bp->bio1, 512, 0), s++;
    }
    ASSERT_EQ(m.log.calls.size(), 1u);
    EXPECT_EQ(m.log.calls[0].err, c.expect);
    // The parent sees one call for the full page, not one for each half.
    EXPECT_EQ(m.log.calls[0].bytes, PAGE_SIZE);
    EXPECT_EQ(m.log.calls[0].left, 0u);
    EXPECT_EQ(m.log.calls[0].uptodate, c.expect == 0);
  }
  mempool_destroy(pool);
}

TEST_F(bio_test, split_halves_completing_on_two_threads_complete_the_parent_once) {
  mempool_t *pool = mempool_create(2, pair_alloc, pair_free, nullptr);
  struct process *p = process_create("halves");
  for (int round = 0; round < 200; round++) {
    one_page_bio m;
    std::atomic<int> parent_calls{0};
    m.bio->bi_private = &parent_calls;
    // Adds 1 for a completion with -EIO and 100 for any other result, so a total of exactly 1
    // proves both a single call and the right error.
    m.bio->bi_end_io = [](struct bio *bio, unsigned int, int err) {
      ((std::atomic<int> *)bio->bi_private)->fetch_add(err == -EIO ? 1 : 100);
      return 0;
    };
    struct bio_pair *bp = bio_split(m.bio, pool, 3);
    std::atomic<int> go{0};
    auto half = [&](struct bio *b, int err) {
      // Each half waits until the other has arrived, so that the two bio_endio calls overlap as
      // closely as possible.
      go.fetch_add(1);
      while (go.load() < 2) yield();  // a spin without a yield starves the other half on a busy machine
      bio_endio(b, b->bi_size, err);
      return 0;
    };
    struct task_struct *a = process_thread(p, [&] { return half(&bp->bio1, 0); });
    struct task_struct *b = process_thread(p, [&] { return half(&bp->bio2, -EIO); });
    // Races with both halves on purpose: any of the three threads may drop the last reference and
    // complete the parent. The joins must come before the check and before the locals the threads
    // use go away.
    bio_pair_release(bp);
    task_join(a);
    task_join(b);
    ASSERT_EQ(parent_calls.load(), 1) << "round " << round;
  }
  process_put(p);
  mempool_destroy(pool);
}

// Raising bi_vcnt is enough to trip the check, though only one vector is filled in. EXPECT_DEATH
// runs the block in a child process, so the pool left behind there does not affect this one.
TEST_F(bio_death, split_of_a_bio_with_two_segments_is_a_bug) {
  EXPECT_DEATH(
      {
        mempool_t *pool = mempool_create(2, pair_alloc, pair_free, nullptr);
        one_page_bio m;
        m.bio->bi_vcnt = 2;
        bio_split(m.bio, pool, 4);
      },
      "bio_split of a bio that is not one whole segment");
}

}  // namespace
