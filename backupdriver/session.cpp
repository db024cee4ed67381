// Session records and their teardown, the session registry and its reference counts, session
// state, and the sector-keyed trees.
#include "backupdriver/session.h"

#include <cstring>

#include "backupdriver/cow.h"
#include "kernel/printk.h"
#include "kernel/sched.h"
#include "kernel/slab.h"

// ---- sector-keyed trees ----

struct rb_wl *rb_serach_wl(struct rb_root *root, sector_t value) {
  struct rb_node *n = root->rb_node;

  while (n) {
    struct rb_wl *wl = rb_entry(n, struct rb_wl, node);
    if (wl->n > value)
      n = n->rb_left;
    else if (wl->n < value)
      n = n->rb_right;
    else
      return wl;
  }
  return nullptr;
}

void rb_instert_wl(struct rb_root *root, struct rb_wl *new_wl) {
  struct rb_node **link = &root->rb_node, *parent = nullptr;

  while (*link) {
    parent = *link;
    if (rb_entry(parent, struct rb_wl, node)->n > new_wl->n)
      link = &parent->rb_left;
    else
      link = &parent->rb_right;
  }
  rb_link_node(&new_wl->node, parent, link);
  rb_insert_color(&new_wl->node, root);
}

struct page *rb_search(struct rb_root *root, sector_t value) {
  struct rb_node *n = root->rb_node;

  while (n) {
    struct rb_cache *rb = rb_entry(n, struct rb_cache, node);
    if (rb->n > value)
      n = n->rb_left;
    else if (rb->n < value)
      n = n->rb_right;
    else
      return rb->p;
  }
  return nullptr;
}

void rb_insert(struct rb_root *root, struct rb_cache *new_rb) {
  struct rb_node **link = &root->rb_node, *parent = nullptr;

  while (*link) {
    parent = *link;
    if (rb_entry(parent, struct rb_cache, node)->n > new_rb->n)
      link = &parent->rb_left;
    else
      link = &parent->rb_right;
  }
  rb_link_node(&new_rb->node, parent, link);
  rb_insert_color(&new_rb->node, root);
}

// Each node leaves the tree before it is freed, so the tree is valid at every step.
static void rb_free_nodes(struct rb_root *root, int free_pages) {
  struct rb_node *n;

  while ((n = rb_first(root))) {
    struct rb_cache *rb = rb_entry(n, struct rb_cache, node);
    rb_erase(n, root);
    if (free_pages && rb->p) {
      __free_pages(rb->p, 0);
      rb->p = nullptr;
    }
    put_rb_cache(rb);
  }
}

void rb_free_node(struct rb_root *root) { rb_free_nodes(root, 0); }

void rb_free_node_and_page(struct rb_root *root) { rb_free_nodes(root, 1); }

// ---- the session record ----

struct cow_session *alloc_cow_session() {
  return (struct cow_session *)xsn_kzalloc(sizeof(struct cow_session), GFP_KERNEL);
}

void free_io_threads(struct io_thread **io_threads) {
  for (int i = 0; i < MAX_IO_THREADS; i++) {
    kfree(io_threads[i]);
    io_threads[i] = nullptr;
  }
}

// The slots come empty, so a failure can free every slot that is set.
int new_io_threads(struct io_thread **io_threads) {
  for (int i = 0; i < MAX_IO_THREADS; i++) {
    BUG_ON(io_threads[i]);
    struct io_thread *iot = (struct io_thread *)xsn_kzalloc(sizeof(*iot), GFP_KERNEL);
    if (!iot) {
      printk(KERN_ERR "%s: ERROR: Failed to alloc %dth iothread\n", XSN_TAG, i);
      free_io_threads(io_threads);
      return 0;
    }
    INIT_LIST_HEAD(&iot->io_list);
    init_waitqueue_head(&iot->io_wait);
    io_threads[i] = iot;
  }
  return 1;
}

// The snapshot device is gone, so nobody else walks the list any more.
void clean_spc(struct simple_page_cache *spc) {
  struct simple_cached_page *scp, *next;

  list_for_each_entry_safe(scp, next, &spc->list, list) {
    list_del(&scp->list);
    __free_pages(scp->page, 0);
    kfree(scp);
  }
  spc->size = 0;
}

// Process context under workLock, after the stop saw no users and the session left the list.
void put_cow_session(struct cow_session *cs) {
  if (!cs) return;
  if (cs->thread_info) {
    free_io_threads(cs->thread_info->io_threads);
    kfree(cs->thread_info);
    cs->thread_info = nullptr;
  }
  kfree(cs->snap_info);
  cs->snap_info = nullptr;
  kfree(cs->other_info);
  cs->other_info = nullptr;
  if (cs->spc) {
    clean_spc(cs->spc);
    kfree(cs->spc);
    cs->spc = nullptr;
  }
  put_cow_chunk_table(&cs->chunk_table);
  put_cow_if_table(&cs->if_table);
  rb_free_node_and_page(&cs->page_tree);
  rb_free_node(&cs->block_tree);
  kfree(cs);
}

// ---- registry ----

// The disk a request names, or null when a link the matching needs is missing.
static struct gendisk *bio_disk(struct bio *bio) {
  if (!bio || !bio->bi_bdev || !bio->bi_bdev->bd_disk || !bio->bi_bdev->bd_disk->major) return nullptr;
  return bio->bi_bdev->bd_disk;
}

static int on_session_disk(struct cow_session *cs, struct bio *bio) {
  struct gendisk *disk = bio_disk(bio);

  return disk && (unsigned)disk->major == MAJOR(cs->dev) && disk->first_minor == cs->first_minor;
}

// Only the first sector counts. The range is half open: the first sector of the partition
// right behind belongs to that partition alone.
static int session_matches(struct cow_session *cs, struct bio *bio) {
  return on_session_disk(cs, bio) && cs->part.start_sect <= bio->bi_sector &&
         bio->bi_sector < cs->part.start_sect + cs->part.nr_sects;
}

// A write through the whole disk may begin before the session's range or end past it: every
// session whose range it touches must preserve its part.
static int session_overlaps(struct cow_session *cs, struct bio *bio) {
  return on_session_disk(cs, bio) && bio->bi_sector < cs->part.start_sect + cs->part.nr_sects &&
         cs->part.start_sect < bio_touched_end(bio);
}

sector_t bio_touched_end(struct bio *bio) {
  return bio->bi_sector + (bio->bi_size ? (bio->bi_size + 511) >> 9 : 1);
}

void check_bio(struct bio *bio) {
  if (!bio) {
    printk(KERN_ERR "%s: ERROR: NO: bio\n", XSN_TAG);
    return;
  }
  if (!bio->bi_bdev) {
    printk(KERN_ERR "%s: ERROR: NO: bio->bi_bdev\n", XSN_TAG);
    return;
  }
  if (!bio->bi_bdev->bd_disk) {
    printk(KERN_ERR "%s: ERROR: NO: bio->bi_bdev->bd_disk\n", XSN_TAG);
    return;
  }
  if (!bio->bi_bdev->bd_disk->major) printk(KERN_ERR "%s: ERROR: NO: bio->bi_bdev->bd_disk->major\n", XSN_TAG);
}

// May sleep; no I/O is started for the memory, a request is being served.
struct session_node *get_session_node(struct cow_session *cs) {
  struct session_node *node = (struct session_node *)kmalloc(sizeof(*node), GFP_NOIO);

  if (!node) node = (struct session_node *)kmalloc(sizeof(*node), GFP_NOIO);
  if (!node) return nullptr;
  inc_users(cs);
  node->cs = cs;
  return node;
}

void put_session_node(struct session_node *node) {
  dec_users(node->cs);
  node->cs = nullptr;
  kfree(node);
}

// Appends a counted node for cs to lh: 1, or 0 (logged) when none could be had.
static int add_session_node(struct cow_session *cs, struct list_head *lh) {
  struct session_node *node = get_session_node(cs);

  if (!node) {
    printk(KERN_ERR "%s: ERROR: Could not allocate session node!\n", XSN_TAG);
    return 0;
  }
  list_add_tail(&node->list, lh);
  return 1;
}

// A write that passes a session by without its node reaches the origin unpreserved, so that
// session's snapshot can no longer be trusted; a read loses nothing.
u64 get_cow_sessions(struct bio *bio, struct list_head *lh) {
  struct cow_session *cs;
  u64 count = 0;

  check_bio(bio);
  list_for_each_entry(cs, &session_list_head, list) {
    if (!session_overlaps(cs, bio) || is_error(cs) || is_shutdown(cs)) continue;
    if (add_session_node(cs, lh))
      count++;
    else if (bio_data_dir(bio) == WRITE)
      invalidate_session(cs, "OUT OF MEMORY");
  }
  return count;
}

void put_cow_sessions(struct list_head *lh) {
  struct session_node *node, *next;

  list_for_each_entry_safe(node, next, lh, list) {
    list_del(&node->list);
    put_session_node(node);
  }
}

int get_all_sessions(struct list_head *lh) {
  struct cow_session *cs;
  int count = 0;

  list_for_each_entry(cs, &session_list_head, list) count += add_session_node(cs, lh);
  return count;
}

struct cow_session *get_cow_session_by_id(int id) {
  struct cow_session *cs;

  list_for_each_entry(cs, &session_list_head, list) {
    if (cs->clone_id == id) return cs;
  }
  return nullptr;
}

// A shut-down session is still found: the snapshot side serves it until it is gone.
struct cow_session *get_cow_session(struct bio *bio) {
  struct cow_session *cs;

  list_for_each_entry(cs, &session_list_head, list) {
    if (session_matches(cs, bio) && !is_error(cs)) return cs;
  }
  return nullptr;
}

int get_session_and_chunk(struct bio *bio, struct cow_session **cs_ptr, sector_t *chunk_ptr) {
  struct cow_session *cs = get_cow_session(bio);

  if (!cs) return 0;
  *cs_ptr = cs;
  *chunk_ptr = get_chunk(cs->sector_shift, cs->chunk_mask, cs->chunk_shift, bio->bi_sector - cs->part.start_sect);
  return 1;
}

// ---- user references: taken from bio completion too, hence irqsave ----

void inc_users(struct cow_session *cs) {
  unsigned long flags;

  spin_lock_irqsave(&cs->users_lock, flags);
  cs->cs_users++;
  spin_unlock_irqrestore(&cs->users_lock, flags);
}

void dec_users(struct cow_session *cs) {
  unsigned long flags;

  spin_lock_irqsave(&cs->users_lock, flags);
  if (cs->cs_users) cs->cs_users--;
  spin_unlock_irqrestore(&cs->users_lock, flags);
}

u64 get_users(struct cow_session *cs) {
  unsigned long flags;
  u64 users;

  spin_lock_irqsave(&cs->users_lock, flags);
  users = cs->cs_users;
  spin_unlock_irqrestore(&cs->users_lock, flags);
  return users;
}

// ---- in-flight references ----

// Without chunk_lock, whose line every request would otherwise take from the last one's
// processor: the table is read under RCU.
struct cow_chunk *find_cow_chunk(struct cow_session *cs, sector_t chunk) {
  struct cow_chunk *cc;

  rcu_read_lock();
  cc = get_cow_chunk(&cs->chunk_table, chunk);
  rcu_read_unlock();
  return cc;
}

void enter_cow_chunk(struct cow_session *cs, struct cow_chunk *cc) {
  unsigned long flags;

  spin_lock_irqsave(&cs->chunk_lock, flags);
  add_cow_chunk(&cs->chunk_table, cc);
  spin_unlock_irqrestore(&cs->chunk_lock, flags);
}

// A chunk whose group holds no record is answered without if_lock, as the lock would have
// answered just before the next record of the group entered. A record leaves after its chunk
// was entered as preserved, so the caller's look-up of the chunk table that follows finds it.
struct if_chunk *get_and_inc_if(struct cow_session *cs, sector_t chunk) {
  unsigned long flags;
  struct if_chunk *ic;

  if (!cs->if_table.table || if_group_empty(&cs->if_table, chunk)) return nullptr;
  spin_lock_irqsave(&cs->if_lock, flags);
  ic = get_if_chunk(&cs->if_table, chunk);
  if (ic) atomic_inc(&ic->count);
  spin_unlock_irqrestore(&cs->if_lock, flags);
  return ic;
}

void add_and_inc_if(struct cow_session *cs, struct if_chunk *ic) {
  unsigned long flags;

  spin_lock_irqsave(&cs->if_lock, flags);
  atomic_inc(&ic->count);
  add_if_chunk(&cs->if_table, ic);
  spin_unlock_irqrestore(&cs->if_lock, flags);
}

// Once out of the table the record cannot be found again, so it is freed after the unlock.
// An anonymous record is never in the table: nobody can find it to take a reference, so its
// count alone decides, without the lock that every snapshot request's look-up takes.
void put_and_dec_if(struct cow_session *cs, struct if_chunk *ic) {
  unsigned long flags;
  int last;

  if (ic->anon) {
    BUG_ON(atomic_read(&ic->count) <= 0);
    if (atomic_dec_and_test(&ic->count)) free_if_chunk(ic);
    return;
  }
  spin_lock_irqsave(&cs->if_lock, flags);
  BUG_ON(atomic_read(&ic->count) <= 0);
  last = atomic_dec_and_test(&ic->count);
  if (last && !ic->anon) del_if_chunk(&cs->if_table, ic);
  spin_unlock_irqrestore(&cs->if_lock, flags);
  if (last) free_if_chunk(ic);
}

void inc_if(struct cow_session *cs, struct if_chunk *ic) {
  unsigned long flags;

  spin_lock_irqsave(&cs->if_lock, flags);
  atomic_inc(&ic->count);
  spin_unlock_irqrestore(&cs->if_lock, flags);
}

void dec_if(struct cow_session *cs, struct if_chunk *ic) {
  unsigned long flags;

  spin_lock_irqsave(&cs->if_lock, flags);
  BUG_ON(atomic_read(&ic->count) <= 0);
  atomic_dec(&ic->count);
  spin_unlock_irqrestore(&cs->if_lock, flags);
}

void set_chunk_pos(struct cow_session *cs, struct cow_chunk *cc, sector_t chunk) {
  unsigned long flags;

  spin_lock_irqsave(&cs->pos_lock, flags);
  cc->old_chunk = chunk;
  cc->new_chunk = cs->pos;
  cs->pos++;
  spin_unlock_irqrestore(&cs->pos_lock, flags);
}

u64 get_chunk_pos(struct cow_session *cs) {
  unsigned long flags;
  u64 pos;

  spin_lock_irqsave(&cs->pos_lock, flags);
  pos = cs->pos;
  spin_unlock_irqrestore(&cs->pos_lock, flags);
  return pos;
}

// ---- state ----

int is_error(struct cow_session *cs) { return atomic_read(&cs->error) != 0; }

int is_shutdown(struct cow_session *cs) { return atomic_read(&cs->sd) != 0; }

int is_valid_session(struct cow_session *cs) { return !is_error(cs) && !is_shutdown(cs); }

// Request paths may fail the same session at once: only the one that raises error first writes
// the reason, so the agent reads one whole reason, the first.
void invalidate_session(struct cow_session *cs, const char *errorMsg) {
  unsigned long flags;
  size_t len;

  if (!cs || is_error(cs)) return;
  if (atomic_inc_return(&cs->error) != 1) return;
  len = strnlen(errorMsg, SESSION_ERROR_LEN - 1);
  spin_lock_irqsave(&cs->error_lock, flags);
  memcpy(cs->errorMsg, errorMsg, len);
  memset(cs->errorMsg + len, 0, SESSION_ERROR_LEN - len);
  spin_unlock_irqrestore(&cs->error_lock, flags);
}

void get_session_error_msg(struct cow_session *cs, char *out) {
  unsigned long flags;

  spin_lock_irqsave(&cs->error_lock, flags);
  memcpy(out, cs->errorMsg, SESSION_ERROR_LEN);
  spin_unlock_irqrestore(&cs->error_lock, flags);
}

void set_close_files(struct cow_session *cs) { atomic_set(&cs->close_files, 1); }

int close_files(struct cow_session *cs) { return atomic_read(&cs->close_files) != 0; }

int is_zel_process() { return strncmp(current->comm, "zel", 3) == 0; }
