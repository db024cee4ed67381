// General and object-cache allocation, vmalloc, and the allocation accounting and fault
// injection that every allocation of the driver goes through.
//
// GFP masks say whether an allocation may sleep (__GFP_WAIT) and start I/O; one that may
// sleep checks might_sleep, one that may not is safe from any context. Every live allocation is
// counted per call site and per cache, so a test can assert that nothing is left;
// kmem_cache_destroy of a cache with live objects, and a kfree of anything kmalloc did not hand
// out, are reported bugs. Any allocation can be made to fail on demand (fault injection below).
// Memory that is not asked zeroed comes filled with a non-zero pattern, so reliance on zeroing
// shows.
#pragma once

#include <source_location>

#include "kernel/types.h"

typedef unsigned int gfp_t;
#define __GFP_WAIT 0x10u
#define __GFP_HIGH 0x20u
#define __GFP_IO 0x40u
#define __GFP_FS 0x80u
#define __GFP_NOWARN 0x200u
#define __GFP_REPEAT 0x400u
#define __GFP_ZERO 0x8000u
#define GFP_ATOMIC (__GFP_HIGH)
#define GFP_NOIO (__GFP_WAIT)
#define GFP_NOFS (__GFP_WAIT | __GFP_IO)
#define GFP_KERNEL (__GFP_WAIT | __GFP_IO | __GFP_FS)
#define GFP_USER (__GFP_WAIT | __GFP_IO | __GFP_FS)

typedef std::source_location alloc_site;
#define ALLOC_SITE alloc_site site = alloc_site::current()

// The largest block one kmalloc gives (128 KiB); a larger request fails with a warning.
#define KMALLOC_MAX_SIZE (128UL * 1024)

// Blocks are 16-byte aligned. kmalloc(0) gives a valid, distinct block.
void *kmalloc(size_t size, gfp_t flags, ALLOC_SITE);
void *kzalloc(size_t size, gfp_t flags, ALLOC_SITE);
void kfree(const void *ptr);  // null is ignored; a pointer kmalloc did not return is a bug

// May sleep; memory is not zeroed; null for size 0. vfree must not run in interrupt context.
void *vmalloc(unsigned long size, ALLOC_SITE);
void vfree(void *addr);

// SLAB_HWCACHE_ALIGN puts each object at the start of a cache line (a half or quarter line
// for objects that fit one), so that objects handed between CPUs share no line; an explicit
// align argument above 16 is honoured. Objects are at least 16-byte aligned.
#define SLAB_HWCACHE_ALIGN 0x00002000UL
#define SLAB_CTOR_CONSTRUCTOR 0x001UL  // the flags a constructor is called with
struct kmem_cache;
typedef struct kmem_cache kmem_cache_t;
typedef void (*kmem_ctor_fn)(void *obj, kmem_cache_t *cache, unsigned long flags);

// May sleep. Null on failure (an injected fault, or a name already in use). The name is copied.
// No name, a size of 0 or above KMALLOC_MAX_SIZE, or an align that is not a power of two is a
// reported bug. The constructor runs on every object handed out, the destructor on every object
// freed.
kmem_cache_t *kmem_cache_create(const char *name, size_t size, size_t align, unsigned long flags,
                                kmem_ctor_fn ctor, kmem_ctor_fn dtor, ALLOC_SITE);
void *kmem_cache_alloc(kmem_cache_t *cache, gfp_t flags, ALLOC_SITE);
void kmem_cache_free(kmem_cache_t *cache, void *obj);  // obj (not null) must come from this cache
int kmem_cache_destroy(kmem_cache_t *cache);  // may sleep; 0; live objects are a reported bug
const char *kmem_cache_name(kmem_cache_t *cache);
size_t kmem_cache_size(kmem_cache_t *cache);

// ---- accounting ----
// Counts are exact whenever no allocation is in flight; while other threads allocate they
// are a snapshot.
long mem_live_allocations();             // kmalloc + vmalloc + cache objects + pages
long mem_live_at(const char *file_part);  // live allocations made from sites in a matching file
long mem_live_in_cache(const char *cache_name);
long mem_live_pages();
long mem_live_caches();                  // caches created and not yet destroyed
// Freed objects a cache keeps for reuse (in every thread's magazine and the shared depot), and
// likewise freed pages; none of them counts as live.
long mem_kept_in_cache(const char *cache_name);
long mem_kept_pages();
// One "file:line (function): N live" line per site with live allocations, then one line per
// cache not destroyed, for leak reports. Truncated to len bytes (always terminated).
void mem_report_leaks(char *buf, size_t len);

// ---- fault injection ----
// The next matching allocations fail until cleared; each selector narrows what matches. Every
// allocation call counts: kmalloc, kzalloc, vmalloc (mask GFP_KERNEL), kmem_cache_alloc, page
// allocations, and kmem_cache_create (mask GFP_KERNEL; never matched by `cache` or `pages`,
// picked by name with `create_name`). Fault checks cost one relaxed load while none is set.
// A failed allocation logs the kernel's "page allocation failure" line unless __GFP_NOWARN.
struct mem_fault {
  long nth;                // fail the nth matching allocation from now (1 = the next), 0: all
  long count;              // how many to fail once failing starts (0: one when nth, else all)
  const char *cache;       // only object allocations from this cache (by name), or null
  gfp_t gfp_any;           // only allocations whose mask has one of these bits, or 0
  int atomic_only;         // only allocations that may not sleep
  int pages;               // 1: only page allocations
  double probability;      // 0 < p < 1: each matching allocation (within nth/count) fails with
  unsigned long seed;      //   this probability, drawn from a generator seeded with seed
  const char *create_name;  // only the creation of the cache of this name, or null
};
void mem_fault_set(const struct mem_fault *f);  // the strings are copied
void mem_fault_clear();
long mem_fault_hits();  // allocations failed by injection since the last set

// mem_init clears fault injection. mem_exit reports every leak of the finished run (live
// allocations and caches not destroyed) as a kernel bug listing the sites, and clears faults.
void mem_init();
void mem_exit();

// ---- for the stand-in's other allocators (pages); drivers do not use these ----
enum mem_kind_ { MEM_KMALLOC_, MEM_VMALLOC_, MEM_CACHE_, MEM_CACHE_CREATE_, MEM_PAGE_ };
// 1 when an injected fault fails this allocation; the failure is then already logged.
int mem_fault_fails_(enum mem_kind_ kind, gfp_t gfp, const char *name, size_t size);
// Counting slots: one per call site (interned on first use), one per cache, one for all pages.
#define MEM_PAGES_SLOT_ 0u
unsigned mem_site_slot_(const alloc_site &site);
void mem_count_(unsigned slot, long delta);
// Memory not asked to be zeroed is filled with this, so a reader of memory it never wrote sees
// garbage rather than a lucky zero.
#define MEM_POISON_BYTE_ 0x5a
// A stock of freed blocks kept for reuse: a magazine per host thread in front of a shared
// depot. What goes in is free already (counted, marked and poisoned by the caller); release
// gives a block back to the host when the stock is full and when it is destroyed. Any context.
struct mem_stock_;
struct mem_stock_ *mem_stock_create_(size_t block_bytes, void (*release)(void *owner, void *item), void *owner);
void *mem_stock_get_(struct mem_stock_ *s);  // a kept block, or null
void mem_stock_put_(struct mem_stock_ *s, void *item);
long mem_stock_count_(struct mem_stock_ *s);
void mem_stock_destroy_(struct mem_stock_ *s);  // releases every kept block, in every thread
// Every block the allocators hand out is preceded by this header.
struct mem_hdr_ {
  u32 magic;
  u32 slot;  // the allocating site's counting slot
  union {
    size_t size;
    struct kmem_cache *cache;
    void *data;
  };
};
// The header of the block at ptr when it can be read at all (aligned, and not memory a
// sanitizer knows to be freed or a red zone); null otherwise.
struct mem_hdr_ *mem_hdr_of_(const void *ptr);
// Marks a header as freed just before its memory goes back to the host. Volatile, because a
// compiler may drop a plain store before free, and a second free must find the mark wherever
// the host allocator leaves freed memory as it was.
static inline void mem_hdr_mark_freed_(struct mem_hdr_ *h, u32 magic) { *(volatile u32 *)&h->magic = magic; }
