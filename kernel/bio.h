// Block I/O units: a bio is one transfer between a run of sectors of a block device and a list
// of page segments (bio_vec). The 2.6 contract, exactly:
//  - bio_alloc gives a bio with one reference, BIO_UPTODATE set and room for at least
//    nr_iovecs segments; bio_put drops a reference and frees the bio at the last one.
//  - bio_add_page adds a segment only if the target queue's limits still allow the bio
//    (sectors, physical and hardware segments, segment size and boundary); it returns the bytes
//    added, or 0 when the page is refused. bi_bdev must be set (and open) first.
//  - bio_endio(bio, bytes_done, err) may complete part of a bio: bi_size drops by bytes_done
//    and bi_sector advances, then bi_end_io(bio, bytes_done, err) runs, so an end-io function
//    sees bi_size > 0 on a partial call and 0 on the final one. An error clears BIO_UPTODATE.
//  - bio_split cuts a one-segment bio in two; the halves complete their parent once, when both
//    are done and the caller has released the pair, with the first error either half reported.
// bio_alloc takes one object from the cache "bio-N" (N = 1, 4, 16, 64, 128, 256: the smallest
// that holds nr_iovecs), so fault injection can aim at bios by cache name.
#pragma once

#include "kernel/atomic.h"
#include "kernel/mempool.h"
#include "kernel/mm.h"
#include "kernel/slab.h"
#include "kernel/types.h"

struct block_device;
struct bio;

struct bio_vec {
  struct page *bv_page;
  unsigned int bv_len;
  unsigned int bv_offset;
};

typedef int(bio_end_io_t)(struct bio *, unsigned int, int);
typedef void(bio_destructor_t)(struct bio *);

#define BIO_MAX_PAGES 256
#define BIO_MAX_SIZE (BIO_MAX_PAGES << PAGE_SHIFT)
#define BIO_MAX_SECTORS (BIO_MAX_SIZE >> 9)

struct bio {
  sector_t bi_sector;
  struct bio *bi_next;  // request queue link, for whoever owns the bio in flight
  struct block_device *bi_bdev;
  unsigned long bi_flags;  // BIO_* bits below; the top BIO_POOL_BITS name the allocation pool
  unsigned long bi_rw;     // bit 0: write; the other BIO_RW_* bits are hints
  unsigned short bi_vcnt;  // segments in bi_io_vec
  unsigned short bi_idx;   // first segment not yet done
  unsigned short bi_phys_segments;
  unsigned short bi_hw_segments;
  unsigned int bi_size;  // bytes not yet completed
  unsigned int bi_max_vecs;
  struct bio_vec *bi_io_vec;
  bio_end_io_t *bi_end_io;
  atomic_t bi_cnt;
  void *bi_private;
  bio_destructor_t *bi_destructor;  // frees the bio at its last bio_put
};

// bi_flags bits
#define BIO_UPTODATE 0
#define BIO_RW_BLOCK 1
#define BIO_EOF 2
#define BIO_SEG_VALID 3  // bi_phys_segments and bi_hw_segments are counted
#define BIO_CLONED 4     // shares its segments: no page may be added
#define BIO_BOUNCED 5
#define BIO_USER_MAPPED 6
#define bio_flagged(bio, flag) ((bio)->bi_flags & (1UL << (flag)))
#define BIO_POOL_BITS 4
#define BIO_POOL_OFFSET (BITS_PER_LONG - BIO_POOL_BITS)
#define BIO_POOL_MASK (1UL << BIO_POOL_OFFSET)
#define BIO_POOL_IDX(bio) ((bio)->bi_flags >> BIO_POOL_OFFSET)

// bi_rw bits
#define BIO_RW 0
#define BIO_RW_AHEAD 1
#define BIO_RW_BARRIER 2
#define BIO_RW_FAILFAST 3
#define BIO_RW_SYNC 4

#ifndef READ
#define READ 0
#define WRITE 1
#define READA 2
#endif
#define RW_MASK 1
#define RWA_MASK 2

#define bio_rw(bio) ((bio)->bi_rw & (RW_MASK | RWA_MASK))
#define bio_data_dir(bio) ((bio)->bi_rw & 1)
#define bio_barrier(bio) ((bio)->bi_rw & (1 << BIO_RW_BARRIER))
#define bio_sync(bio) ((bio)->bi_rw & (1 << BIO_RW_SYNC))
#define bio_failfast(bio) ((bio)->bi_rw & (1 << BIO_RW_FAILFAST))

#define bio_iovec_idx(bio, idx) (&((bio)->bi_io_vec[(idx)]))
#define bio_iovec(bio) bio_iovec_idx((bio), (bio)->bi_idx)
#define bio_page(bio) bio_iovec((bio))->bv_page
#define bio_offset(bio) bio_iovec((bio))->bv_offset
#define bio_segments(bio) ((bio)->bi_vcnt - (bio)->bi_idx)
#define bio_sectors(bio) ((bio)->bi_size >> 9)
#define bio_cur_sectors(bio) (bio_iovec(bio)->bv_len >> 9)
#define bio_data(bio) ((char *)page_address(bio_page((bio))) + bio_offset((bio)))
#define bio_get(bio) atomic_inc(&(bio)->bi_cnt)

#define __bio_for_each_segment(bvl, bio, i, start_idx) \
  for (bvl = bio_iovec_idx((bio), (start_idx)), i = (start_idx); i < (bio)->bi_vcnt; bvl++, i++)
#define bio_for_each_segment(bvl, bio, i) __bio_for_each_segment(bvl, bio, i, (bio)->bi_idx)

static inline char *__bio_kmap_atomic(struct bio *bio, int idx, enum km_type kmtype) {
  return (char *)kmap_atomic(bio_iovec_idx(bio, idx)->bv_page, kmtype) + bio_iovec_idx(bio, idx)->bv_offset;
}
static inline void __bio_kunmap_atomic(char *buffer, enum km_type kmtype) { kunmap_atomic(buffer, kmtype); }

// ---- allocation and references ----
// Null when nr_iovecs exceeds BIO_MAX_PAGES or the allocation fails (a mask with __GFP_WAIT
// may sleep). Leaks are counted at the caller's site.
struct bio *bio_alloc(gfp_t gfp_mask, int nr_iovecs, ALLOC_SITE);
void bio_put(struct bio *bio);
// Resets a bio's fields (no segments, one reference, BIO_UPTODATE) for embedded bios.
void bio_init(struct bio *bio);

// ---- building ----
struct request_queue;
int bio_add_page(struct bio *bio, struct page *page, unsigned int len, unsigned int offset);
// Counts the bio's physical and hardware segments against q's segment rules.
void blk_recount_segments(struct request_queue *q, struct bio *bio);
int bio_phys_segments(struct request_queue *q, struct bio *bio);
int bio_hw_segments(struct request_queue *q, struct bio *bio);

// ---- completion ----
// Safe in any context; bi_end_io runs in the caller's context. Completing more than bi_size
// bytes is a reported bug.
void bio_endio(struct bio *bio, unsigned int bytes_done, int error);

// ---- splitting ----
struct bio_pair {
  struct bio bio1, bio2;
  struct bio_vec bv1, bv2;
  atomic_t cnt;  // halves not yet done, plus the caller's reference
  int error;     // the first error a half reported
  struct bio *master;
  mempool_t *pool;
};
// Cuts bi (one segment, none done yet) after first_sectors: bio1 covers the first part, bio2
// the rest. The pair comes from pool (the pool's elements are struct bio_pair); null when the
// pool has none. The parent completes once both halves have completed and the caller has
// called bio_pair_release. May sleep.
struct bio_pair *bio_split(struct bio *bi, mempool_t *pool, int first_sectors);
void bio_pair_release(struct bio_pair *bp);

// Between the block layer's own files: the bio caches, made and destroyed by blk_dev_init and
// blk_dev_exit.
void bio_caches_create();
void bio_caches_destroy();
