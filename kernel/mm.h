// Order-0 pages: struct page with 4,096 bytes of data, `private` for its owner, a reference
// count; kmap/kmap_atomic give the data address. The per-CPU page statistics keep nr_dirty.
#pragma once

#include "kernel/atomic.h"
#include "kernel/list.h"
#include "kernel/slab.h"

#define PAGE_SHIFT 12
#define PAGE_SIZE (1UL << PAGE_SHIFT)
#define PAGE_MASK (~(PAGE_SIZE - 1))

struct page {
  unsigned long flags;
  atomic_t _count;
  unsigned long private_;  // the kernel's `private`, a C++ keyword: use the accessors
  struct list_head lru;
  void *virt;              // the page's 4,096 bytes
};
static inline unsigned long page_private(struct page *p) { return p->private_; }
static inline void set_page_private(struct page *p, unsigned long v) { p->private_ = v; }

// Only order 0 is supported; a larger order is a reported bug. Null on failure.
struct page *alloc_pages(gfp_t gfp, unsigned int order, ALLOC_SITE);
struct page *__alloc_pages(gfp_t gfp, unsigned int order, ALLOC_SITE);
#define alloc_page(gfp) alloc_pages((gfp), 0)
void __free_pages(struct page *page, unsigned int order);
#define __free_page(p) __free_pages((p), 0)
static inline void get_page(struct page *p) { atomic_inc(&p->_count); }
void put_page(struct page *p);  // frees the page at the last reference

static inline void *page_address(struct page *p) { return p->virt; }
static inline void *kmap(struct page *p) { return p->virt; }
static inline void kunmap(struct page *p) {}
enum km_type { KM_USER0, KM_USER1, KM_BIO_SRC_IRQ, KM_BIO_DST_IRQ, KM_IRQ0, KM_IRQ1 };
static inline void *kmap_atomic(struct page *p, enum km_type type) { return p->virt; }
static inline void kunmap_atomic(void *addr, enum km_type type) {}

struct page_state {
  unsigned long nr_dirty;
};
extern struct page_state page_states;  // one CPU: the only copy
