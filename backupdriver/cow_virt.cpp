// The snapshot devices' request dispatch, their read and write handlers and the fallback cache.
#include "backupdriver/cow_virt.h"

#include <cstring>

#include "backupdriver/chunk.h"
#include "backupdriver/clone.h"
#include "backupdriver/cow.h"
#include "backupdriver/cow_copy.h"
#include "backupdriver/cow_records.h"
#include "backupdriver/cow_request.h"
#include "backupdriver/fc.h"
#include "backupdriver/mrf.h"
#include "backupdriver/session.h"
#include "kernel/pause.h"
#include "kernel/printk.h"
#include "kernel/rbtree.h"
#include "kernel/semaphore.h"
#include "kernel/slab.h"
#include "kernel/spinlock.h"

// Entries of the fallback cache before a write miss reuses the least recently used one.
#define SPC_MAX_PAGES 2560

// The direction bit alone: read-ahead (2) is a read, and a write flagged read-ahead is still a
// write, never served as one.
static int virt_rw(struct bio *bio) { return (int)bio_data_dir(bio); }

// How a request the dispatcher cannot serve ends: the agent is told (EIO, end of device), any
// other process gets status 0.
static void end_refused(struct bio *bio, int zel) {
  if (zel) {
    set_bit(BIO_EOF, &bio->bi_flags);
    bio_endIO(bio, -EIO);
  } else {
    bio_endIO(bio, 0);
  }
}

// Once its session is no longer valid, origin writes pass the snapshot by: the agent must not
// be served any more, whatever the path. Other processes are.
static int agent_may_read(struct cow_session *cs) { return is_valid_session(cs) || !is_zel_process(); }

// ---- the read registration in the interlock ----

// The end of one registered read: the last one raises done, for the writers waiting on it,
// and leaves the node to them in write_locked, or frees it when none waits. Any context.
static void put_read_registration(struct cow_session *cs, struct rb_wl *rbwl) {
  unsigned long flags;
  int unused = 0;

  spin_lock_irqsave(&cs->write_list_lock, flags);
  if (--rbwl->reads == 0) {
    finish_read(rbwl);
    rb_erase(&rbwl->node, &cs->write_locks);
    if (rbwl->writes == 0)
      unused = 1;
    else
      rb_instert_wl(&cs->write_locked, rbwl);
  }
  spin_unlock_irqrestore(&cs->write_list_lock, flags);
  if (unused) put_rbwl(rbwl);
}

// A registration made outside session_work_lock can meet another of the same chunk between its
// two holds of write_list_lock: the second hold searches again, so that one node per chunk
// stays in write_locks, and the node made in between is freed unused.
static void register_read(struct cow_session *cs, struct chunk_list *cl) {
  unsigned long flags;
  struct rb_wl *rbwl;

  spin_lock_irqsave(&cs->write_list_lock, flags);
  cl->rbwl = rb_serach_wl(&cs->write_locks, cl->chunk);
  if (cl->rbwl) cl->rbwl->reads++;
  spin_unlock_irqrestore(&cs->write_list_lock, flags);
  if (cl->rbwl) return;

  PAUSE_POINT("virt:registering");
  rbwl = alloc_rb_wl();
  if (!rbwl) {
    printk(KERN_ERR "%s: ERROR: could not allocate new rbl for chunk: %llu.\n", XSN_TAG,
           (unsigned long long)cl->chunk);
    return;
  }
  rbwl->n = cl->chunk;
  rbwl->reads = 1;
  rbwl->writes = 0;
  atomic_set(&rbwl->done, 0);
  init_waitqueue_head(&rbwl->wait);
  spin_lock_irqsave(&cs->write_list_lock, flags);
  cl->rbwl = rb_serach_wl(&cs->write_locks, cl->chunk);
  if (cl->rbwl)
    cl->rbwl->reads++;
  else
    rb_instert_wl(&cs->write_locks, rbwl);
  spin_unlock_irqrestore(&cs->write_list_lock, flags);
  if (cl->rbwl)
    put_rbwl(rbwl);
  else
    cl->rbwl = rbwl;
}

// ---- preparation ----

// Before session_work_lock: a read of a chunk not preserved yet registers at once, so that the
// hold of the lock mostly only confirms it. Early, a registration holds writers back and lets
// none by; the one that proves unneeded under the lock is dropped there.
static void register_read_early(struct cow_session *cs, struct chunk_list *cl) {
  if (!find_cow_chunk(cs, cl->chunk)) register_read(cs, cl);
}

int prep_chunk_list(struct cow_session *cs, struct chunk_list *cl, int rw) {
  struct if_chunk *ic;

  // In-flight record first, as on the origin path: a chunk is preserved before its record goes.
  cl->ic = get_and_inc_if(cs, cl->chunk);
  PAUSE_POINT("virt:between-lookups");
  cl->cc = find_cow_chunk(cs, cl->chunk);
  cl->new_ic = 0;
  if (rw != WRITE) {
    // A session in error keeps no promise about its copies: other processes read the origin.
    // The agent's read keeps what it found and is failed by its handler.
    if (is_error(cs) && !is_zel_process()) {
      if (cl->ic) put_and_dec_if(cs, cl->ic);
      cl->ic = nullptr;
      cl->cc = nullptr;
    }
    if (!cl->cc && !cl->ic) {
      if (!cl->rbwl) register_read(cs, cl);
    } else if (cl->rbwl) {
      put_read_registration(cs, cl->rbwl);
      cl->rbwl = nullptr;
    }
    return 0;
  }
  cl->rbwl = nullptr;
  if (cl->cc || cl->ic) return 0;
  ic = alloc_if_chunk(cl->chunk);
  if (!ic) {
    printk(KERN_ERR "%s: ERROR: could not allocate new ic for chunk: %llu.\n", XSN_TAG, (unsigned long long)cl->chunk);
    return 0;
  }
  ic->created = 2;
  add_and_inc_if(cs, ic);
  cl->ic = ic;
  cl->new_ic = 1;
  return 0;
}

// What the preparation took for a piece that will not be handled.
static void unprep_chunk_list(struct cow_session *cs, struct chunk_list *cl) {
  if (cl->rbwl) put_read_registration(cs, cl->rbwl);
  cl->rbwl = nullptr;
  if (!cl->ic) return;
  if (cl->new_ic) {
    up(&cl->ic->real_lock);
    up(&cl->ic->virt_lock);
  }
  put_and_dec_if(cs, cl->ic);
  cl->ic = nullptr;
}

// ---- handlers ----

void save_info(struct bio *bio, struct saved_info *si) {
  si->bi_size = bio->bi_size;
  si->bi_sector = bio->bi_sector;
  si->bi_private = bio->bi_private;
  si->bi_end_io = bio->bi_end_io;
  si->bi_bdev = bio->bi_bdev;
  si->bi_idx = bio->bi_idx;
}

void restore_info(struct saved_info *si, struct bio *bio) {
  bio->bi_size = si->bi_size;
  bio->bi_sector = si->bi_sector;
  bio->bi_private = si->bi_private;
  bio->bi_end_io = si->bi_end_io;
  bio->bi_bdev = si->bi_bdev;
  bio->bi_idx = si->bi_idx;
}

int vrt_bio_endIO(struct bio *bio, unsigned int size, int err) {
  auto *si = (struct saved_info *)bio->bi_private;
  struct cow_session *cs = si->cs;
  int status;

  if (bio->bi_size) return 1;  // the origin has more of it to complete
  if (si->rbwl) put_read_registration(cs, si->rbwl);
  // Other processes are never shown an error; the agent must not take unread data for the
  // frozen image.
  // A session that ended while the read was under way no longer holds origin writes back: what
  // was read may be newer than the snapshot.
  status = si->zel && (err || !bio_flagged(bio, BIO_UPTODATE) || !is_valid_session(cs)) ? -EIO : 0;
  if (!status) set_bit(BIO_UPTODATE, &bio->bi_flags);
  restore_info(si, bio);
  put_saved_info(si);
  bio_endIO(bio, status);
  dec_users(cs);
  return 0;
}

void virt_fc_end_io(struct file_copy *fc, int err) { bio_endIO(fc->bio, err); }

// The piece goes to the origin disk's own request function, registered in the interlock.
static int read_from_origin(struct handle_io *hio) {
  struct chunk_list *cl = hio->cl;
  struct cow_session *cs = hio->cs;
  struct bio *bio = hio->bio;
  request_queue_t *tq = hio->bdev->bd_disk ? hio->bdev->bd_disk->queue : nullptr;
  struct saved_info *si;

  // A session shutting down may still have the chunk in flight: the reference is not needed.
  if (cl->ic) {
    put_and_dec_if(cs, cl->ic);
    cl->ic = nullptr;
  }
  if (!tq) {
    printk(KERN_ERR "%s: ERROR: could not get target queue for read.\n", XSN_TAG);
    invalidate_session(cs, "GET QUEUE ERROR");
    return -1;
  }
  si = alloc_saved_info();
  if (!si) {
    invalidate_session(cs, "OUT OF MEMORY");
    return -1;
  }
  save_info(bio, si);
  inc_users(cs);
  si->cs = cs;
  si->rbwl = cl->rbwl;
  si->zel = is_zel_process();
  cl->rbwl = nullptr;  // the completion's now
  bio->bi_end_io = vrt_bio_endIO;
  bio->bi_private = si;
  bio->bi_bdev = hio->bdev;
  bio->bi_sector += cs->part.start_sect;
  doMRF(tq, hio->mrf, bio);
  return 0;
}

// A piece whose chunk is in flight, moved between the request and the chunk's pages (rw 1:
// into them) once the capture is complete. 1: done, the piece completed and *copied raised;
// 0: an IO thread has stored the chunk already, the piece is for the backing file; -1: failed.
// The in-flight reference is dropped in every case.
static int in_flight_piece(struct handle_io *hio, int rw, unsigned int *copied) {
  struct chunk_list *cl = hio->cl;
  struct cow_session *cs = hio->cs;
  struct if_chunk *ic = cl->ic;
  int done = 1;

  cl->ic = nullptr;
  if (!cl->cc) {
    // The record's creator holds virt_lock until the capture is complete and entered.
    down(&ic->virt_lock);
    signal_lock_wait();
    up(&ic->virt_lock);
    cl->cc = find_cow_chunk(cs, cl->chunk);
  }
  if (!cl->cc) {
    invalidate_session(cs, "NO CHUNK");
    put_and_dec_if(cs, ic);
    return -1;
  }
  down(&ic->virt_lock);
  signal_lock_wait();
  if (atomic_read(&ic->processed) > 0)
    done = 0;  // written out, its pages gone
  else
    *copied += io_on_if_chunk(cs, ic, cl->cc, hio->bio, rw);
  up(&ic->virt_lock);
  put_and_dec_if(cs, ic);
  if (done) bio_endIO(hio->bio, rw != WRITE && !agent_may_read(cs) ? -EIO : 0);
  return done;
}

// The piece is read from or written to its chunk's place in the backing file by an IO thread,
// which completes it with the file I/O's status. 0, or -1.
static int file_piece(struct handle_io *hio, unsigned long rw) {
  struct chunk_list *cl = hio->cl;
  struct cow_session *cs = hio->cs;
  struct if_chunk *aic;
  struct file_copy *fc;

  // Without a preserved chunk the preparation could make neither a record nor a registration.
  if (!cl->cc) {
    invalidate_session(cs, "OUT OF MEMORY");
    return -1;
  }
  aic = alloc_anon_if_chunk(cl->cc);
  fc = alloc_file_copy(cs);
  if (!aic || !fc) {
    if (aic) free_if_chunk(aic);
    if (fc) put_file_copy(fc, cs);
    invalidate_session(cs, "OUT OF MEMORY");
    return -1;
  }
  init_fc(fc, cl->cc, hio->bio, cs->chunk_size, 0, cs->sector_shift, virt_fc_end_io, rw);
  list_add_tail(&fc->fc_list, &aic->fc_list_head);
  submit_ic_file_io(aic, cs);
  return 0;
}

int handle_virt_read(struct handle_io *hio) {
  struct chunk_list *cl = hio->cl;
  unsigned int copied = 0;

  if (!agent_may_read(hio->cs)) return -1;
  if (cl->rbwl || !is_valid_session(hio->cs)) return read_from_origin(hio);
  if (cl->ic) {
    int r = in_flight_piece(hio, READ, &copied);

    if (r) return r < 0 ? -1 : (int)copied;
  }
  return file_piece(hio, 0);
}

int handle_virt_write(struct handle_io *hio) {
  struct chunk_list *cl = hio->cl;
  struct cow_session *cs = hio->cs;
  struct if_chunk *ic = cl->ic;
  unsigned int copied = 0;

  if (ic && cl->new_ic) {
    cl->cc = capture_chunk(cs, ic, hio->bdev, hio->mrf, nullptr, hio->bio, &copied);
    cl->ic = nullptr;
    put_and_dec_if(cs, ic);
    bio_endIO(hio->bio, cl->cc ? 0 : -EIO);
    return (int)copied;
  }
  if (ic) {
    int r = in_flight_piece(hio, WRITE, &copied);

    if (r) return r < 0 ? -1 : (int)copied;
  }
  return file_piece(hio, 1) ? -1 : (int)copied;
}

// ---- the fallback cache ----

static struct simple_cached_page *spc_find(struct list_head *head, sector_t sector) {
  struct simple_cached_page *pos;

  list_for_each_entry(pos, head, list)
    if (pos->sector == sector) return pos;
  return nullptr;
}

// An entry is unlinked while its page is copied, and waits on the busy list meanwhile. A read
// that finds its sector there waits for the entry to come back: the origin does not hold what
// was written at the sector, so a miss would answer it with other data. A write need not wait:
// as its entry goes on the list it marks those of its sector in hand as superseded, and they
// are dropped when they come back, whatever else is in hand then.
int cached_io(struct cow_session *cs, struct bio *bio, int rw) {
  struct simple_page_cache *spc = cs->spc;
  struct simple_cached_page *e, *stale;
  struct bio_vec *bv = &bio->bi_io_vec[0];
  unsigned long flags;
  unsigned int len;
  int is_new = 0, taken_over = 0;
  char *req, *mem;

  if (bio->bi_size > PAGE_SIZE || bio->bi_vcnt != 1 || !bv->bv_page) return 0;
  spin_lock_irqsave(&spc->lock, flags);
  while (!(e = spc_find(&spc->list, bio->bi_sector)) && rw != WRITE && spc_find(&spc->busy, bio->bi_sector)) {
    spin_unlock_irqrestore(&spc->lock, flags);
    PAUSE_POINT("virt:cache-busy");
    schedule_timeout(1);  // runnable: a yield to the request that has it
    spin_lock_irqsave(&spc->lock, flags);
  }
  if (!e && spc->size >= SPC_MAX_PAGES && rw == WRITE && !list_empty(&spc->list)) {
    e = list_entry(spc->list.prev, struct simple_cached_page, list);
    e->sector = bio->bi_sector;
    taken_over = 1;
  }
  if (e) list_move(&e->list, &spc->busy);
  spin_unlock_irqrestore(&spc->lock, flags);
  PAUSE_POINT("virt:cache-copy");

  if (!e && rw != WRITE) return 0;
  if (!e) {
    e = (struct simple_cached_page *)kmalloc(sizeof(*e), GFP_NOIO);
    if (!e) e = (struct simple_cached_page *)kmalloc(sizeof(*e), GFP_NOIO);
    if (!e) return 0;
    memset(e, 0, sizeof(*e));
    e->sector = bio->bi_sector;
    e->page = alloc_one_page();
    if (!e->page) {
      kfree(e);
      return 0;
    }
    is_new = 1;
  }
  len = bv->bv_len < PAGE_SIZE ? bv->bv_len : (unsigned int)PAGE_SIZE;
  req = (char *)kmap_atomic(bv->bv_page, KM_USER0) + bv->bv_offset;
  mem = (char *)kmap_atomic(e->page, KM_USER1);
  if (rw == WRITE) {
    memmove(mem, req, len);
    // The rest of a page new to this sector holds nothing written at it: neither the memory's
    // old contents nor another sector's data may be read back from there.
    if (is_new || taken_over) memset(mem + len, 0, PAGE_SIZE - len);
  } else {
    memmove(req, mem, len);
  }
  kunmap_atomic(mem, KM_USER1);
  kunmap_atomic(req - bv->bv_offset, KM_USER0);

  // While the entry was off the list, another request of its sector may have entered one of
  // its own: a write's data is the newer, a read's entry the older. One entry a sector stays.
  spin_lock_irqsave(&spc->lock, flags);
  if (!is_new) list_del(&e->list);  // off the busy list
  stale = spc_find(&spc->list, e->sector);
  if (e->superseded || (stale && rw != WRITE)) {
    stale = e;
  } else {
    struct simple_cached_page *pos;

    if (stale) list_del(&stale->list);
    list_add(&e->list, &spc->list);
    if (is_new) spc->size++;
    if (rw == WRITE) {
      list_for_each_entry(pos, &spc->busy, list) if (pos->sector == e->sector) pos->superseded = 1;
    }
  }
  if (stale) spc->size--;
  spin_unlock_irqrestore(&spc->lock, flags);
  if (stale) {
    __free_pages(stale->page, 0);
    kfree(stale);
  }
  return 1;
}

// ---- dispatch ----

// The pieces from cl on give back what their preparation took and end with the refusal; a split
// request then completes once, through its pair, with the error.
static void refuse_pieces(struct cow_session *cs, struct list_head *pieces, struct chunk_list *cl, struct bio *bio,
                          int zel) {
  if (zel) set_bit(BIO_EOF, &bio->bi_flags);
  for (; &cl->list != pieces; cl = list_entry(cl->list.next, struct chunk_list, list)) {
    unprep_chunk_list(cs, cl);
    end_refused(cl->bio, zel);
  }
}

int virt_request(request_queue_t *q, struct bio *bio) { return __virt_request(q, bio); }

int __virt_request(request_queue_t *q, struct bio *bio) {
  struct chunk_list chunk_listA, chunk_listB, *cl;
  struct handle_io hio;
  struct blkdev_replica *clone;
  struct cow_session *cs;
  struct block_device *target;
  make_request_fn *mrf;
  sector_t chunkA;
  u64 start, boundary;
  LIST_HEAD(pieces);
  int rw = virt_rw(bio);
  int zel = is_zel_process();

  memset(&chunk_listA, 0, sizeof chunk_listA);
  memset(&chunk_listB, 0, sizeof chunk_listB);
  memset(&hio, 0, sizeof hio);

  clone = get_blkdev_replica_io((int)MINOR(bio->bi_bdev->bd_dev));
  if (!clone) {
    printk(KERN_ERR "%s: ERROR: IO on virtual device without clone!\n", XSN_TAG);
    end_refused(bio, zel);
    return 0;
  }
  cs = clone->cs;
  if (!is_valid_session(cs) && !zel && cached_io(cs, bio, rw)) goto exit;
  if (!is_valid_session(cs) && rw == WRITE) goto exit;
  if (!is_valid_session(cs) && zel) goto exit;
  if (rw == WRITE) record_change(cs->cts, bio, 1);

  target = clone->bdev;
  if (!target) goto exit;
  if (target->bd_contains) target = target->bd_contains;
  mrf = get_mrf(target, savedMRFS);
  if (!mrf) goto exit;
  if (bio->bi_size > PAGE_SIZE) printk(KERN_ERR "%s: ERROR: bio larger than page, this is bad.\n", XSN_TAG);

  chunkA = get_chunk(cs->sector_shift, cs->chunk_mask, cs->chunk_shift, bio->bi_sector);
  chunk_listA.chunk = chunkA;
  chunk_listA.bio = bio;
  list_add_tail(&chunk_listA.list, &pieces);
  chunk_listB.chunk = chunkA + 1;
  chunk_listB.bio = bio;
  start = bio->bi_sector << cs->sector_shift;
  boundary = (chunkA + 1) * cs->chunk_size;
  if (start + bio->bi_size > boundary) {
    struct bio_pair *bp = bio_split(bio, zel_bp_cache, (int)((boundary - start) >> cs->sector_shift));

    chunk_listA.bio = &bp->bio1;
    chunk_listB.bio = &bp->bio2;
    list_add_tail(&chunk_listB.list, &pieces);
    bio_pair_release(bp);
  }

  hio.cs = cs;
  hio.bdev = target;
  hio.mrf = mrf;
  hio.bio = bio;

  if (rw != WRITE) list_for_each_entry(cl, &pieces, list) register_read_early(cs, cl);
  PAUSE_POINT("virt:before-prep");
  down(&session_work_lock);
  signal_lock_wait();
  // Validity again, now that no origin write can be gathered meanwhile.
  if (!is_valid_session(cs) && zel) {
    up(&session_work_lock);
    refuse_pieces(cs, &pieces, list_entry(pieces.next, struct chunk_list, list), bio, zel);
    put_blkdev_replica_io(clone);
    return 0;
  }
  list_for_each_entry(cl, &pieces, list) prep_chunk_list(cs, cl, rw);
  up(&session_work_lock);
  PAUSE_POINT("virt:before-handle");

  list_for_each_entry(cl, &pieces, list) {
    hio.cl = cl;
    hio.bio = cl->bio;
    if ((rw == WRITE ? handle_virt_write(&hio) : handle_virt_read(&hio)) >= 0) continue;
    refuse_pieces(cs, &pieces, cl, bio, zel);
    break;
  }
  put_blkdev_replica_io(clone);
  return 0;

exit:
  end_refused(bio, zel);
  put_blkdev_replica_io(clone);
  return 0;
}
