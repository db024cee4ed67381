// The few helpers of later kernels the driver leans on, written once here with what the 2.6
// kernels it is built for offer, so that the rest of the driver calls 2.6 interfaces only.
// Included through cow.h; every helper may be used in any context its allocation mask allows.
#pragma once

#include <cstring>

#include "kernel/mm.h"
#include "kernel/slab.h"

// A zeroed allocation: kmalloc, then memset. Null on failure. The allocation is counted at
// the caller's place, like every other.
static inline void *xsn_kzalloc(size_t size, unsigned int gfp_mask, ALLOC_SITE) {
  void *p = kmalloc(size, gfp_mask, site);

  if (p) memset(p, 0, size);
  return p;
}

// The page's private word (page->private, which the language the driver is written in cannot
// name directly).
static inline unsigned long xsn_page_private(struct page *page) { return page_private(page); }
static inline void xsn_set_page_private(struct page *page, unsigned long v) { set_page_private(page, v); }
