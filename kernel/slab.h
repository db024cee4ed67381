// General and object-cache allocation, vmalloc, and the allocation accounting and fault
// injection that every allocation of the driver goes through.
//
// GFP masks say whether an allocation may sleep (__GFP_WAIT) and start I/O; one that may
// sleep checks might_sleep. Every live allocation is counted per call site and per cache, so a
// test can assert that nothing is left; kmem_cache_destroy of a cache with live objects is a
// reported bug. Any allocation can be made to fail on demand (see fault injection below).
#pragma once

#include <source_location>

#include "kernel/types.h"

typedef unsigned int gfp_t;
#define __GFP_WAIT 0x10u
#define __GFP_HIGH 0x20u
#define __GFP_IO 0x40u
#define __GFP_FS 0x80u
#define __GFP_NOWARN 0x200u
#define __GFP_ZERO 0x8000u
#define GFP_ATOMIC (__GFP_HIGH)
#define GFP_NOIO (__GFP_WAIT)
#define GFP_NOFS (__GFP_WAIT | __GFP_IO)
#define GFP_KERNEL (__GFP_WAIT | __GFP_IO | __GFP_FS)
#define GFP_USER (__GFP_WAIT | __GFP_IO | __GFP_FS)

typedef std::source_location alloc_site;
#define ALLOC_SITE alloc_site site = alloc_site::current()

void *kmalloc(size_t size, gfp_t flags, ALLOC_SITE);
void *kzalloc(size_t size, gfp_t flags, ALLOC_SITE);
void kfree(const void *ptr);  // null is ignored; a pointer kmalloc did not return is a bug

void *vmalloc(unsigned long size, ALLOC_SITE);  // may sleep; memory is not zeroed
void vfree(void *addr);

#define SLAB_HWCACHE_ALIGN 0x00002000UL
struct kmem_cache;
typedef struct kmem_cache kmem_cache_t;
typedef void (*kmem_ctor_fn)(void *obj, kmem_cache_t *cache, unsigned long flags);

// Null on failure (an injected fault, or a name already in use).
kmem_cache_t *kmem_cache_create(const char *name, size_t size, size_t align, unsigned long flags,
                                kmem_ctor_fn ctor, kmem_ctor_fn dtor);
void *kmem_cache_alloc(kmem_cache_t *cache, gfp_t flags);
void kmem_cache_free(kmem_cache_t *cache, void *obj);
int kmem_cache_destroy(kmem_cache_t *cache);  // 0; live objects are a reported bug
const char *kmem_cache_name(kmem_cache_t *cache);
size_t kmem_cache_size(kmem_cache_t *cache);

// ---- accounting ----
long mem_live_allocations();             // kmalloc + vmalloc + cache objects + pages
long mem_live_at(const char *file_part);  // live allocations made from sites in a matching file
long mem_live_in_cache(const char *cache_name);
long mem_live_pages();
// One "site: count" line per site with live allocations, for leak reports.
void mem_report_leaks(char *buf, size_t len);

// ---- fault injection ----
// The next matching allocations fail until cleared; each selector narrows what matches.
struct mem_fault {
  long nth;                // fail the nth matching allocation from now (1 = the next), 0: all
  long count;              // how many to fail once failing starts (0: one when nth, else all)
  const char *cache;       // only allocations from this cache (by name), or null
  gfp_t gfp_any;           // only allocations whose mask has one of these bits, or 0
  int atomic_only;         // only allocations that may not sleep
  int pages;               // 1: only page allocations
  double probability;      // 0 < p < 1: each matching allocation fails with this probability
  unsigned long seed;
};
void mem_fault_set(const struct mem_fault *f);
void mem_fault_clear();
long mem_fault_hits();  // allocations failed by injection since the last set

void mem_init();
void mem_exit();  // reports leaks of the finished run as a kernel bug
