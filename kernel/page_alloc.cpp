// Order-0 pages on host memory: a page record with its header in front, and a page-aligned
// data block, both counted like every other allocation (per site, and in the page total).
//
// Freed pages are kept for reuse, record and data together, in a stock (kernel/slab.h): a
// process read takes and gives back hundreds of pages a call, and host allocations of that
// size grow and shrink the heap under the host's own address-space lock. A kept page is
// counted as freed and marked so; under AddressSanitizer record and data are poisoned, so a
// use after free is caught as for memory given back to the host, and a second free by the mark.
#include <cstdlib>
#include <cstring>

#include "kernel/mm.h"
#include "kernel/sched.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

// Allocation pairs one page-aligned block from the host with a page_box and hands out only the
// page inside it. Freeing steps back from that page to its header to find the block and the
// accounting slot. __free_pages and put_page each drop one reference through page_put; the call
// that brings the count to 0 undoes both counts and frees the block and the record.
#define MAGIC_PAGE 0x50414745u
#define MAGIC_PAGE_FREED 0x46524547u

struct page_state page_states;

struct page_box {
  struct mem_hdr_ hdr;
  struct page page;
};
static_assert(offsetof(page_box, page) == sizeof(struct mem_hdr_), "the header sits right before the page");

// The header stays readable: it holds the data block's address, which the leak checker must
// see, and its freed mark reports a second free.
static void box_poison(struct page_box *box, bool on) {
#if defined(__SANITIZE_ADDRESS__)
  if (on) {
    ASAN_POISON_MEMORY_REGION(box->hdr.data, PAGE_SIZE);
    ASAN_POISON_MEMORY_REGION(&box->page, sizeof box->page);
  } else {
    ASAN_UNPOISON_MEMORY_REGION(&box->page, sizeof box->page);
    ASAN_UNPOISON_MEMORY_REGION(box->hdr.data, PAGE_SIZE);
  }
#endif
}

static void box_release(void *owner, void *item) {
  auto *box = (struct page_box *)item;
  box_poison(box, false);
  free(box->hdr.data);
  delete box;
}

static struct mem_stock_ *page_stock() {
  static struct mem_stock_ *stock = mem_stock_create_(PAGE_SIZE, box_release, nullptr);
  return stock;
}

long mem_kept_pages() { return mem_stock_count_(page_stock()); }

struct page *__alloc_pages(gfp_t gfp, unsigned int order, alloc_site site) {
  if (order) kernel_bug(__FILE__, __LINE__, "alloc_pages of order %u: only order 0 is supported", order);
  if (gfp & __GFP_WAIT) might_sleep_(site.file_name(), site.line());
  if (mem_fault_fails_(MEM_PAGE_, gfp, nullptr, PAGE_SIZE)) return nullptr;
  auto *box = (struct page_box *)mem_stock_get_(page_stock());
  if (box) {
    box_poison(box, false);
  } else {
    void *data = aligned_alloc(PAGE_SIZE, PAGE_SIZE);
    if (!data) return nullptr;
    box = new page_box();
    box->hdr.data = data;
  }
  void *data = box->hdr.data;
  memset(data, (gfp & __GFP_ZERO) ? 0 : MEM_POISON_BYTE_, PAGE_SIZE);
  unsigned slot = mem_site_slot_(site);
  box->hdr.magic = MAGIC_PAGE;
  box->hdr.slot = slot;
  box->page.flags = 0;
  box->page.private_ = 0;
  atomic_set(&box->page._count, 1);
  INIT_LIST_HEAD(&box->page.lru);
  box->page.virt = data;
  mem_count_(slot, 1);
  mem_count_(MEM_PAGES_SLOT_, 1);
  return &box->page;
}

struct page *alloc_pages(gfp_t gfp, unsigned int order, alloc_site site) { return __alloc_pages(gfp, order, site); }

static void page_put(struct page *page, const char *who) {
  struct mem_hdr_ *h = mem_hdr_of_(page);
  if (unlikely(!h || h->magic != MAGIC_PAGE))
    kernel_bug(__FILE__, __LINE__, "%s of %p, which is not a live page (freed already, or never allocated)", who,
               (void *)page);
  int left = atomic_dec_return(&page->_count);
  if (left > 0) return;
  if (unlikely(left < 0)) kernel_bug(__FILE__, __LINE__, "%s of page %p, whose count was 0 already", who, (void *)page);
  if (unlikely(h->data != page->virt))
    kernel_bug(__FILE__, __LINE__, "%s of page %p, whose data pointer was overwritten", who, (void *)page);
  mem_count_(h->slot, -1);
  mem_count_(MEM_PAGES_SLOT_, -1);
  mem_hdr_mark_freed_(h, MAGIC_PAGE_FREED);
  auto *box = container_of(h, page_box, hdr);
  box_poison(box, true);
  mem_stock_put_(page_stock(), box);
}

void __free_pages(struct page *page, unsigned int order) {
  if (order) kernel_bug(__FILE__, __LINE__, "__free_pages of order %u: only order 0 is supported", order);
  page_put(page, "__free_pages");
}

void put_page(struct page *page) { page_put(page, "put_page"); }

void *kmap(struct page *page) {
  might_sleep();
  return page->virt;
}

void *kmap_atomic(struct page *page, enum km_type type) {
  get_current()->kmap_atomic_depth++;
  return page->virt;
}

void kunmap_atomic(void *addr, enum km_type type) {
  struct task_struct *t = get_current();
  if (unlikely(t->kmap_atomic_depth <= 0)) kernel_bug(__FILE__, __LINE__, "kunmap_atomic without kmap_atomic");
  t->kmap_atomic_depth--;
}
