// Chunk copy, copy pages and bios, the per-request page cache and the in-flight merges.
#include "backupdriver/cow_copy.h"

#include <cstring>

#include "backupdriver/chunk.h"
#include "backupdriver/cow.h"
#include "backupdriver/cow_iothread.h"
#include "backupdriver/fc.h"
#include "backupdriver/mrf.h"
#include "backupdriver/session.h"
#include "kernel/genhd.h"
#include "kernel/mm.h"
#include "kernel/printk.h"
#include "kernel/sched.h"
#include "kernel/slab.h"
#include "kernel/wait.h"

// Attempts at a copy page, with a sleep of PAGE_RETRY_TICKS after each failed one but the last.
#define PAGE_TRIES 1001
#define PAGE_RETRY_TICKS 100
#define SECTORS_PER_PAGE (PAGE_SIZE >> 9)

// ---- copy pages and bios ----

struct bio *alloc_bio(int max_pages) {
  struct bio *bio = bio_alloc(GFP_NOIO, max_pages);

  if (!bio) bio = bio_alloc(GFP_NOIO, max_pages);
  return bio;
}

struct page *alloc_one_page(void) {
  struct page *page = __alloc_pages(GFP_NOFS | __GFP_REPEAT | __GFP_NOWARN, 0);

  if (!page) page = __alloc_pages(GFP_NOFS | __GFP_REPEAT | __GFP_NOWARN | __GFP_HIGH, 0);
  return page;
}

// The kernel's dirty-page accounting weighs a copy page as three dirty pages.
static void mod_copy_page_dirty(int sign) {
  for (int i = 0; i < 3; i++) {
    if (sign > 0)
      inc_page_state(nr_dirty);
    else
      dec_page_state(nr_dirty);
  }
}

// Process context. A counted and marked copy page, or null after PAGE_TRIES failed attempts.
static struct page *get_copy_page(void) {
  struct page *page;

  for (int tries = 1;; tries++) {
    page = alloc_one_page();
    if (page || tries == PAGE_TRIES) break;
    set_current_state(TASK_INTERRUPTIBLE);
    schedule_timeout(PAGE_RETRY_TICKS);
  }
  if (!page) return nullptr;
  atomic_inc(&total_cow_pages);
  xsn_set_page_private(page, (unsigned long)page);
  mod_copy_page_dirty(1);
  return page;
}

static void free_copy_page(struct page *page) {
  if (xsn_page_private(page) == (unsigned long)page) {
    mod_copy_page_dirty(-1);
    xsn_set_page_private(page, 0);
  }
  __free_pages(page, 0);
  atomic_dec(&total_cow_pages);
}

void init_copy_bio(struct bio *bio, struct block_device *bdev, struct file_copy *fc, sector_t chunk,
                   sector_t chunk_size, sector_t chunk_offset, sector_t sector_offset, sector_t sector_shift) {
  bio->bi_private = fc;
  bio->bi_bdev = bdev;
  bio->bi_rw = 1 << BIO_RW_SYNC;  // a read that a writer waits on: the disk lets it pass other reads
  bio->bi_end_io = cow_bio_endIO;
  bio->bi_sector = ((chunk * chunk_size + chunk_offset) >> sector_shift) + sector_offset;
}

int cow_bio_endIO(struct bio *bio, unsigned int size, int err) {
  if (bio->bi_size) return 1;  // more of the bio to come
  complete(&((struct file_copy *)bio->bi_private)->event);
  return 0;
}

void fc_copy_end_io(struct file_copy *fc, int err) {
  struct bio *bio = fc->bio;

  fc->bio = nullptr;
  for (int i = 0; i < bio->bi_vcnt; i++) free_copy_page(bio->bi_io_vec[i].bv_page);
  bio_put(bio);
}

// A completed bio has moved past its data (bi_sector advanced, bi_size 0). The unit's bio must
// describe the chunk again for the page cache and the backing-store write.
static void rearm_copy_bio(struct cow_session *cs, struct file_copy *fc) {
  struct bio *bio = fc->bio;

  bio->bi_sector = ((sector_t)fc->disk_start >> cs->sector_shift) + cs->part.start_sect;
  bio->bi_size = (unsigned int)fc->size;
  bio->bi_idx = 0;
}

// ---- the page cache ----

static void copy_page_data(struct page *to, struct page *from) {
  void *dst = kmap_atomic(to, KM_USER0);
  void *src = kmap_atomic(from, KM_USER1);

  memcpy(dst, src, PAGE_SIZE);
  kunmap_atomic(src, KM_USER1);
  kunmap_atomic(dst, KM_USER0);
}

int read_from_page_cache(struct rb_root *rb, struct bio *bio) {
  if (!rb) return 0;
  for (int i = 0; i < bio->bi_vcnt; i++) {
    struct page *cached = rb_search(rb, bio->bi_sector + SECTORS_PER_PAGE * (sector_t)i);

    if (!cached) return 0;
    copy_page_data(bio->bi_io_vec[i].bv_page, cached);
  }
  bio_endIO(bio, 0);
  return 1;
}

void cache_pages(struct rb_root *rb, struct bio *bio) {
  if (!rb) return;
  for (int i = 0; i < bio->bi_vcnt; i++) {
    sector_t sector = bio->bi_sector + SECTORS_PER_PAGE * (sector_t)i;
    struct rb_cache *node;
    struct page *page;

    // A page read only in part (the last of a range that ends inside it) holds no disk data
    // behind its length, which a capture served from the cache would take for the disk's.
    if (bio->bi_io_vec[i].bv_offset || bio->bi_io_vec[i].bv_len != PAGE_SIZE) continue;
    if (rb_search(rb, sector)) continue;
    node = alloc_rb_cache();
    if (!node) {
      printk(KERN_ERR "%s: ERROR: Could not allocate rb page cache for chunk cache.\n", XSN_TAG);
      return;
    }
    page = alloc_one_page();
    if (!page) {
      put_rb_cache(node);
      printk(KERN_ERR "%s: ERROR: Could not allocate rb page for chunk cache.\n", XSN_TAG);
      return;
    }
    copy_page_data(page, bio->bi_io_vec[i].bv_page);
    node->p = page;
    node->n = sector;
    rb_insert(rb, node);
  }
}

// ---- copy_chunk ----

// The bytes of chunk inside the partition: the whole chunk, but for the last chunk of a
// partition whose size is not a multiple of the chunk size, which ends with the partition (a
// read past it would run into the next partition or off the disk).
static sector_t chunk_bytes_in_partition(struct cow_session *cs, sector_t chunk) {
  sector_t part_bytes = cs->part.nr_sects << cs->sector_shift;
  sector_t start = chunk * cs->chunk_size;

  if (start >= part_bytes) return 0;
  return part_bytes - start < cs->chunk_size ? part_bytes - start : cs->chunk_size;
}

// The unit's last page reaches past the partition's end by excess bytes: it carries only the
// part before the end.
static void trim_copy_unit(struct file_copy *fc, unsigned int excess) {
  struct bio *bio = fc->bio;

  bio->bi_io_vec[bio->bi_vcnt - 1].bv_len -= excess;
  bio->bi_size -= excess;
  fc->size = bio->bi_size;
}

// Reads every unit of ic: from the page cache where it holds the whole unit, from the device
// otherwise, then waits for them all. 0, or -EIO when a device read failed; only good reads
// are cached.
static int read_chunk_units(struct cow_session *cs, struct if_chunk *ic, request_queue_t *q,
                            make_request_fn *savedMRF, struct rb_root *rb) {
  struct file_copy *fc;
  int err = 0;

  list_for_each_entry(fc, &ic->fc_list_head, fc_list) {
    if (!read_from_page_cache(rb, fc->bio)) doMRF(q, savedMRF, fc->bio);
  }
  list_for_each_entry(fc, &ic->fc_list_head, fc_list) {
    wait_for_completion(&fc->event);
    rearm_copy_bio(cs, fc);
    if (!bio_flagged(fc->bio, BIO_UPTODATE))
      err = -EIO;
    else if (!err)
      cache_pages(rb, fc->bio);
  }
  return err;
}

struct cow_chunk *copy_chunk(struct cow_session *cs, struct if_chunk *ic, struct block_device *bdev,
                             make_request_fn *savedMRF, struct rb_root *rb, struct bio *merge_bio,
                             unsigned int *copied) {
  sector_t chunk = ic->chunk;
  sector_t chunk_bytes = chunk_bytes_in_partition(cs, chunk);
  request_queue_t *q = nullptr;
  struct cow_chunk *cc = nullptr;
  struct file_copy *fc = nullptr;  // the unit being filled
  struct bio *bio = nullptr;       // a copy bio no unit owns yet
  struct page *page = nullptr;     // a copy page no bio holds yet
  sector_t len_submitted = 0;

  if (!bdev) {
    printk(KERN_ERR "%s: ERROR: Can not copy chunk without block device!\n", XSN_TAG);
    invalidate_session(cs, "COPY CHUNK ERROR");
    goto fail;
  }
  if (bdev->bd_disk) q = bdev->bd_disk->queue;
  if (!q) {
    printk(KERN_ERR "%s: ERROR: Can not copy chunk without request queue!\n", XSN_TAG);
    invalidate_session(cs, "COPY CHUNK ERROR");
    goto fail;
  }
  cc = alloc_cow_chunk();
  if (!cc) {
    printk(KERN_ERR "%s: ERROR: Could not allocate cow chunk!\n", XSN_TAG);
    goto fail;
  }
  set_chunk_pos(cs, cc, chunk);
  ic->cc = cc;

  while (len_submitted < chunk_bytes) {
    int n;

    if (!fc) {
      bio = alloc_bio(16);
      if (!bio) {
        printk(KERN_ERR "%s: ERROR: Could not allocate copy bio!\n", XSN_TAG);
        goto fail;
      }
      fc = alloc_file_copy(cs);
      if (!fc) {
        printk(KERN_ERR "%s: ERROR: Could not allocate file copy!\n", XSN_TAG);
        goto fail;
      }
      init_copy_bio(bio, bdev, fc, chunk, cs->chunk_size, len_submitted, cs->part.start_sect, cs->sector_shift);
      init_fc(fc, cc, bio, cs->chunk_size, cs->part.start_sect, cs->sector_shift, fc_copy_end_io, 1);
      list_add_tail(&fc->fc_list, &ic->fc_list_head);
      bio = nullptr;
    }
    if (!page) {
      page = get_copy_page();
      if (!page) {
        printk(KERN_ERR "%s: ERROR: failed to allocate page after %d tries.  currently have %d pages allocated.\n",
               XSN_TAG, PAGE_TRIES - 1, atomic_read(&total_cow_pages));
        list_del(&fc->fc_list);
        fc_endio(fc, -EIO);
        put_file_copy(fc, cs);
        goto fail;
      }
    }
    n = fc_add_page(fc, page);
    if (!n) {
      // A queue that refuses even a bio's first page would have us make units forever.
      if (!fc->bio->bi_vcnt) {
        printk(KERN_ERR "%s: ERROR: request queue takes no page in a copy bio!\n", XSN_TAG);
        invalidate_session(cs, "COPY CHUNK ERROR");
        goto fail;
      }
      fc = nullptr;
      continue;
    }
    len_submitted += (sector_t)n;
    page = nullptr;
    if (len_submitted > chunk_bytes) {
      trim_copy_unit(fc, (unsigned int)(len_submitted - chunk_bytes));
      len_submitted = chunk_bytes;
    }
  }

  if (read_chunk_units(cs, ic, q, savedMRF, rb)) {
    printk(KERN_ERR "%s: ERROR: could not read chunk %llu from the device.\n", XSN_TAG, (unsigned long long)chunk);
    invalidate_session(cs, "COPY CHUNK ERROR");
    goto fail;
  }
  if (merge_bio) *copied += io_on_if_chunk(cs, ic, cc, merge_bio, 1);
  atomic_inc(&ic->count);
  submit_ic_file_io(ic, cs);
  return cc;

fail:
  printk(KERN_ERR "%s: ERROR: could not copy chunk %llu.\n", XSN_TAG, (unsigned long long)chunk);
  invalidate_session(cs, "OUT OF MEMORY");
  if (bio) bio_put(bio);
  if (page) free_copy_page(page);
  // Nothing reaches the units, their pages or cc once the caller drops the record: free them.
  cleanup_ic(ic, cs);
  if (cc) {
    ic->cc = nullptr;
    free_cow_chunk(cc);
  }
  return nullptr;
}

struct cow_chunk *capture_chunk(struct cow_session *cs, struct if_chunk *ic, struct block_device *bdev,
                                make_request_fn *savedMRF, struct rb_root *rb, struct bio *merge_bio,
                                unsigned int *copied) {
  struct cow_chunk *cc = copy_chunk(cs, ic, bdev, savedMRF, rb, merge_bio, copied);

  if (cc)
    enter_cow_chunk(cs, cc);
  else
    invalidate_session(cs, "NO COPY");
  up(&ic->real_lock);
  up(&ic->virt_lock);
  return cc;
}

// ---- merges ----

sector_t calc_bio_disk_pos(struct cow_session *cs, struct cow_chunk *cc, struct bio *bio) {
  return bio->bi_sector << cs->sector_shift;
}

unsigned int bvec_to_if_bvec(struct bio_vec *bio_bvec, sector_t bio_bvec_disk_pos, struct bio_vec *if_bvec,
                             sector_t if_bvec_disk_pos, int rw) {
  sector_t bio_bvec_start_offt = if_bvec_disk_pos > bio_bvec_disk_pos ? if_bvec_disk_pos - bio_bvec_disk_pos : 0;
  sector_t if_bvec_start_offt = bio_bvec_disk_pos > if_bvec_disk_pos ? bio_bvec_disk_pos - if_bvec_disk_pos : 0;
  sector_t bio_left = bio_bvec->bv_len - bio_bvec_start_offt;
  sector_t if_left = if_bvec->bv_len - if_bvec_start_offt;
  unsigned int to_copy = (unsigned int)(bio_left < if_left ? bio_left : if_left);
  char *bio_addr = (char *)kmap_atomic(bio_bvec->bv_page, KM_USER0);
  char *if_addr = (char *)kmap_atomic(if_bvec->bv_page, KM_USER1);
  char *bio_data = bio_addr + bio_bvec->bv_offset + bio_bvec_start_offt;
  char *if_data = if_addr + if_bvec->bv_offset + if_bvec_start_offt;

  if (rw == 1)
    memmove(if_data, bio_data, to_copy);
  else
    memmove(bio_data, if_data, to_copy);
  kunmap_atomic(if_addr, KM_USER1);
  kunmap_atomic(bio_addr, KM_USER0);
  return to_copy;
}

unsigned int bvec_to_if_chunk(struct cow_session *cs, struct if_chunk *ic, struct bio_vec *bio_bvec,
                              sector_t bio_bvec_disk_pos, int rw) {
  sector_t bio_end = bio_bvec_disk_pos + bio_bvec->bv_len;
  struct file_copy *fc;
  unsigned int copied = 0;

  list_for_each_entry(fc, &ic->fc_list_head, fc_list) {
    sector_t pos = (sector_t)fc->disk_start;
    struct bio_vec *bv;
    int i;

    bio_for_each_segment(bv, fc->bio, i) {
      if (bio_bvec_disk_pos < pos + bv->bv_len && pos < bio_end)
        copied += bvec_to_if_bvec(bio_bvec, bio_bvec_disk_pos, bv, pos, rw);
      pos += bv->bv_len;
    }
  }
  return copied;
}

unsigned int io_on_if_chunk(struct cow_session *cs, struct if_chunk *ic, struct cow_chunk *cc, struct bio *bio,
                            int rw) {
  sector_t pos = calc_bio_disk_pos(cs, cc, bio);
  struct bio_vec *bv;
  unsigned int copied = 0;
  int i;

  bio_for_each_segment(bv, bio, i) {
    copied += bvec_to_if_chunk(cs, ic, bv, pos, rw);
    pos += bv->bv_len;
  }
  return copied;
}
