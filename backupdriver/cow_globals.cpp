// The module-wide variables with their initial values, and the object caches the request
// paths allocate their small records from.
#include "backupdriver/cow.h"
#include "backupdriver/clone.h"
#include "backupdriver/cow_records.h"

#include "backupdriver/fc.h"
#include "backupdriver/session.h"
#include "kernel/bio.h"

// Defines the state the driver's request paths and commands share, and hands out their small
// records. Load has to run init_globals before anything takes a spin lock and before the object
// caches are created, since it clears the cache pointers. The typed allocators for file copies,
// change records, saved infos, chunk lists and page-cache nodes go through alloc_common, and their
// put functions through free_common, which use the slab cache when its pointer is set and the
// general allocator when it is null.
LIST_HEAD(session_list_head);
LIST_HEAD(ct_list_head);
LIST_HEAD(record_list);
LIST_HEAD(cow_pids_list);
// Indexed directly by device major and minor, so a number at or past either bound has no slot and
// must be rejected before the lookup.
struct saved_mrf *savedMRFS[XSN_MRF_MAJORS][XSN_MRF_MINORS];

// Each on lines of its own: every request takes one or two of them.
alignas(64) DECLARE_MUTEX(workLock);
alignas(64) DECLARE_MUTEX(session_list_lock);
alignas(64) DECLARE_MUTEX(session_work_lock);
spinlock_t cow_thread_lock;  // the spin locks are made ready by init_globals, at load
spinlock_t record_list_lock;
spinlock_t ct_list_lock;

atomic_t record_list_lenght = ATOMIC_INIT(0);
atomic_t record_list_unblock = ATOMIC_INIT(0);
atomic_t record_list_waiting = ATOMIC_INIT(0);
DECLARE_WAIT_QUEUE_HEAD(record_list_wait_queue);

kmem_cache_kq *record_cache;
kmem_cache_kq *saved_cache;
kmem_cache_kq *cl_cache;
kmem_cache_kq *rb_cache;
kmem_cache_kq *fc_cache;
mempool_t *zel_bp_cache;

atomic_t global_shutdown = ATOMIC_INIT(1);
atomic_t shutdown_requested = ATOMIC_INIT(0);
atomic_t users = ATOMIC_INIT(0);

pid_t lock_wait_pid = -1;
DECLARE_WAIT_QUEUE_HEAD(lock_wait);
atomic_t lock_wait_count = ATOMIC_INIT(0);
atomic_t lock_wait_stamp = ATOMIC_INIT(0);
atomic_t lock_print_count = ATOMIC_INIT(0);
DECLARE_COMPLETION(lock_wait_done);

atomic_t total_cow_pages = ATOMIC_INIT(0);
unsigned long kq_max_chunk_buffer = 160;
int session_count;

// A machine may load the module again after an earlier run in the same process, so load
// cannot rely on the static initialisers above: it starts from here.
void init_globals(void) {
  // Resetting a head only forgets its entries, without unlinking or freeing them, so this may run
  // only while nothing is left on the lists and no thread uses them.
  INIT_LIST_HEAD(&session_list_head);
  INIT_LIST_HEAD(&ct_list_head);
  INIT_LIST_HEAD(&record_list);
  INIT_LIST_HEAD(&cow_pids_list);
  for (int major = 0; major < XSN_MRF_MAJORS; major++)
    for (int minor = 0; minor < XSN_MRF_MINORS; minor++) savedMRFS[major][minor] = nullptr;

  init_MUTEX(&workLock);
  init_MUTEX(&session_list_lock);
  init_MUTEX(&session_work_lock);
  spin_lock_init(&cow_thread_lock);
  spin_lock_init(&record_list_lock);
  spin_lock_init(&ct_list_lock);

  atomic_set(&record_list_lenght, 0);
  atomic_set(&record_list_unblock, 0);
  atomic_set(&record_list_waiting, 0);
  init_waitqueue_head(&record_list_wait_queue);

  // The pointers are dropped, not destroyed: a cache still alive here would leak.
  record_cache = nullptr;
  saved_cache = nullptr;
  cl_cache = nullptr;
  rb_cache = nullptr;
  fc_cache = nullptr;
  zel_bp_cache = nullptr;

  atomic_set(&global_shutdown, 1);
  atomic_set(&shutdown_requested, 0);
  atomic_set(&users, 0);

  lock_wait_pid = -1;
  init_waitqueue_head(&lock_wait);
  atomic_set(&lock_wait_count, 0);
  atomic_set(&lock_wait_stamp, 0);
  atomic_set(&lock_print_count, 0);
  init_completion(&lock_wait_done);

  atomic_set(&total_cow_pages, 0);
  // Repeats the static initialiser; at load this assignment wins, so a new default has to be set
  // in both places.
  kq_max_chunk_buffer = 160;
  session_count = 0;
  init_clone_globals();
}

// No constructor is given, so a fresh object holds arbitrary bytes and its user must set each
// field it later reads.
kmem_cache_kq *kmem_cache_create_kq(const char *name, size_t size) {
  return kmem_cache_create(name, size, 0, SLAB_HWCACHE_ALIGN, nullptr, nullptr);
}

// The callers run in the block request paths and in bio completion, so neither attempt may
// sleep or warn, and the second follows the first at once.
void *alloc_common(kmem_cache_kq *cache, size_t size) {
  const unsigned int gfp = GFP_ATOMIC | __GFP_NOWARN;
  void *obj;

  // With a cache, size is ignored and the cache's own object size decides, so the cache must have
  // been created for the same type.
  if (cache) {
    obj = kmem_cache_alloc(cache, gfp);
    if (!obj) obj = kmem_cache_alloc(cache, gfp);
    return obj;
  }
  obj = kmalloc(size, gfp);
  if (!obj) obj = kmalloc(size, gfp);
  return obj;
}

// The cache pointer must be in the same state as when ptr was allocated: a record taken by kmalloc
// under a null pointer would otherwise be returned to a slab it never came from.
void free_common(kmem_cache_kq *cache, void *ptr) {
  if (cache)
    kmem_cache_free(cache, ptr);
  else
    kfree(ptr);
}

struct file_copy *alloc_file_copy(struct cow_session *cs) {
  struct file_copy *fc = (struct file_copy *)alloc_common(fc_cache, sizeof(struct file_copy));

  // Only a successful allocation is counted, so a failed one needs no put_file_copy.
  if (fc) atomic_inc(&cs->fc_count);
  return fc;
}

void put_file_copy(struct file_copy *fc, struct cow_session *cs) {
  // The count drops after the memory is returned, so a zero fc_count means no unit is outstanding;
  // cs must stay valid until then.
  free_common(fc_cache, fc);
  atomic_dec(&cs->fc_count);
}

struct change_record *alloc_change_record(void) {
  return (struct change_record *)alloc_common(record_cache, sizeof(struct change_record));
}

void put_change_record(struct change_record *rc) { free_common(record_cache, rc); }

struct saved_info *alloc_saved_info(void) {
  return (struct saved_info *)alloc_common(saved_cache, sizeof(struct saved_info));
}

void put_saved_info(struct saved_info *saved_info) { free_common(saved_cache, saved_info); }

struct chunk_list *alloc_chunk_list(void) {
  return (struct chunk_list *)alloc_common(cl_cache, sizeof(struct chunk_list));
}

void put_chunk_list(struct chunk_list *cl) { free_common(cl_cache, cl); }

struct rb_cache *alloc_rb_cache(void) {
  return (struct rb_cache *)alloc_common(rb_cache, sizeof(struct rb_cache));
}

void put_rb_cache(struct rb_cache *rb) { free_common(rb_cache, rb); }

void *bp_alloc(int gfp_flags, void *data) { return kmalloc(sizeof(struct bio_pair), gfp_flags); }

void bp_free(void *bp, void *data) { kfree(bp); }

// GFP_NOIO may sleep, unlike alloc_common, so this is not for completion or spin-locked code; it
// starts no block I/O that could re-enter the driver.
struct rb_wl *alloc_rb_wl(void) {
  struct rb_wl *rbwl = (struct rb_wl *)kmalloc(sizeof(struct rb_wl), GFP_NOIO);

  if (!rbwl) rbwl = (struct rb_wl *)kmalloc(sizeof(struct rb_wl), GFP_NOIO);
  return rbwl;
}

void put_rbwl(struct rb_wl *rbwl) { kfree(rbwl); }

// Passing the whole remaining bi_size finishes the bio in one call: with 65,536 bytes left,
// bi_size falls to 0, which cow_bio_endIO needs before it signals the unit's event.
void bio_endIO(struct bio *bio, int err) { bio_endio(bio, bio->bi_size, err); }
