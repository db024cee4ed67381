// kmalloc, object caches and vmalloc on host malloc, with per-site accounting and fault
// injection.
//
// Accounting has to stay cheap enough that every allocation can pay for it. Each counting slot
// (a call site, a cache, all pages) has one counter per thread, in thread-local storage: a
// thread only ever writes its own counters, with plain loads and stores, and a reader adds up
// the counters of every live thread and what ended threads left. A block freed on another
// thread than the one that made it shows as +1 on one and -1 on the other, so the sum is exact.
//
// A kfree is checked through the header in front of the block: its magic says what handed the
// block out. Under AddressSanitizer the header is first checked to be addressable, so a wild
// pointer or a double free becomes a kernel BUG report, not a sanitizer report.
//
// A cache keeps freed objects for its next allocations, as a slab does, in a stock (below):
// host frees and mallocs of blocks another thread touched last are far dearer. A kept object
// is counted as freed, carries the freed mark (and is poisoned under AddressSanitizer), so a
// use after free or a double free is caught as for memory given back to the host.
#include "kernel/slab.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "kernel/printk.h"
#include "kernel/sched.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

#define MAGIC_KMALLOC 0x4b4d414cu
#define MAGIC_VMALLOC 0x564d414cu
#define MAGIC_OBJECT 0x4f424a43u
#define MAGIC_CACHE 0x43414348u
#define MAGIC_FREED 0x46524545u

static_assert(sizeof(struct mem_hdr_) == 16, "blocks after the header must stay 16-byte aligned");

// ---- counting slots ----

#define MAX_SLOTS 4096u

enum slot_kind { SLOT_FREE, SLOT_SITE, SLOT_CACHE, SLOT_PAGES };

struct slot_info {
  enum slot_kind kind;
  const char *file;  // sites: where the allocation is made; caches: where the cache was created
  const char *func;
  unsigned line;
  struct kmem_cache *cache;
};

// slots_lock guards slot_infos, the site table's inserts, the cache list and the list of
// counting threads; a sum of the counters holds it, so no thread leaves while it is read.
static host_lock slots_lock;
static slot_info slot_infos[MAX_SLOTS] = {{SLOT_PAGES, "(pages)", "", 0, nullptr}};
static unsigned nr_slots = 1;  // slot 0 counts all pages
static unsigned free_slots[MAX_SLOTS];
static unsigned nr_free_slots;

// The calling thread's counters: only this thread writes them, so an update is a plain load
// and store; other threads read them while summing. A thread that only frees what others
// allocated counts down without bound, hence a long.
static thread_local std::atomic<long> tl_counts[MAX_SLOTS];
static thread_local bool tl_counting;  // on the list of counting threads
static thread_local bool tl_gone;      // its thread-local teardown ran: count in retired
// What ended threads left behind, and the counts of threads past their teardown.
static std::atomic<long> retired[MAX_SLOTS];

struct counting_thread {
  std::atomic<long> *counts;
  struct list_head link;  // in counting_threads, under slots_lock
  ~counting_thread() {
    if (!counts) return;
    slots_lock.lock();
    for (unsigned i = 0; i < nr_slots; i++)
      retired[i].fetch_add(counts[i].load(std::memory_order_relaxed), std::memory_order_relaxed);
    list_del(&link);
    slots_lock.unlock();
    tl_counting = false;
    tl_gone = true;
  }
};
static LIST_HEAD(counting_threads);
static thread_local counting_thread tl_thread;

static void __attribute__((noinline)) count_slow(unsigned slot, long delta) {
  if (tl_gone) {
    retired[slot].fetch_add(delta, std::memory_order_relaxed);
    return;
  }
  slots_lock.lock();
  tl_thread.counts = tl_counts;
  list_add(&tl_thread.link, &counting_threads);
  tl_counting = true;
  slots_lock.unlock();
  tl_counts[slot].store(delta, std::memory_order_relaxed);
}

static inline void count(unsigned slot, long delta) {
  if (unlikely(!tl_counting)) return count_slow(slot, delta);
  std::atomic<long> &n = tl_counts[slot];
  n.store(n.load(std::memory_order_relaxed) + delta, std::memory_order_relaxed);
}

void mem_count_(unsigned slot, long delta) { count(slot, delta); }

// The sums of slots [0, n) over every thread. Caller holds slots_lock.
static void sum_slots(long *sums, unsigned n) {
  for (unsigned i = 0; i < n; i++) sums[i] = retired[i].load(std::memory_order_relaxed);
  struct counting_thread *t;
  list_for_each_entry(t, &counting_threads, link) {
    for (unsigned i = 0; i < n; i++) sums[i] += t->counts[i].load(std::memory_order_relaxed);
  }
}

// Caller holds slots_lock.
static long slot_live(unsigned slot) {
  long sum = retired[slot].load(std::memory_order_relaxed);
  struct counting_thread *t;
  list_for_each_entry(t, &counting_threads, link) sum += t->counts[slot].load(std::memory_order_relaxed);
  return sum;
}

// Caller holds slots_lock.
static unsigned slot_alloc(const slot_info &info) {
  unsigned slot;
  if (info.kind == SLOT_CACHE && nr_free_slots) {
    slot = free_slots[--nr_free_slots];
  } else {
    if (nr_slots == MAX_SLOTS) {
      slots_lock.unlock();
      kernel_bug(__FILE__, __LINE__, "more than %u allocation sites and caches", MAX_SLOTS);
    }
    slot = nr_slots++;
  }
  slot_infos[slot] = info;
  return slot;
}

// ---- call sites ----

// Sites are interned by the address of their file name and their line: both are fixed for a
// call site, so a lookup is a hash probe without a lock. Entries are published complete and
// never removed.
struct site_rec {
  const char *file;
  unsigned line;
  unsigned slot;
};

#define SITE_TABLE_BITS 13
#define SITE_TABLE_SIZE (1u << SITE_TABLE_BITS)
static std::atomic<site_rec *> site_table[SITE_TABLE_SIZE];
static site_rec site_recs[MAX_SLOTS];
static unsigned nr_site_recs;

static inline unsigned site_hash(const char *file, unsigned line) {
  uint64_t h = ((uint64_t)(uintptr_t)file ^ ((uint64_t)line << 40)) * 0x9E3779B97F4A7C15ull;
  return (unsigned)(h >> (64 - SITE_TABLE_BITS));
}

static unsigned __attribute__((noinline)) site_insert(const alloc_site &site, unsigned h) {
  const char *file = site.file_name();
  unsigned line = site.line();
  slots_lock.lock();
  for (unsigned i = h;; i = (i + 1) & (SITE_TABLE_SIZE - 1)) {
    site_rec *r = site_table[i].load(std::memory_order_relaxed);
    if (r && r->file == file && r->line == line) {
      slots_lock.unlock();
      return r->slot;
    }
    if (r) continue;
    site_rec *rec = &site_recs[nr_site_recs++];
    rec->file = file;
    rec->line = line;
    rec->slot = slot_alloc({SLOT_SITE, file, site.function_name(), line, nullptr});
    site_table[i].store(rec, std::memory_order_release);
    slots_lock.unlock();
    return rec->slot;
  }
}

static unsigned __attribute__((noinline)) site_lookup(const alloc_site &site) {
  const char *file = site.file_name();
  unsigned line = site.line();
  unsigned h = site_hash(file, line);
  for (unsigned i = h;; i = (i + 1) & (SITE_TABLE_SIZE - 1)) {
    site_rec *r = site_table[i].load(std::memory_order_acquire);
    if (!r) return site_insert(site, h);
    if (r->file == file && r->line == line) return r->slot;
  }
}

// In front of the table, each thread keeps the slots of the sites it used last, keyed by the
// site's one-word identity: with the standard library here, source_location is a pointer to a
// record the compiler makes per call site, so equal words are the same site.
#define SITE_CACHE_SIZE 64u
static thread_local struct {
  uintptr_t key;
  unsigned slot;
} tl_sites[SITE_CACHE_SIZE];

static inline unsigned site_slot(const alloc_site &site) {
  if constexpr (sizeof(alloc_site) == sizeof(uintptr_t) && std::is_trivially_copyable_v<alloc_site>) {
    uintptr_t key = __builtin_bit_cast(uintptr_t, site);
    auto &e = tl_sites[(key >> 3) % SITE_CACHE_SIZE];
    if (likely(e.key == key)) return e.slot;
    unsigned slot = site_lookup(site);
    e.key = key;
    e.slot = slot;
    return slot;
  }
  return site_lookup(site);
}

unsigned mem_site_slot_(const alloc_site &site) { return site_slot(site); }

// ---- fault injection ----

static std::atomic<int> fault_armed;
static std::atomic<long> fault_hits;
static host_lock fault_lock;
static struct {
  struct mem_fault f;
  char cache[64];
  char create_name[64];
  long seen;  // matching allocations since the fault was set
  uint64_t rng;
} fault;

static uint64_t splitmix64(uint64_t *state) {
  uint64_t z = (*state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// Caller holds fault_lock.
static bool fault_matches(enum mem_kind_ kind, gfp_t gfp, const char *name) {
  const struct mem_fault &f = fault.f;
  if (f.pages && kind != MEM_PAGE_) return false;
  if (fault.cache[0] && (kind != MEM_CACHE_ || strcmp(name, fault.cache) != 0)) return false;
  if (fault.create_name[0] && (kind != MEM_CACHE_CREATE_ || strcmp(name, fault.create_name) != 0)) return false;
  if (f.gfp_any && !(gfp & f.gfp_any)) return false;
  if (f.atomic_only && (gfp & __GFP_WAIT)) return false;
  long n = ++fault.seen;
  long first = f.nth > 0 ? f.nth : 1;
  long len = f.count > 0 ? f.count : (f.nth > 0 ? 1 : 0);
  if (n < first || (len && n >= first + len)) return false;
  if (f.probability > 0 && f.probability < 1) {
    double r = (double)(splitmix64(&fault.rng) >> 11) * 0x1.0p-53;
    if (r >= f.probability) return false;
  }
  return true;
}

// The page order an allocation of size bytes takes, for the failure report.
static unsigned order_of(size_t size) {
  return size <= 4096 ? 0 : (unsigned)(64 - __builtin_clzll((unsigned long long)size - 1)) - 12;
}

static void __attribute__((noinline)) report_failure(gfp_t gfp, size_t size) {
  if (gfp & __GFP_NOWARN) return;
  unsigned order = order_of(size);
  struct task_struct *t = current;
  printk(KERN_WARNING "%s: page allocation failure. order:%u, mode:0x%x\n", t ? t->comm : "(no task)", order, gfp);
}

static bool __attribute__((noinline)) fault_check(enum mem_kind_ kind, gfp_t gfp, const char *name, size_t size) {
  fault_lock.lock();
  bool fail = fault_armed.load(std::memory_order_relaxed) && fault_matches(kind, gfp, name);
  fault_lock.unlock();
  if (!fail) return false;
  fault_hits.fetch_add(1, std::memory_order_relaxed);
  report_failure(gfp, size);
  return true;
}

static inline bool fault_fails(enum mem_kind_ kind, gfp_t gfp, const char *name, size_t size) {
  if (likely(!fault_armed.load(std::memory_order_relaxed))) return false;
  return fault_check(kind, gfp, name, size);
}

int mem_fault_fails_(enum mem_kind_ kind, gfp_t gfp, const char *name, size_t size) {
  return fault_fails(kind, gfp, name, size);
}

static void copy_name(char *dst, size_t len, const char *src) { snprintf(dst, len, "%s", src ? src : ""); }

void mem_fault_set(const struct mem_fault *f) {
  fault_lock.lock();
  fault.f = *f;
  copy_name(fault.cache, sizeof fault.cache, f->cache);
  copy_name(fault.create_name, sizeof fault.create_name, f->create_name);
  fault.f.cache = fault.f.create_name = nullptr;
  fault.seen = 0;
  fault.rng = f->seed;
  fault_hits.store(0, std::memory_order_relaxed);
  fault_armed.store(1, std::memory_order_relaxed);
  fault_lock.unlock();
}

void mem_fault_clear() {
  fault_lock.lock();
  fault_armed.store(0, std::memory_order_relaxed);
  fault_lock.unlock();
}

long mem_fault_hits() { return fault_hits.load(std::memory_order_relaxed); }

// ---- headers ----

struct mem_hdr_ *mem_hdr_of_(const void *ptr) {
  if ((uintptr_t)ptr % 16) return nullptr;
  struct mem_hdr_ *h = (struct mem_hdr_ *)ptr - 1;
#if defined(__SANITIZE_ADDRESS__)
  if (__asan_region_is_poisoned(h, sizeof *h)) return nullptr;
#endif
  return h;
}

static const char *what_block(const struct mem_hdr_ *h) {
  if (!h) return "not a live allocation (freed already, or never allocated)";
  switch (h->magic) {
    case MAGIC_KMALLOC: return "a kmalloc block";
    case MAGIC_VMALLOC: return "a vmalloc block";
    case MAGIC_OBJECT: return "a cache object";
    case MAGIC_FREED: return "freed already";
    default: return "not a live allocation (freed already, or never allocated)";
  }
}

[[noreturn]] static void bad_free(const char *who, const void *ptr, const struct mem_hdr_ *h) {
  kernel_bug(__FILE__, __LINE__, "%s of %p, which is %s", who, ptr, what_block(h));
}

// Small blocks, the common case, are filled with a few overlapping 16-byte stores.
static inline void fill_new(void *p, size_t size, gfp_t flags) {
  unsigned char byte = (flags & __GFP_ZERO) ? 0 : MEM_POISON_BYTE_;
  if (size < 16 || size > 64) {
    memset(p, byte, size);
    return;
  }
  unsigned char pattern[16];
  memset(pattern, byte, sizeof pattern);
  char *c = (char *)p;
  memcpy(c, pattern, 16);
  memcpy(c + size - 16, pattern, 16);
  if (size > 32) {
    memcpy(c + 16, pattern, 16);
    memcpy(c + size - 32, pattern, 16);
  }
}

static inline void poison_block(char *base, size_t len) {
#if defined(__SANITIZE_ADDRESS__)
  ASAN_POISON_MEMORY_REGION(base, len);
#endif
}

static inline void unpoison_block(char *base, size_t len) {
#if defined(__SANITIZE_ADDRESS__)
  ASAN_UNPOISON_MEMORY_REGION(base, len);
#endif
}

// ---- stocks of freed blocks ----
//
// Each thread that frees or allocates through a stock has a magazine of its own in front of
// the stock's shared depot, as the kernel's per-CPU array caches: a thread mostly takes back
// what it freed without touching a shared line, and blocks that flow from one thread to
// another (a bio made by a reader, freed by a completion thread) move between magazine and
// depot half a magazine at a time. The magazine's own lock is only ever contended by a drain
// (the stock's destruction, its thread's exit), so the fast path is two uncontended atomics.
//
// Lock order: slots_lock (the list of a stock's magazines, the threads' tables), a magazine's
// lock, the depot's lock.

#define MAG_MAX 32u
#define DEPOT_MAX 4096u

struct mem_stock_ {
  u64 id;  // never reused, so a thread's table entry of a destroyed stock never matches
  unsigned mag_max;  // blocks a magazine holds
  unsigned depot_max;
  void (*release)(void *owner, void *item);
  void *owner;
  struct list_head mags;  // every thread's magazine, under slots_lock
  char pad_[64];
  host_lock depot_lock;
  unsigned nr_depot;
  void **depot;
};

struct stock_mag {
  host_lock lock;
  struct mem_stock_ *stock;  // null once the stock drained it; under slots_lock and lock
  struct list_head link;     // in stock->mags, under slots_lock
  unsigned n;
  void *items[MAG_MAX];
};

static std::atomic<u64> next_stock_id{1};

struct mem_stock_ *mem_stock_create_(size_t block_bytes, void (*release)(void *owner, void *item), void *owner) {
  auto *s = new mem_stock_();
  s->id = next_stock_id.fetch_add(1, std::memory_order_relaxed);
  // Big blocks are held in fewer numbers: a stock keeps at most a few MiB for reuse.
  size_t per_mag = (256u << 10) / (block_bytes ? block_bytes : 1), in_depot = (8u << 20) / (block_bytes ? block_bytes : 1);
  s->mag_max = (unsigned)max_t(size_t, 2, min_t(size_t, per_mag, MAG_MAX));
  s->depot_max = (unsigned)max_t(size_t, 2 * s->mag_max, min_t(size_t, in_depot, DEPOT_MAX));
  s->release = release;
  s->owner = owner;
  INIT_LIST_HEAD(&s->mags);
  s->depot = new void *[s->depot_max];
  return s;
}

// The calling thread's magazines, by stock id in a small open-addressed table.
#define TL_MAGS 64u
struct tl_mag_entry {
  u64 id;
  struct stock_mag *mag;
};
struct tl_mag_table {
  tl_mag_entry e[TL_MAGS];
  ~tl_mag_table();
};
static thread_local tl_mag_table tl_mags;
static thread_local bool tl_mags_gone;  // past its teardown: the thread uses the depots only

// Moves up to n blocks from the magazine to the depot, releasing what the depot has no room
// for. Caller holds the magazine's lock.
static void mag_spill(struct mem_stock_ *s, struct stock_mag *m, unsigned n) {
  void *spare[MAG_MAX];
  unsigned nr_spare = 0;
  s->depot_lock.lock();
  for (; n && m->n; n--) {
    void *item = m->items[--m->n];
    if (s->nr_depot < s->depot_max)
      s->depot[s->nr_depot++] = item;
    else
      spare[nr_spare++] = item;
  }
  s->depot_lock.unlock();
  while (nr_spare) s->release(s->owner, spare[--nr_spare]);
}

// A thread's end: its blocks go to the depots of the stocks still there.
tl_mag_table::~tl_mag_table() {
  tl_mags_gone = true;
  slots_lock.lock();
  for (auto &ent : e) {
    struct stock_mag *m = ent.mag;
    if (!m) continue;
    m->lock.lock();
    if (m->stock) {
      mag_spill(m->stock, m, m->n);
      list_del(&m->link);
    }
    m->lock.unlock();
    delete m;
    ent = {};
  }
  slots_lock.unlock();
}

// Slow path: the calling thread's first use of s. Sweeps the entries of destroyed stocks.
static struct stock_mag *__attribute__((noinline)) mag_create(struct mem_stock_ *s) {
  if (tl_mags_gone) return nullptr;
  struct stock_mag *m = nullptr;
  slots_lock.lock();
  // The live entries are put back in probe order, so that no gap hides one from mag_of.
  tl_mag_entry live[TL_MAGS];
  unsigned nr_live = 0;
  for (auto &ent : tl_mags.e) {
    if (ent.mag && !ent.mag->stock)
      delete ent.mag;
    else if (ent.mag)
      live[nr_live++] = ent;
    ent = {};
  }
  for (unsigned k = 0; k < nr_live; k++) {
    for (unsigned i = 0;; i++) {
      tl_mag_entry &ent = tl_mags.e[(live[k].id + i) % TL_MAGS];
      if (ent.mag) continue;
      ent = live[k];
      break;
    }
  }
  for (unsigned i = 0; i < TL_MAGS; i++) {
    tl_mag_entry &ent = tl_mags.e[(s->id + i) % TL_MAGS];
    if (ent.mag) continue;
    m = new stock_mag();
    m->stock = s;
    list_add(&m->link, &s->mags);
    ent.id = s->id;
    ent.mag = m;
    break;
  }
  slots_lock.unlock();
  return m;  // null with a full table: this thread then uses the depot directly
}

static inline struct stock_mag *mag_of(struct mem_stock_ *s) {
  for (unsigned i = 0; i < TL_MAGS; i++) {
    tl_mag_entry &ent = tl_mags.e[(s->id + i) % TL_MAGS];
    if (ent.id == s->id) return ent.mag;
    if (!ent.mag) break;
  }
  return mag_create(s);
}

void *mem_stock_get_(struct mem_stock_ *s) {
  struct stock_mag *m = mag_of(s);
  void *item = nullptr;
  if (unlikely(!m)) {
    s->depot_lock.lock();
    if (s->nr_depot) item = s->depot[--s->nr_depot];
    s->depot_lock.unlock();
    return item;
  }
  m->lock.lock();
  if (!m->n) {
    s->depot_lock.lock();
    while (m->n < s->mag_max / 2 && s->nr_depot) m->items[m->n++] = s->depot[--s->nr_depot];
    s->depot_lock.unlock();
  }
  if (m->n) item = m->items[--m->n];
  m->lock.unlock();
  return item;
}

void mem_stock_put_(struct mem_stock_ *s, void *item) {
  struct stock_mag *m = mag_of(s);
  if (unlikely(!m)) {
    s->depot_lock.lock();
    bool kept = s->nr_depot < s->depot_max;
    if (kept) s->depot[s->nr_depot++] = item;
    s->depot_lock.unlock();
    if (!kept) s->release(s->owner, item);
    return;
  }
  m->lock.lock();
  if (m->n == s->mag_max) mag_spill(s, m, s->mag_max / 2);
  m->items[m->n++] = item;
  m->lock.unlock();
}

// Caller holds slots_lock.
static long stock_count(struct mem_stock_ *s) {
  long n = 0;
  struct stock_mag *m;
  list_for_each_entry(m, &s->mags, link) {
    m->lock.lock();
    n += m->n;
    m->lock.unlock();
  }
  s->depot_lock.lock();
  n += s->nr_depot;
  s->depot_lock.unlock();
  return n;
}

long mem_stock_count_(struct mem_stock_ *s) {
  slots_lock.lock();
  long n = stock_count(s);
  slots_lock.unlock();
  return n;
}

void mem_stock_destroy_(struct mem_stock_ *s) {
  slots_lock.lock();
  struct stock_mag *m, *n;
  list_for_each_entry_safe(m, n, &s->mags, link) {
    m->lock.lock();
    while (m->n) s->release(s->owner, m->items[--m->n]);
    m->stock = nullptr;  // its thread frees it at its next table sweep or its end
    list_del(&m->link);
    m->lock.unlock();
  }
  slots_lock.unlock();
  s->depot_lock.lock();
  while (s->nr_depot) s->release(s->owner, s->depot[--s->nr_depot]);
  s->depot_lock.unlock();
  delete[] s->depot;
  delete s;
}

// ---- kmalloc and vmalloc ----

// kmalloc blocks of up to 4 KiB come from size classes of powers of two, each with a stock of
// freed blocks (as the kernel's size-N caches): small blocks made on one thread and freed on
// another are the common case of the request paths. The header keeps the size asked; under
// AddressSanitizer the rest of the class stays poisoned, so an overrun is still caught, and
// freed blocks go straight back to the host.
#define KMALLOC_CLASSES 8  // 32 bytes to 4 KiB
#define KMALLOC_CLASS_MIN 32u

static inline int kmalloc_class(u32 magic, size_t size) {
  if (magic != MAGIC_KMALLOC || size > (KMALLOC_CLASS_MIN << (KMALLOC_CLASSES - 1))) return -1;
  return size <= KMALLOC_CLASS_MIN ? 0 : 64 - __builtin_clzll((unsigned long long)size - 1) - 5;
}

static void kmalloc_release(void *owner, void *item) {
  unpoison_block((char *)item, sizeof(struct mem_hdr_) + ((size_t)KMALLOC_CLASS_MIN << (uintptr_t)owner));
  free(item);
}

struct kmalloc_stocks {
  struct mem_stock_ *of[KMALLOC_CLASSES];
  kmalloc_stocks() {
    for (uintptr_t c = 0; c < KMALLOC_CLASSES; c++)
      of[c] = mem_stock_create_(sizeof(struct mem_hdr_) + (KMALLOC_CLASS_MIN << c), kmalloc_release, (void *)c);
  }
};

static struct mem_stock_ *kmalloc_stock(int cls) {
  static kmalloc_stocks stocks;  // made at the first kmalloc, whenever that is
  return stocks.of[cls];
}

static void *block_alloc(u32 magic, size_t size, gfp_t flags, const alloc_site &site) {
  int cls = kmalloc_class(magic, size);
  struct mem_hdr_ *h = nullptr;
  if (cls >= 0) {
    h = (struct mem_hdr_ *)mem_stock_get_(kmalloc_stock(cls));
    if (h) unpoison_block((char *)h, sizeof *h + size);
    else h = (struct mem_hdr_ *)malloc(sizeof(struct mem_hdr_) + (KMALLOC_CLASS_MIN << cls));
    if (h) poison_block((char *)(h + 1) + size, (KMALLOC_CLASS_MIN << cls) - size);
  } else if (size <= SIZE_MAX - sizeof(struct mem_hdr_)) {
    // Only a vmalloc size can come so near the top that the header would wrap it.
    h = (struct mem_hdr_ *)malloc(sizeof(struct mem_hdr_) + size);
  }
  if (unlikely(!h)) {
    report_failure(flags, size);
    return nullptr;
  }
  unsigned slot = site_slot(site);
  h->magic = magic;
  h->slot = slot;
  h->size = size;
  count(slot, 1);
  fill_new(h + 1, size, flags);
  return h + 1;
}

static void block_free(u32 magic, const char *who, const void *ptr) {
  struct mem_hdr_ *h = mem_hdr_of_(ptr);
  if (unlikely(!h || h->magic != magic)) bad_free(who, ptr, h);
  count(h->slot, -1);
  mem_hdr_mark_freed_(h, MAGIC_FREED);
  int cls = kmalloc_class(magic, h->size);
#if defined(__SANITIZE_ADDRESS__)
  cls = -1;  // the sanitizer's own quarantine reports a use after free with the stack of the free
#endif
  if (cls < 0) {
    free(h);
    return;
  }
  poison_block((char *)h, sizeof *h + (KMALLOC_CLASS_MIN << cls));
  mem_stock_put_(kmalloc_stock(cls), h);
}

void *kmalloc(size_t size, gfp_t flags, alloc_site site) {
  if (flags & __GFP_WAIT) might_sleep_(site.file_name(), site.line());
  if (unlikely(size > KMALLOC_MAX_SIZE)) {
    if (!(flags & __GFP_NOWARN))
      printk(KERN_WARNING "kmalloc: %zu bytes asked at %s:%u, more than the largest block (%lu)\n", size,
             site.file_name(), site.line(), KMALLOC_MAX_SIZE);
    return nullptr;
  }
  if (unlikely(fault_fails(MEM_KMALLOC_, flags, nullptr, size))) return nullptr;
  return block_alloc(MAGIC_KMALLOC, size, flags, site);
}

void *kzalloc(size_t size, gfp_t flags, alloc_site site) { return kmalloc(size, flags | __GFP_ZERO, site); }

void kfree(const void *ptr) {
  if (!ptr) return;
  block_free(MAGIC_KMALLOC, "kfree", ptr);
}

void *vmalloc(unsigned long size, alloc_site site) {
  might_sleep_(site.file_name(), site.line());
  if (!size) return nullptr;
  if (fault_fails(MEM_VMALLOC_, GFP_KERNEL, nullptr, size)) return nullptr;
  return block_alloc(MAGIC_VMALLOC, size, GFP_KERNEL, site);
}

void vfree(void *addr) {
  if (!addr) return;
  BUG_ON(in_interrupt());
  block_free(MAGIC_VMALLOC, "vfree", addr);
}

// ---- object caches ----

struct kmem_cache {
  u32 magic;
  char *name;
  size_t size;
  size_t off;    // from the start of the host block to the object: the header fits before it
  size_t block;  // host block size: off and the object, rounded up to the alignment off
  unsigned long flags;
  kmem_ctor_fn ctor, dtor;
  unsigned slot;
  struct list_head link;  // in caches, under slots_lock
  struct mem_stock_ *stock;  // freed objects kept for reuse, by block
};

static inline char *cache_block_of(struct kmem_cache *cache, struct mem_hdr_ *h) { return (char *)(h + 1) - cache->off; }

// A kept object's block back to the host.
static void cache_release(void *owner, void *item) {
  auto *cache = (struct kmem_cache *)owner;
  unpoison_block((char *)item, cache->block);
  free(item);
}

static LIST_HEAD(caches);
static long nr_caches;

// Caller holds slots_lock.
static struct kmem_cache *cache_by_name(const char *name) {
  struct kmem_cache *c;
  list_for_each_entry(c, &caches, link) {
    if (strcmp(c->name, name) == 0) return c;
  }
  return nullptr;
}

static void check_cache(struct kmem_cache *cache, const char *who) {
  if (unlikely(!cache || cache->magic != MAGIC_CACHE))
    kernel_bug(__FILE__, __LINE__, "%s on %p, which is not a live cache", who, (void *)cache);
}

kmem_cache_t *kmem_cache_create(const char *name, size_t size, size_t align, unsigned long flags,
                                kmem_ctor_fn ctor, kmem_ctor_fn dtor, alloc_site site) {
  might_sleep_(site.file_name(), site.line());
  if (!name || !size || size > KMALLOC_MAX_SIZE || (align & (align - 1)))
    kernel_bug(__FILE__, __LINE__, "kmem_cache_create(%s, %zu, %zu): bad arguments", name ? name : "(null)", size,
               align);
  if (fault_fails(MEM_CACHE_CREATE_, GFP_KERNEL, name, 0)) return nullptr;
  auto *c = new kmem_cache();
  c->magic = MAGIC_CACHE;
  c->name = strdup(name);
  c->size = size;
  if (flags & SLAB_HWCACHE_ALIGN) {
    size_t line = L1_CACHE_BYTES;
    while (line > 16 && size <= line / 2) line /= 2;
    if (align < line) align = line;
  }
  c->off = align > 16 ? align : 16;
  c->block = (c->off + size + c->off - 1) & ~(c->off - 1);
  c->flags = flags;
  c->ctor = ctor;
  c->dtor = dtor;
  c->stock = mem_stock_create_(c->block, cache_release, c);
  slots_lock.lock();
  if (cache_by_name(name)) {
    slots_lock.unlock();
    printk(KERN_ERR "kmem_cache_create: duplicate cache %s\n", name);
    mem_stock_destroy_(c->stock);
    free(c->name);
    delete c;
    return nullptr;
  }
  c->slot = slot_alloc({SLOT_CACHE, site.file_name(), site.function_name(), site.line(), c});
  list_add_tail(&c->link, &caches);
  nr_caches++;
  slots_lock.unlock();
  return c;
}

void *kmem_cache_alloc(kmem_cache_t *cache, gfp_t flags, alloc_site site) {
  if (flags & __GFP_WAIT) might_sleep_(site.file_name(), site.line());
  check_cache(cache, "kmem_cache_alloc");
  if (unlikely(fault_fails(MEM_CACHE_, flags, cache->name, cache->size))) return nullptr;
  char *base = (char *)mem_stock_get_(cache->stock);
  if (base)
    unpoison_block(base, cache->block);
  else
    base = (char *)(cache->off > 16 ? aligned_alloc(cache->off, cache->block) : malloc(cache->block));
  if (unlikely(!base)) {
    report_failure(flags, cache->size);
    return nullptr;
  }
  void *obj = base + cache->off;
  struct mem_hdr_ *h = (struct mem_hdr_ *)obj - 1;
  unsigned slot = site_slot(site);
  h->magic = MAGIC_OBJECT;
  h->slot = slot;
  h->cache = cache;
  count(slot, 1);
  count(cache->slot, 1);
  if (cache->ctor)
    cache->ctor(obj, cache, SLAB_CTOR_CONSTRUCTOR);
  else
    fill_new(obj, cache->size, flags);
  return obj;
}

void kmem_cache_free(kmem_cache_t *cache, void *obj) {
  check_cache(cache, "kmem_cache_free");
  if (unlikely(!obj)) kernel_bug(__FILE__, __LINE__, "kmem_cache_free(%s) of a null object", cache->name);
  struct mem_hdr_ *h = mem_hdr_of_(obj);
  if (unlikely(!h || h->magic != MAGIC_OBJECT)) bad_free("kmem_cache_free", obj, h);
  if (unlikely(h->cache != cache))
    kernel_bug(__FILE__, __LINE__, "kmem_cache_free(%s) of %p, an object of cache %s", cache->name, obj,
               h->cache->name);
  if (cache->dtor) cache->dtor(obj, cache, 0);
  count(h->slot, -1);
  count(cache->slot, -1);
  mem_hdr_mark_freed_(h, MAGIC_FREED);
  char *base = (char *)obj - cache->off;
  poison_block(base, cache->block);
  mem_stock_put_(cache->stock, base);
}

int kmem_cache_destroy(kmem_cache_t *cache) {
  check_cache(cache, "kmem_cache_destroy");
  might_sleep();
  slots_lock.lock();
  long live = slot_live(cache->slot);
  if (live) {
    slots_lock.unlock();
    kernel_bug(__FILE__, __LINE__, "kmem_cache_destroy(%s): %ld objects still in use", cache->name, live);
  }
  list_del(&cache->link);
  nr_caches--;
  slot_infos[cache->slot].kind = SLOT_FREE;
  free_slots[nr_free_slots++] = cache->slot;
  slots_lock.unlock();
  mem_stock_destroy_(cache->stock);
  cache->magic = MAGIC_FREED;
  free(cache->name);
  delete cache;
  return 0;
}

const char *kmem_cache_name(kmem_cache_t *cache) {
  check_cache(cache, "kmem_cache_name");
  return cache->name;
}

size_t kmem_cache_size(kmem_cache_t *cache) {
  check_cache(cache, "kmem_cache_size");
  return cache->size;
}

// ---- accounting ----

// The sums of every slot in use, with slots_lock held while the caller reads slot_infos.
struct slot_sums {
  long *sum;
  unsigned n;
  slot_sums() {
    slots_lock.lock();
    n = nr_slots;
    sum = new long[n];
    sum_slots(sum, n);
  }
  ~slot_sums() {
    slots_lock.unlock();
    delete[] sum;
  }
};

long mem_live_at(const char *file_part) {
  slot_sums s;
  long total = 0;
  for (unsigned i = 0; i < s.n; i++)
    if (slot_infos[i].kind == SLOT_SITE && strstr(slot_infos[i].file, file_part)) total += s.sum[i];
  return total;
}

long mem_live_allocations() { return mem_live_at(""); }

long mem_live_in_cache(const char *cache_name) {
  slots_lock.lock();
  struct kmem_cache *c = cache_by_name(cache_name);
  long live = c ? slot_live(c->slot) : 0;
  slots_lock.unlock();
  return live;
}

long mem_kept_in_cache(const char *cache_name) {
  slots_lock.lock();
  struct kmem_cache *c = cache_by_name(cache_name);
  long n = c ? stock_count(c->stock) : 0;
  slots_lock.unlock();
  return n;
}

long mem_live_pages() {
  slots_lock.lock();
  long live = slot_live(MEM_PAGES_SLOT_);
  slots_lock.unlock();
  return live;
}

long mem_live_caches() {
  slots_lock.lock();
  long n = nr_caches;
  slots_lock.unlock();
  return n;
}

// Writes the report into buf; returns the number of leaks (sites with live blocks, plus caches).
static long leak_report(char *buf, size_t len, long *live_total) {
  size_t at = 0;
  long leaks = 0, total = 0;
  auto put = [&](const char *fmt, auto... args) {
    if (at + 1 >= len) return;
    int n = snprintf(buf + at, len - at, fmt, args...);
    if (n > 0) at += (size_t)n < len - at ? (size_t)n : len - at - 1;
  };
  if (len) buf[0] = 0;
  slot_sums s;
  for (unsigned i = 0; i < s.n; i++) {
    const slot_info &si = slot_infos[i];
    if (si.kind != SLOT_SITE || !s.sum[i]) continue;
    put("%s:%u (%s): %ld live\n", si.file, si.line, si.func, s.sum[i]);
    total += s.sum[i];
    leaks++;
  }
  struct kmem_cache *c;
  list_for_each_entry(c, &caches, link) {
    const slot_info &si = slot_infos[c->slot];
    put("cache %s (created at %s:%u): not destroyed, %ld live objects\n", c->name, si.file, si.line, s.sum[c->slot]);
    leaks++;
  }
  if (live_total) *live_total = total;
  return leaks;
}

void mem_report_leaks(char *buf, size_t len) { leak_report(buf, len, nullptr); }

void mem_init() {
  mem_fault_clear();
  fault_hits.store(0, std::memory_order_relaxed);
}

void mem_exit() {
  mem_fault_clear();
  static char report[16384];
  long live = 0;
  long leaks = leak_report(report, sizeof report, &live);
  if (!leaks) return;
  host_log(report);
  for (char *line = report; *line;) {
    char *end = strchr(line, '\n');
    if (end) *end = 0;
    printk(KERN_ERR "memory leak: %s\n", line);
    if (!end) break;
    line = end + 1;
  }
  kernel_bug(__FILE__, __LINE__, "memory leaked at shutdown: %ld live allocations, %ld caches not destroyed (see the "
                                 "\"memory leak:\" lines); first: %.300s",
             live, mem_live_caches(), report);
}
