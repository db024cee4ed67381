// Chunk copy: the capture of a chunk's old contents before the chunk is overwritten.
// copy_chunk reads the chunk from the origin through the disk's own (saved) request function
// into fresh pages, waits for that one device read, merges a snapshot write into the image
// where asked, and hands the pages to the chunk's IO thread, which frees them once it has
// written them to the backing store. A request's page cache (an rb_cache tree) lets the
// sessions of one partition capture a chunk with one device read between them. The merge
// functions move data between a request and the pages of a chunk in flight.
//
// Copy pages are counted while held: total_cow_pages one higher, page_states.nr_dirty three
// higher, the page's private field its own address.
#pragma once

#include "kernel/bio.h"
#include "kernel/blkdev.h"
#include "kernel/rbtree.h"
#include "kernel/types.h"

struct block_device;
struct cow_chunk;
struct cow_session;
struct file_copy;
struct if_chunk;
struct page;

// Process context; sleeps (page retries of up to 100 s, the device read). The caller holds
// both semaphores of ic, a fresh in-flight record, and a reference on it. Returns the chunk's
// new cow_chunk (ic->cc, numbered, queued to its IO thread with one more reference on ic), or
// null with the session invalidated and every unit made here ended and freed. rb is the
// request's page cache or null; merge_bio, when not null, is a write whose data is merged into
// the image, its merged bytes added to *copied.
struct cow_chunk *copy_chunk(struct cow_session *cs, struct if_chunk *ic, struct block_device *bdev,
                             make_request_fn *savedMRF, struct rb_root *rb, struct bio *merge_bio,
                             unsigned int *copied);

// copy_chunk by the creator of a new in-flight record, then the chunk entered as preserved
// (or the session invalidated "NO COPY"), then both semaphores of ic opened, so that waiting
// requests and the IO thread go on. The caller keeps its reference on ic. The new cow_chunk,
// or null.
struct cow_chunk *capture_chunk(struct cow_session *cs, struct if_chunk *ic, struct block_device *bdev,
                                make_request_fn *savedMRF, struct rb_root *rb, struct bio *merge_bio,
                                unsigned int *copied);

// Never sleep.
void init_copy_bio(struct bio *bio, struct block_device *bdev, struct file_copy *fc, sector_t chunk,
                   sector_t chunk_size, sector_t chunk_offset, sector_t sector_offset, sector_t sector_shift);
// Interrupt context: signals the unit's event once the whole bio has completed.
int cow_bio_endIO(struct bio *bio, unsigned int size, int err);
// The end of a copy unit, wherever it is ended: frees its pages and bio; never sleeps.
void fc_copy_end_io(struct file_copy *fc, int err);

// Allocations that start no I/O and never sleep on the file system; null on failure.
struct bio *alloc_bio(int max_pages);
struct page *alloc_one_page(void);

// The page cache (null: none); its owner's only, so no lock. read_from_page_cache serves and
// ends the whole bio from the cache (1) or serves nothing for certain (0); cache_pages adds
// the pages of a completed read the cache lacks, stopping quietly when memory runs out.
int read_from_page_cache(struct rb_root *rb, struct bio *bio);
void cache_pages(struct rb_root *rb, struct bio *bio);

// Merges between a request and the units of an in-flight chunk, by partition byte position:
// rw 1 copies the request's data into the units, otherwise the units' data into the request.
// They return the bytes moved and never sleep; the caller holds ic's virt_lock.
unsigned int io_on_if_chunk(struct cow_session *cs, struct if_chunk *ic, struct cow_chunk *cc, struct bio *bio,
                            int rw);
unsigned int bvec_to_if_chunk(struct cow_session *cs, struct if_chunk *ic, struct bio_vec *bio_bvec,
                              sector_t bio_bvec_disk_pos, int rw);
unsigned int bvec_to_if_bvec(struct bio_vec *bio_bvec, sector_t bio_bvec_disk_pos, struct bio_vec *if_bvec,
                             sector_t if_bvec_disk_pos, int rw);
sector_t calc_bio_disk_pos(struct cow_session *cs, struct cow_chunk *cc, struct bio *bio);
