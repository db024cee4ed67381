// Bios: one allocation per bio (the bio and its segment vector) from per-size caches, segment
// accounting against the target queue's limits, the 2.6 completion contract and the split of
// one-segment bios.
//
// Pages here are separate allocations, never physically contiguous, so every segment of a bio
// is a physical and a hardware segment of its own; a segment never spans two pages, so it
// crosses a segment boundary only when the boundary mask is smaller than a page.
#include "kernel/bio.h"

#include <atomic>

#include "kernel/genhd.h"
#include "kernel/sched.h"

namespace {

// Allocates bios from a table of per-size caches, fills them with page segments within the queue's
// limits, completes them in one or more steps and splits a one-segment bio into two halves. The
// index of the cache a bio came from travels in the top bits of bi_flags, from bio_alloc to the
// destructor that bio_put runs at the last reference. A split pair shares one counter: each half's
// final completion and the caller's release drop it, and the last drop completes the parent and
// returns the pair to its mempool. The table of caches is the shared state, so bio_caches_create
// must run before the first bio_alloc.
struct bio_pool {
  int nr_vecs;
  const char *name;
  kmem_cache_t *cache;
};

bio_pool pools[] = {{1, "bio-1", nullptr},     {4, "bio-4", nullptr},     {16, "bio-16", nullptr},
                    {64, "bio-64", nullptr},   {128, "bio-128", nullptr}, {256, "bio-256", nullptr}};

// The cache is found from bi_flags alone, so code that writes the flags must keep their top bits
// intact until the last bio_put.
void bio_free(struct bio *bio) {
  unsigned long idx = BIO_POOL_IDX(bio);
  BUG_ON(idx >= ARRAY_SIZE(pools));
  kmem_cache_free(pools[idx].cache, bio);
}

// Filling in the mask bits gives the last address of the window an address falls in, so the two
// sides differ when the first and last byte lie in different windows. With mask 0x1ff, start 0x100
// and len 0x200, the last byte is 0x2ff: 0x1ff against 0x3ff, so it crosses. len must not be 0.
bool crosses_boundary(unsigned long start, unsigned int len, unsigned long mask) {
  return (start | mask) != ((start + len - 1) | mask);
}

}  // namespace

void bio_caches_create() {
  for (auto &p : pools) {
    BUG_ON(p.cache);
    p.cache = kmem_cache_create(p.name, sizeof(struct bio) + p.nr_vecs * sizeof(struct bio_vec), 0,
                                SLAB_HWCACHE_ALIGN, nullptr, nullptr);
    if (!p.cache) kernel_bug(__FILE__, __LINE__, "cannot create the bio cache %s", p.name);
  }
}

// Clearing the pointers lets bio_caches_create run again, as it insists on empty slots.
void bio_caches_destroy() {
  for (auto &p : pools) {
    if (p.cache) kmem_cache_destroy(p.cache);
    p.cache = nullptr;
  }
}

// Overwrites all of bi_flags, the pool index included, and clears the destructor. bio_alloc
// therefore sets both only after this call.
void bio_init(struct bio *bio) {
  bio->bi_sector = 0;
  bio->bi_next = nullptr;
  bio->bi_bdev = nullptr;
  bio->bi_flags = 1UL << BIO_UPTODATE;
  bio->bi_rw = 0;
  bio->bi_vcnt = 0;
  bio->bi_idx = 0;
  bio->bi_phys_segments = 0;
  bio->bi_hw_segments = 0;
  bio->bi_size = 0;
  bio->bi_max_vecs = 0;
  bio->bi_io_vec = nullptr;
  bio->bi_end_io = nullptr;
  atomic_set(&bio->bi_cnt, 1);
  bio->bi_private = nullptr;
  bio->bi_destructor = nullptr;
}

struct bio *bio_alloc(gfp_t gfp_mask, int nr_iovecs, alloc_site site) {
  if (nr_iovecs < 0 || nr_iovecs > BIO_MAX_PAGES) return nullptr;
  // The first cache that is large enough wins: 17 segments skip 1, 4 and 16 and take "bio-64". The
  // check against BIO_MAX_PAGES above guarantees that the search ends inside the table.
  unsigned long idx = 0;
  while (pools[idx].nr_vecs < nr_iovecs) idx++;
  if (unlikely(!pools[idx].cache)) kernel_bug(__FILE__, __LINE__, "bio_alloc before blk_dev_init");
  auto *bio = (struct bio *)kmem_cache_alloc(pools[idx].cache, gfp_mask, site);
  if (!bio) return nullptr;
  bio_init(bio);
  bio->bi_flags |= idx << BIO_POOL_OFFSET;
  // A bio for 0 segments still comes from "bio-1", but with bi_max_vecs 0 and no vector, so
  // bio_add_page refuses every page.
  if (nr_iovecs) {
    bio->bi_max_vecs = pools[idx].nr_vecs;
    bio->bi_io_vec = (struct bio_vec *)(bio + 1);
  }
  bio->bi_destructor = bio_free;
  return bio;
}

// The count is judged by the value its own decrement returned, so when two threads drop the last
// two references only one of them frees the bio.
void bio_put(struct bio *bio) {
  int left = atomic_dec_return(&bio->bi_cnt);
  if (likely(left > 0)) return;
  if (unlikely(left < 0)) kernel_bug(__FILE__, __LINE__, "bio_put of a bio that has no reference left");
  if (unlikely(!bio->bi_destructor))
    kernel_bug(__FILE__, __LINE__, "bio_put: last reference of a bio nobody can free (a split half?)");
  bio->bi_next = nullptr;
  bio->bi_destructor(bio);
}

void blk_recount_segments(struct request_queue *q, struct bio *bio) {
  // Segments before bi_idx are already done and don't count. An index at or past the end gives 0
  // rather than a wrapped unsigned value.
  unsigned short segs = bio->bi_vcnt > bio->bi_idx ? bio->bi_vcnt - bio->bi_idx : 0;
  bio->bi_phys_segments = segs;
  bio->bi_hw_segments = segs;
  bio->bi_flags |= 1UL << BIO_SEG_VALID;
}

int bio_phys_segments(struct request_queue *q, struct bio *bio) {
  if (!bio_flagged(bio, BIO_SEG_VALID)) blk_recount_segments(q, bio);
  return bio->bi_phys_segments;
}

int bio_hw_segments(struct request_queue *q, struct bio *bio) {
  if (!bio_flagged(bio, BIO_SEG_VALID)) blk_recount_segments(q, bio);
  return bio->bi_hw_segments;
}

int bio_add_page(struct bio *bio, struct page *page, unsigned int len, unsigned int offset) {
  struct block_device *bdev = bio->bi_bdev;
  if (unlikely(!bdev)) kernel_bug(__FILE__, __LINE__, "bio_add_page: bio has no device (set bi_bdev first)");
  if (unlikely(!bdev->bd_disk))
    kernel_bug(__FILE__, __LINE__, "bio_add_page: device (%u,%u) is not open", MAJOR(bdev->bd_dev), MINOR(bdev->bd_dev));
  request_queue_t *q = bdev_get_queue(bdev);
  if (unlikely(!q)) kernel_bug(__FILE__, __LINE__, "bio_add_page: disk %s has no queue", bdev->bd_disk->disk_name);
  if (unlikely(!page || !len || offset + len > PAGE_SIZE))
    kernel_bug(__FILE__, __LINE__, "bio_add_page: a segment of %u bytes at offset %u does not fit in a page", len, offset);

  if (bio_flagged(bio, BIO_CLONED) || bio->bi_vcnt >= bio->bi_max_vecs) return 0;
  unsigned int max_sectors = min_t(unsigned int, q->max_sectors, q->max_hw_sectors);
  // The limit applies to the bio as it would be with the new segment: at a limit of 8 sectors, a
  // bio of 4096 bytes refuses another 512, since 4608 >> 9 is 9.
  if (((bio->bi_size + len) >> 9) > max_sectors) return 0;
  if (len > q->max_segment_size || crosses_boundary(offset, len, q->seg_boundary_mask)) return 0;
  // The counts must be valid before they are compared, and also because a successful add only
  // increments them instead of counting again.
  if (!bio_flagged(bio, BIO_SEG_VALID)) blk_recount_segments(q, bio);
  if (bio->bi_phys_segments >= q->max_phys_segments || bio->bi_hw_segments >= q->max_hw_segments) return 0;

  struct bio_vec *bv = &bio->bi_io_vec[bio->bi_vcnt++];
  bv->bv_page = page;
  bv->bv_len = len;
  bv->bv_offset = offset;
  bio->bi_phys_segments++;
  bio->bi_hw_segments++;
  bio->bi_size += len;
  return (int)len;
}

// The size and sector move on before the callback, which tells a partial call from the final one
// by bi_size. Completing 1024 of 4096 bytes at sector 8 leaves 3072 bytes at sector 10. The
// callback may free the bio, so nothing may touch it afterwards.
void bio_endio(struct bio *bio, unsigned int bytes_done, int error) {
  if (error) clear_bit(BIO_UPTODATE, &bio->bi_flags);
  if (unlikely(bytes_done > bio->bi_size))
    kernel_bug(__FILE__, __LINE__, "bio_endio: %u bytes done, only %u left", bytes_done, bio->bi_size);
  bio->bi_size -= bytes_done;
  bio->bi_sector += bytes_done >> 9;
  stress_point();
  if (bio->bi_end_io) bio->bi_end_io(bio, bytes_done, error);
}

// ---- splitting ----

// Both halves may complete at once on different threads; the first error stays.
static int pair_half_done(struct bio_pair *bp, struct bio *half, int err) {
  if (err) {
    int none = 0;
    // The exchange succeeds only while error is still 0, so a later error from the other half
    // can't replace the first.
    std::atomic_ref<int>(bp->error).compare_exchange_strong(none, err);
  }
  // Bytes are left, so this was a partial completion: the half keeps its reference on the pair
  // until its final call.
  if (half->bi_size) return 1;
  bio_pair_release(bp);
  return 0;
}

static int bio_pair_end_1(struct bio *bi, unsigned int done, int err) {
  return pair_half_done(container_of(bi, struct bio_pair, bio1), bi, err);
}

static int bio_pair_end_2(struct bio *bi, unsigned int done, int err) {
  return pair_half_done(container_of(bi, struct bio_pair, bio2), bi, err);
}

void bio_pair_release(struct bio_pair *bp) {
  stress_point();
  int left = atomic_dec_return(&bp->cnt);
  if (left > 0) return;
  if (unlikely(left < 0)) kernel_bug(__FILE__, __LINE__, "bio_pair_release of a pair already released");
  // The halves count down their own bi_size, so the parent's is still whole here and one bio_endio
  // finishes it in full. The error is read only after the last drop, when both halves have
  // reported.
  struct bio *master = bp->master;
  mempool_t *pool = bp->pool;
  int err = std::atomic_ref<int>(bp->error).load();
  bio_endio(master, master->bi_size, err);
  mempool_free(bp, pool);
}

// A half is an embedded bio of the pair: no destructor, one segment cut out of the parent's.
static void split_half(struct bio *half, struct bio_vec *bv, struct bio *parent, unsigned int skip,
                       unsigned int bytes, bio_end_io_t *end) {
  bio_init(half);
  half->bi_sector = parent->bi_sector + (skip >> 9);
  half->bi_bdev = parent->bi_bdev;
  // The parent's pool index is masked off because a half belongs to no cache. The segment counts
  // are set by hand below, so they are marked valid.
  half->bi_flags = (parent->bi_flags & ((1UL << BIO_POOL_OFFSET) - 1)) | (1UL << BIO_SEG_VALID);
  half->bi_rw = parent->bi_rw;
  *bv = parent->bi_io_vec[0];
  // Only this copy of the segment is trimmed. Splitting a 4096-byte bio at offset 0 after 3
  // sectors gives halves of 1536 bytes at offset 0 and 2560 bytes at offset 1536, the second
  // starting 3 sectors later.
  bv->bv_offset += skip;
  bv->bv_len = bytes;
  half->bi_io_vec = bv;
  half->bi_vcnt = 1;
  half->bi_max_vecs = 1;
  half->bi_phys_segments = 1;
  half->bi_hw_segments = 1;
  half->bi_size = bytes;
  half->bi_end_io = end;
}

struct bio_pair *bio_split(struct bio *bi, mempool_t *pool, int first_sectors) {
  if (unlikely(bi->bi_vcnt != 1 || bi->bi_idx != 0 || bi->bi_io_vec[0].bv_len != bi->bi_size))
    kernel_bug(__FILE__, __LINE__, "bio_split of a bio that is not one whole segment (%u segments from %u, %u bytes)",
               bi->bi_vcnt, bi->bi_idx, bi->bi_size);
  unsigned int first = (unsigned int)first_sectors << 9;
  if (unlikely(first_sectors <= 0 || first >= bi->bi_size))
    kernel_bug(__FILE__, __LINE__, "bio_split after %d sectors of a %u-byte bio", first_sectors, bi->bi_size);
  auto *bp = (struct bio_pair *)mempool_alloc(pool, GFP_NOIO);
  if (!bp) return nullptr;
  split_half(&bp->bio1, &bp->bv1, bi, 0, first, bio_pair_end_1);
  split_half(&bp->bio2, &bp->bv2, bi, first, bi->bi_size - first, bio_pair_end_2);
  bp->bio1.bi_private = bi;  // where the kernel keeps them; the pair's own fields are used
  bp->bio2.bi_private = pool;
  // One reference for each half and one for the caller. Even if both halves complete at once, the
  // pair stays valid until the caller has called bio_pair_release.
  atomic_set(&bp->cnt, 3);
  bp->error = 0;
  bp->master = bi;
  bp->pool = pool;
  return bp;
}
