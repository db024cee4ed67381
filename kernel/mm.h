// Order-0 pages: struct page with 4,096 bytes of data (page-aligned, not zeroed unless
// __GFP_ZERO), `private` for its owner, a reference count starting at 1; kmap/kmap_atomic give
// the data address. Pages are counted per site like every allocation. The per-CPU page
// statistics keep nr_dirty.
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

// Only order 0 is supported; a larger order is a reported bug. Null on failure. A mask with
// __GFP_WAIT may sleep.
struct page *alloc_pages(gfp_t gfp, unsigned int order, ALLOC_SITE);
struct page *__alloc_pages(gfp_t gfp, unsigned int order, ALLOC_SITE);
#define alloc_page(gfp) alloc_pages((gfp), 0)
// Both drop one reference and free the page at the last; dropping a reference of a free page,
// or of something alloc_pages did not return, is a reported bug.
void __free_pages(struct page *page, unsigned int order);
#define __free_page(p) __free_pages((p), 0)
static inline void get_page(struct page *p) { atomic_inc(&p->_count); }
void put_page(struct page *p);
static inline int page_count(struct page *p) { return atomic_read(&p->_count); }

static inline void *page_address(struct page *p) { return p->virt; }
// kmap may sleep (for a mapping slot, on a machine with high memory). kmap_atomic does not, and
// its caller is in atomic context until kunmap_atomic: a sleep in between is reported.
void *kmap(struct page *p);
static inline void kunmap(struct page *p) {}
enum km_type { KM_USER0, KM_USER1, KM_BIO_SRC_IRQ, KM_BIO_DST_IRQ, KM_IRQ0, KM_IRQ1 };
void *kmap_atomic(struct page *p, enum km_type type);
void kunmap_atomic(void *addr, enum km_type type);

// A page statistic reads and updates like an unsigned long field (`page_states.nr_dirty += 3`),
// but every update is atomic: the kernel keeps one copy per CPU and changes it with interrupts
// disabled, while here the CPUs are threads sharing the one copy.
struct page_stat {
  std::atomic<unsigned long> v;
  operator unsigned long() const { return v.load(std::memory_order_relaxed); }
  page_stat &operator=(unsigned long x) {
    v.store(x, std::memory_order_relaxed);
    return *this;
  }
  page_stat &operator+=(unsigned long d) {
    v.fetch_add(d, std::memory_order_relaxed);
    return *this;
  }
  page_stat &operator-=(unsigned long d) {
    v.fetch_sub(d, std::memory_order_relaxed);
    return *this;
  }
  page_stat &operator++() { return *this += 1; }
  page_stat &operator--() { return *this -= 1; }
  unsigned long operator++(int) { return v.fetch_add(1, std::memory_order_relaxed); }
  unsigned long operator--(int) { return v.fetch_sub(1, std::memory_order_relaxed); }
};

struct page_state {
  page_stat nr_dirty;
};
extern struct page_state page_states;  // one CPU: the only copy
#define mod_page_state(member, delta) (page_states.member += (delta))
#define inc_page_state(member) mod_page_state(member, 1)
#define dec_page_state(member) (page_states.member -= 1)
