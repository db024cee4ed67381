// The origin write path and the writer's side of the read/write interlock.
#include "backupdriver/cow_request.h"

#include "backupdriver/chunk.h"
#include "backupdriver/cow.h"
#include "backupdriver/cow_copy.h"
#include "backupdriver/cow_iothread.h"
#include "backupdriver/cow_records.h"
#include "backupdriver/mrf.h"
#include "backupdriver/session.h"
#include "backupdriver/session_cts.h"
#include "kernel/pause.h"
#include "kernel/printk.h"
#include "kernel/rbtree.h"
#include "kernel/semaphore.h"
#include "kernel/spinlock.h"
#include "kernel/wait.h"

DECLARE_RWSEM(session_start_sem);
unsigned long session_list_gen;

// ---- the interlock ----

void finish_read(struct rb_wl *rbwl) {
  atomic_inc(&rbwl->done);
  wake_up(&rbwl->wait);
}

void wait_for_read(struct rb_wl *rbwl) { wait_event(rbwl->wait, atomic_read(&rbwl->done) != 0); }

// The write holding rbwl goes to the disk only after the snapshot reads it waited on; the last
// holder of a finished node frees it.
static void release_write_lock(struct cow_session *cs, struct rb_wl *rbwl) {
  unsigned long flags;
  int last;

  PAUSE_POINT("cow:wait-for-read");
  wait_for_read(rbwl);
  spin_lock_irqsave(&cs->write_list_lock, flags);
  rbwl->writes--;
  last = !rbwl->reads && !rbwl->writes;
  if (last) rb_erase(&rbwl->node, &cs->write_locked);
  spin_unlock_irqrestore(&cs->write_list_lock, flags);
  if (last) put_rbwl(rbwl);
}

// ---- gathering ----

int is_cow_file_for_any_session(struct list_head *session_list_head, struct bio *bio) { return is_cow_thread(); }

// Whether a snapshot read of chunk is being served from the origin. Caller holds
// session_work_lock, under which readers register.
static int under_origin_read(struct cow_session *cs, sector_t chunk) {
  unsigned long flags;
  int reading;

  spin_lock_irqsave(&cs->write_list_lock, flags);
  reading = rb_serach_wl(&cs->write_locks, chunk) != nullptr;
  spin_unlock_irqrestore(&cs->write_list_lock, flags);
  return reading;
}

// The chunks of cs that a bio of at least one byte covers.
static void bio_chunks(struct cow_session *cs, struct bio *bio, sector_t *first_chunk, sector_t *last_chunk) {
  // On the whole disk, rounded up, so that a bio shorter than a sector still ends in its own
  // chunk.
  sector_t first_sector = bio->bi_sector;
  sector_t last_sector = first_sector + ((bio->bi_size + (1u << cs->sector_shift) - 1) >> cs->sector_shift) - 1;

  // A bio on the whole disk may begin before the partition or run past its end; only what lies
  // inside is part of the snapshot.
  if (first_sector < cs->part.start_sect) first_sector = cs->part.start_sect;
  if (last_sector >= cs->part.start_sect + cs->part.nr_sects) last_sector = cs->part.start_sect + cs->part.nr_sects - 1;
  first_sector -= cs->part.start_sect;
  last_sector -= cs->part.start_sect;
  *first_chunk = get_chunk(cs->sector_shift, cs->chunk_mask, cs->chunk_shift, first_sector);
  *last_chunk = get_chunk(cs->sector_shift, cs->chunk_mask, cs->chunk_shift, last_sector);
}

int get_affected_chunks(struct cow_session *cs, struct bio *bio, struct list_head *chunk_list_head) {
  int rw = (int)bio_data_dir(bio);
  sector_t first_chunk, last_chunk, chunk;
  unsigned long flags;
  int count = 0;

  if (is_error(cs) || !bio->bi_size) return 0;
  bio_chunks(cs, bio, &first_chunk, &last_chunk);

  for (chunk = first_chunk; chunk <= last_chunk; chunk++) {
    struct cow_chunk *cc;
    struct if_chunk *ic;
    struct chunk_list *cl;

    // The in-flight record first: a chunk is entered as preserved before its record is
    // dropped, so a chunk that moves on between the two look-ups is still seen as one or the
    // other, never as neither.
    ic = get_and_inc_if(cs, chunk);
    PAUSE_POINT("cow:between-lookups");
    cc = find_cow_chunk(cs, chunk);
    if (!ic) {
      if (rw != WRITE) continue;
      // A preserved chunk may still be under a snapshot read from the origin that was decided
      // before the capture: the write waits for that read like the capturing one does, or it
      // could reach the disk first and show the snapshot new data.
      if (cc && !under_origin_read(cs, chunk)) continue;
    }

    cl = alloc_chunk_list();
    if (!cl) {
      if (ic) put_and_dec_if(cs, ic);
      goto fail;
    }
    cl->cs = cs;
    cl->chunk = chunk;
    cl->cc = cc;
    cl->new_ic = 0;
    if (!ic && !cc) {
      ic = alloc_if_chunk(chunk);
      if (!ic) {
        put_chunk_list(cl);
        goto fail;
      }
      ic->created = 1;
      add_and_inc_if(cs, ic);
      cl->new_ic = 1;
    }
    cl->ic = ic;  // null for a preserved chunk: the entry only holds the read's node
    cl->rbwl = nullptr;
    if (rw == WRITE) {
      spin_lock_irqsave(&cs->write_list_lock, flags);
      cl->rbwl = rb_serach_wl(&cs->write_locks, chunk);
      if (cl->rbwl) cl->rbwl->writes++;
      spin_unlock_irqrestore(&cs->write_list_lock, flags);
    }
    count++;
    list_add_tail(&cl->list, chunk_list_head);
  }
  return count;

fail:
  printk(KERN_ERR "%s: ERROR: could not create affected chunks list for sector %llu + %d.", XSN_TAG,
         (unsigned long long)bio->bi_sector, (int)bio->bi_size);
  invalidate_session(cs, "OUT OF MEMORY");
  return 0;
}

// ---- the copy pass ----

// The creator of an entry's in-flight record captures the chunk and opens the record; every
// other request waits until the old contents are in memory.
static void copy_affected_chunks(struct list_head *chunk_list_head, struct bio *bio, make_request_fn *savedMRF,
                                 struct rb_root *page_tree) {
  struct chunk_list *cl;

  list_for_each_entry(cl, chunk_list_head, list) {
    struct cow_session *cs = cl->cs;
    struct if_chunk *ic = cl->ic;

    if (!ic) continue;  // preserved: nothing to wait for but a read, in the release pass
    if (cl->new_ic) {
      PAUSE_POINT("cow:before-capture");
      capture_chunk(cs, ic, bio->bi_bdev, savedMRF, page_tree, nullptr, nullptr);
      ic->real_free = 1;
      put_and_dec_if(cs, ic);
    } else {
      down(&ic->real_lock);
      signal_lock_wait();
      up(&ic->real_lock);
      put_and_dec_if(cs, ic);
      cl->ic = nullptr;
    }
  }
}

// Every entry gives back its interlock hold (a write waits there for the snapshot reads it met)
// and is freed.
static void release_chunk_list(struct list_head *chunk_list_head, int rw) {
  struct chunk_list *cl, *next;

  list_for_each_entry_safe(cl, next, chunk_list_head, list) {
    if (rw == WRITE && cl->rbwl) release_write_lock(cl->cs, cl->rbwl);
    list_del(&cl->list);
    put_chunk_list(cl);
  }
}

// ---- the request function ----

// Counted in and out, so that the module's exit can wait until no request is inside.
int cow_request(request_queue_t *q, struct bio *bio) {
  int ret;

  atomic_inc(&mrf_requests);
  PAUSE_POINT("cow:entered");
  ret = __cow_request(q, bio);
  atomic_dec(&mrf_requests);
  return ret;
}

int __cow_request(request_queue_t *q, struct bio *bio) {
  // The direction bit alone, as the disk reads it: a write flagged read-ahead still writes.
  int rw = (int)bio_data_dir(bio);
  struct ct_session *cts[XSN_CTS_PER_BIO];
  struct rb_root page_tree_stack = RB_ROOT;
  struct rb_root *page_tree;
  LIST_HEAD(session_list_head);
  LIST_HEAD(chunk_list_head);
  make_request_fn *savedMRF;
  struct session_node *node;
  unsigned long gen;
  u64 n;
  int ncts, i, ret;

again:
  page_tree = &page_tree_stack;
  down(&session_list_lock);
  signal_lock_wait();
  savedMRF = get_mrf(bio->bi_bdev, savedMRFS);
  if (!savedMRF) {
    up(&session_list_lock);
    printk(KERN_ERR "%s: ERROR: could not find MRF.\n", XSN_TAG);
    bio_endIO(bio, -EIO);
    return 0;
  }
  gen = session_list_gen;
  n = get_cow_sessions(bio, &session_list_head);
  // The tracking records of the ranges written, whichever sessions matched: a later session
  // without tracking must not hide the device's changes.
  ncts = get_cts_sessions_bio(bio, cts, XSN_CTS_PER_BIO);
  up(&session_list_lock);
  if (n) {
    if (n == 1) page_tree = nullptr;  // nobody to share the pages with

    down(&session_work_lock);
    signal_lock_wait();
    // The IO threads' own backing-file I/O is never copied.
    if (!is_cow_file_for_any_session(&session_list_head, bio))
      list_for_each_entry(node, &session_list_head, list) get_affected_chunks(node->cs, bio, &chunk_list_head);
    up(&session_work_lock);

    // Every entry goes through the copy pass, also those a failed gathering left: their
    // records are opened and released now, so no request that met them waits for ever.
    copy_affected_chunks(&chunk_list_head, bio, savedMRF, page_tree);
    if (page_tree) rb_free_node_and_page(page_tree);
  }
  release_chunk_list(&chunk_list_head, rw);
  PAUSE_POINT("cow:decided");
  if (rw == WRITE) {
    down_read(&session_start_sem);
    if (gen != session_list_gen) {
      // A session was listed since the decision: decide again, with it. What was captured
      // for the others stays captured.
      up_read(&session_start_sem);
      put_cow_sessions(&session_list_head);
      goto again;
    }
  }
  if (rw == WRITE)
    for (i = 0; i < ncts; i++) record_change(cts[i], bio, 0);
  PAUSE_POINT("cow:before-submit");
  ret = savedMRF(q, bio);
  if (rw == WRITE) up_read(&session_start_sem);
  put_cow_sessions(&session_list_head);
  return ret;
}
