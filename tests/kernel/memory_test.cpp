// Memory services: kmalloc, caches, vmalloc, pages and mempools; accounting, fault injection, context and misuse reports.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "kernel/mempool.h"
#include "kernel/mm.h"
#include "kernel/printk.h"
#include "kernel/slab.h"
#include "kernel/wait.h"
#include "tests/support/kernel_fixture.h"

namespace {

using memory_test = kernel_test;
using memory_death = kernel_test;

DEFINE_SPINLOCK(death_lock);  // the death tests' statements cannot hold its initialiser

// Which of n allocations made by alloc() failed, as a string of '.' (success) and 'x'.
template <typename F> std::string failures(int n, F alloc) {
  // Blocks are held until all n calls are done, then released with kfree, so alloc() has to return
  // kmalloc blocks or null.
  std::string out;
  std::vector<void *> got;
  for (int i = 0; i < n; i++) {
    void *p = alloc();
    out += p ? '.' : 'x';
    if (p) got.push_back(p);
  }
  for (void *p : got) kfree(p);
  return out;
}

std::string kmallocs(int n, gfp_t gfp = GFP_KERNEL) {
  // Only the GFP flags vary between callers. The 32-byte size is fixed, so the outcome depends on
  // the armed fault and not on the request.
  return failures(n, [gfp] { return kmalloc(32, gfp); });
}

// nth is the 1-based position of the first failure and count the length of the run: {3, 2} fails
// calls 3 and 4, giving "..xx...". With nth set, a count of 0 means a single failure. With nth 0
// the run starts at the first call, and with both 0 it never ends.
TEST_F(memory_test, nth_and_count_select_the_failing_allocations) {
  struct row {
    long nth, count;
    const char *want;
  } rows[] = {
      {1, 0, "x......"},
      {3, 0, "..x...."},
      {3, 2, "..xx..."},
      {0, 2, "xx....."},
      {0, 0, "xxxxxxx"},
  };
  for (const row &r : rows) {
    struct mem_fault f = {.nth = r.nth, .count = r.count};
    mem_fault_set(&f);
    EXPECT_EQ(kmallocs(7), r.want) << "nth " << r.nth << " count " << r.count;
    // The hit counter has to match the number of 'x' marks, so allocations that the selector lets
    // through must not be counted. It is read before mem_fault_clear().
    EXPECT_EQ(mem_fault_hits(), (long)std::count(r.want, r.want + strlen(r.want), 'x'));
    mem_fault_clear();
    // Clearing must disarm even the endless {0, 0} row, or the next row would start with a fault
    // still in force.
    EXPECT_EQ(kmallocs(3), "...");
  }
  EXPECT_EQ(mem_live_allocations(), 0);
}

TEST_F(memory_test, selectors_narrow_what_fails) {
  kmem_cache_t *a = kmem_cache_create("test_a", 40, 0, SLAB_HWCACHE_ALIGN, nullptr, nullptr);
  kmem_cache_t *b = kmem_cache_create("test_b", 40, 0, 0, nullptr, nullptr);
  ASSERT_TRUE(a && b);
  // The probes free at once what they get and report only success or failure, so a row leaves
  // nothing live in either cache and both can be destroyed at the end.
  auto from = [](kmem_cache_t *c, gfp_t gfp) {
    void *o = kmem_cache_alloc(c, gfp);
    if (o) kmem_cache_free(c, o);
    return o ? '.' : 'x';
  };
  auto page = [] {
    struct page *p = alloc_page(GFP_NOFS);
    if (p) __free_page(p);
    return p ? '.' : 'x';
  };
  auto km = [](gfp_t gfp) {
    void *p = kmalloc(16, gfp);
    // When the fault hits, p is null. kfree and vfree accept that, so these probes need no check
    // before freeing.
    kfree(p);
    return p ? '.' : 'x';
  };
  auto vm = [] {
    void *p = vmalloc(100);
    vfree(p);
    return p ? '.' : 'x';
  };
  struct row {
    const char *what;
    struct mem_fault f;
    // a, b (ATOMIC); kmalloc ATOMIC, NOIO, NOFS, KERNEL; page (NOFS); vmalloc; a again
    const char *want;
  } rows[] = {
      {"cache a", {.cache = "test_a"}, "x.......x"},
      {"cache a, its second", {.nth = 2, .cache = "test_a"}, "........x"},
      {"atomic", {.atomic_only = 1}, "xxx.....x"},
      {"__GFP_IO", {.gfp_any = __GFP_IO}, "....xxxx."},
      {"__GFP_WAIT", {.gfp_any = __GFP_WAIT}, "...xxxxx."},
      {"pages", {.pages = 1}, "......x.."},
  };
  for (const row &r : rows) {
    mem_fault_set(&r.f);
    // A braced initialiser list is evaluated left to right, so the probes run in the order of the
    // columns. The row with nth 2 depends on this: only allocations from cache a are counted, the
    // first probe is match one and passes, and the last probe is match two and fails.
    std::string got = {from(a, GFP_ATOMIC), from(b, GFP_ATOMIC), km(GFP_ATOMIC), km(GFP_NOIO), km(GFP_NOFS),
                       km(GFP_KERNEL), page(), vm(), from(a, GFP_ATOMIC)};
    EXPECT_EQ(got, r.want) << r.what;
    mem_fault_clear();
  }
  kmem_cache_destroy(a);
  kmem_cache_destroy(b);
}

TEST_F(memory_test, cache_creation_fails_by_name_or_as_the_nth_allocation) {
  // create_name selects a creation by its cache name. The creation of test_first and the object
  // allocation below both pass while the fault is armed, which is why the hit count ends at 1.
  struct mem_fault by_name = {.create_name = "test_second"};
  mem_fault_set(&by_name);
  kmem_cache_t *first = kmem_cache_create("test_first", 32, 0, 0, nullptr, nullptr);
  EXPECT_EQ(kmem_cache_create("test_second", 32, 0, 0, nullptr, nullptr), nullptr);
  void *obj = kmem_cache_alloc(first, GFP_ATOMIC);  // objects are not creations
  EXPECT_NE(obj, nullptr);
  EXPECT_EQ(mem_fault_hits(), 1);
  mem_fault_clear();

  // Without a name selector a cache creation counts as an ordinary allocation, so nth 1 hits it.
  // The retry with the same name succeeds, which shows that a failed creation does not leave the
  // name taken.
  struct mem_fault next = {.nth = 1};
  mem_fault_set(&next);
  EXPECT_EQ(kmem_cache_create("test_third", 32, 0, 0, nullptr, nullptr), nullptr);
  kmem_cache_t *third = kmem_cache_create("test_third", 32, 0, 0, nullptr, nullptr);
  EXPECT_NE(third, nullptr);
  mem_fault_clear();

  // A name in use fails too.
  EXPECT_EQ(kmem_cache_create("test_first", 64, 0, 0, nullptr, nullptr), nullptr);
  // Only test_first and test_third exist here. The three creations that failed, by name, by
  // position and by duplicate name, must not be counted as live.
  EXPECT_EQ(mem_live_caches(), 2);
  kmem_cache_free(first, obj);
  kmem_cache_destroy(first);
  kmem_cache_destroy(third);
  EXPECT_EQ(mem_live_caches(), 0);
}

TEST_F(memory_test, probability_with_a_seed_repeats) {
  auto run = [](unsigned long seed) {
    struct mem_fault f = {.probability = 0.3, .seed = seed};
    mem_fault_set(&f);
    // About 120 of the 400 calls fail, and __GFP_NOWARN keeps those failures out of the log.
    std::string s = kmallocs(400, GFP_ATOMIC | __GFP_NOWARN);
    EXPECT_EQ(mem_fault_hits(), (long)std::count(s.begin(), s.end(), 'x'));
    mem_fault_clear();
    return s;
  };
  std::string a = run(42), b = run(42), c = run(43);
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  long hits = std::count(a.begin(), a.end(), 'x');
  // The expected number is 400 * 0.3 = 120 with a standard deviation of about 9, so the bounds lie
  // more than four deviations away on both sides. As the seed is fixed, the test gives the same
  // result on each run.
  EXPECT_GT(hits, 80);
  EXPECT_LT(hits, 160);
}

TEST_F(memory_test, failures_are_logged_unless_nowarn) {
  // An all-zero fault has no selector, no position and no limit, so it fails both calls below.
  struct mem_fault f = {};
  mem_fault_set(&f);
  EXPECT_EQ(kmalloc(10000, GFP_NOIO), nullptr);
  EXPECT_EQ(kmalloc(10, GFP_ATOMIC | __GFP_NOWARN), nullptr);
  mem_fault_clear();
  // 10000 bytes do not fit in two 4096-byte pages, and the next power of two is four pages, hence
  // order 2. The second count would be 2 if the __GFP_NOWARN failure had been logged as well.
  EXPECT_EQ(klog_count("page allocation failure. order:2, mode:0x10"), 1);
  EXPECT_EQ(klog_count("page allocation failure"), 1);
}

TEST_F(memory_test, accounting_follows_sites_caches_and_pages) {
  kmem_cache_t *cache = kmem_cache_create("test_acct", 24, 0, 0, nullptr, nullptr);
  void *k = kmalloc(100, GFP_KERNEL);
  void *z = kzalloc(100, GFP_KERNEL);
  void *v = vmalloc(3 * PAGE_SIZE);
  // The report check below finds this call through __LINE__ - 11. Adding or removing a line
  // between the two, even a comment, makes it look for the wrong site unless the offset changes
  // with it.
  void *o = kmem_cache_alloc(cache, GFP_ATOMIC);
  struct page *pg = alloc_page(GFP_KERNEL);
  ASSERT_TRUE(k && z && v && o && pg);
  EXPECT_EQ(mem_live_allocations(), 5);
  EXPECT_EQ(mem_live_at("memory_test.cpp"), 5);
  EXPECT_EQ(mem_live_at("no_such_file.cpp"), 0);
  EXPECT_EQ(mem_live_in_cache("test_acct"), 1);
  EXPECT_EQ(mem_live_pages(), 1);

  char report[2048];
  mem_report_leaks(report, sizeof report);
  std::string line = std::string("memory_test.cpp:") + std::to_string(__LINE__ - 11) + " ";
  EXPECT_NE(std::string(report).find(line), std::string::npos) << report;
  EXPECT_NE(std::string(report).find("cache test_acct"), std::string::npos) << report;
  char tiny[8];
  mem_report_leaks(tiny, sizeof tiny);
  // A report that does not fit is cut to the buffer and still terminated: 7 characters and the
  // null byte in 8 bytes.
  EXPECT_EQ(strlen(tiny), sizeof tiny - 1);

  // Memory asked zeroed is zero; other memory is not.
  const char zeros[100] = {};
  EXPECT_EQ(memcmp(z, zeros, 100), 0);
  EXPECT_NE(memcmp(k, zeros, 100), 0);

  kfree(k);
  kfree(z);
  vfree(v);
  kmem_cache_free(cache, o);
  put_page(pg);
  EXPECT_EQ(mem_live_allocations(), 0);
  EXPECT_EQ(mem_live_in_cache("test_acct"), 0);
  EXPECT_EQ(mem_live_pages(), 0);
  kmem_cache_destroy(cache);
  // With nothing live the report must be an empty string, so the buffer is rewritten and does not
  // keep the earlier text.
  mem_report_leaks(report, sizeof report);
  EXPECT_STREQ(report, "");
}

TEST_F(memory_test, kmalloc_limits_and_null_frees) {
  void *zero = kmalloc(0, GFP_KERNEL);
  void *zero2 = kmalloc(0, GFP_KERNEL);
  // Zero-sized blocks are real allocations with addresses of their own, and they have to be freed
  // like others.
  EXPECT_TRUE(zero && zero2 && zero != zero2);
  void *big = kmalloc(KMALLOC_MAX_SIZE, GFP_KERNEL);
  EXPECT_NE(big, nullptr);
  EXPECT_EQ((uintptr_t)big % 16, 0u);
  // KMALLOC_MAX_SIZE itself is allowed and one byte more is refused with null. Only the call
  // without __GFP_NOWARN is logged, so the message appears once for two refusals.
  EXPECT_EQ(kmalloc(KMALLOC_MAX_SIZE + 1, GFP_KERNEL), nullptr);
  EXPECT_EQ(kmalloc(KMALLOC_MAX_SIZE + 1, GFP_KERNEL | __GFP_NOWARN), nullptr);
  EXPECT_EQ(klog_count("more than the largest block"), 1);
  EXPECT_EQ(vmalloc(0), nullptr);
  EXPECT_EQ(vmalloc(~0UL), nullptr);  // no room for the header: fails, not wraps
  // The request for ~0UL bytes rounds up to 2^64, which is 2^52 pages of 4096 bytes, hence order
  // 52. The size in the log must not have wrapped to something small.
  EXPECT_EQ(klog_count("page allocation failure. order:52,"), 1);
  kfree(nullptr);
  vfree(nullptr);
  kfree(zero);
  kfree(zero2);
  kfree(big);
}

struct ctor_probe {
  int built, destroyed;
};
// The callbacks are plain functions with no argument for test data, so they count in this global.
// The test that uses it resets it first.
ctor_probe probe;
void probe_ctor(void *obj, kmem_cache_t *, unsigned long flags) {
  probe.built++;
  EXPECT_EQ(flags, SLAB_CTOR_CONSTRUCTOR);
  // The length has to match the object size given to kmem_cache_create in the test below; a
  // smaller cache would be overrun here.
  memset(obj, 7, 48);
}
void probe_dtor(void *, kmem_cache_t *, unsigned long) { probe.destroyed++; }

TEST_F(memory_test, caches_align_and_construct_objects) {
  probe = {};
  kmem_cache_t *c = kmem_cache_create("test_ctor", 48, 128, 0, probe_ctor, probe_dtor);
  EXPECT_STREQ(kmem_cache_name(c), "test_ctor");
  EXPECT_EQ(kmem_cache_size(c), 48u);
  void *o[3];
  for (void *&p : o) {
    p = kmem_cache_alloc(c, GFP_KERNEL);
    EXPECT_EQ((uintptr_t)p % 128, 0u);
    // The last byte is checked to show that what the constructor wrote over the whole object
    // reaches the caller and is not overwritten by a later fill.
    EXPECT_EQ(((unsigned char *)p)[47], 7);
  }
  for (void *p : o) kmem_cache_free(c, p);
  // Construction and destruction follow the single allocation and free: three objects give three
  // calls of each, and both counts are complete before the cache is destroyed.
  EXPECT_EQ(probe.built, 3);
  EXPECT_EQ(probe.destroyed, 3);
  kmem_cache_destroy(c);
}

TEST_F(memory_test, hardware_aligned_caches_keep_objects_off_each_others_lines) {
  // The alignment starts at a 64-byte line and is halved while the object still fits in the half,
  // but not below 16. So 40 bytes stay at 64, 20 bytes fit in 32 but not in 16 and get 32, and 8
  // bytes stop at 16.
  struct {
    size_t size, align;
  } cases[] = {{112, 64}, {64, 64}, {40, 64}, {32, 32}, {20, 32}, {16, 16}, {8, 16}};
  for (auto &k : cases) {
    kmem_cache_t *c = kmem_cache_create("test_hw", k.size, 0, SLAB_HWCACHE_ALIGN, nullptr, nullptr);
    // Four objects are held together, so the alignment is checked on distinct neighbours and not
    // on one block handed out repeatedly.
    void *o[4];
    for (void *&p : o) {
      p = kmem_cache_alloc(c, GFP_KERNEL);
      EXPECT_EQ((uintptr_t)p % k.align, 0u) << k.size << "-byte objects";
    }
    for (void *p : o) kmem_cache_free(c, p);
    kmem_cache_destroy(c);
  }
}

TEST_F(memory_test, pages_start_with_one_reference_and_free_at_the_last) {
  struct page *p = __alloc_pages(GFP_NOFS | __GFP_REPEAT | __GFP_NOWARN, 0);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(page_count(p), 1);
  EXPECT_EQ(page_private(p), 0ul);
  EXPECT_EQ((uintptr_t)page_address(p) % PAGE_SIZE, 0u);
  void *mapped = kmap_atomic(p, KM_USER0);
  EXPECT_EQ(mapped, page_address(p));
  kunmap_atomic(mapped, KM_USER0);
  memset(kmap(p), 1, PAGE_SIZE);
  kunmap(p);
  set_page_private(p, (unsigned long)p);
  // This is the second reference. __free_pages then drops one of the two and the page stays live,
  // and put_page drops the last one and frees it.
  get_page(p);
  __free_pages(p, 0);
  EXPECT_EQ(mem_live_pages(), 1);
  put_page(p);
  EXPECT_EQ(mem_live_pages(), 0);
  // The page freed above was filled with ones and may be the one handed out again, so its last
  // byte shows whether __GFP_ZERO really clears a reused page.
  struct page *z = alloc_page(GFP_ATOMIC | __GFP_ZERO);
  EXPECT_EQ(((char *)page_address(z))[PAGE_SIZE - 1], 0);
  __free_page(z);
}

TEST_F(memory_test, atomic_allocations_are_fine_in_atomic_context) {
  DEFINE_SPINLOCK(lock);
  kmem_cache_t *c = kmem_cache_create("test_atomic", 16, 0, 0, nullptr, nullptr);
  unsigned long flags;
  spin_lock_irqsave(&lock, flags);
  void *a = kmalloc(64, GFP_ATOMIC);
  void *o = kmem_cache_alloc(c, GFP_ATOMIC);
  struct page *p = alloc_page(GFP_ATOMIC);
  // The frees come before the unlock on purpose of the check: freeing, too, has to work with the
  // lock held and interrupts off.
  kfree(a);
  kmem_cache_free(c, o);
  __free_page(p);
  spin_unlock_irqrestore(&lock, flags);
  irq_enter();
  a = kmalloc(64, GFP_ATOMIC | __GFP_ZERO);
  kfree(a);
  irq_exit();
  EXPECT_TRUE(a && o && p);
  kmem_cache_destroy(c);
}

// EXPECT_DEATH runs its statement in a child process, so the locks taken and the interrupt context
// entered there never reach the test itself or the next statement.
TEST_F(memory_death, sleeping_allocations_in_atomic_context_are_bugs) {
  const char *msg = "sleeping function called from invalid context";
  EXPECT_DEATH(
      {
        spin_lock(&death_lock);
        kmalloc(64, GFP_KERNEL);
      },
      msg);
  EXPECT_DEATH(
      {
        irq_enter();
        kmalloc(64, GFP_NOIO);
      },
      msg);
  EXPECT_DEATH(
      {
        irq_enter();
        alloc_page(GFP_NOFS);
      },
      msg);
  EXPECT_DEATH(
      {
        irq_enter();
        vmalloc(64);
      },
      msg);
  EXPECT_DEATH(
      {
        kmem_cache_t *c = kmem_cache_create("test_sleepy", 32, 0, 0, nullptr, nullptr);
        spin_lock(&death_lock);
        kmem_cache_alloc(c, GFP_NOFS);
      },
      msg);
  EXPECT_DEATH(
      {
        kmem_cache_t *c = kmem_cache_create("test_sleepy", 32, 0, 0, nullptr, nullptr);
        irq_enter();
        kmem_cache_destroy(c);
      },
      msg);
}

// kmap may sleep for a mapping slot; kmap_atomic makes the holder atomic until kunmap_atomic,
// so a sleep between the two is one in atomic context. Both in both orders of nesting.
TEST_F(memory_death, kmap_sleeps_and_kmap_atomic_is_atomic_until_unmapped) {
  // The page is allocated in the parent. The children of the death statements work on their own
  // copy of it, so it is still mapped nowhere and can be freed at the end.
  struct page *p = alloc_page(GFP_KERNEL);
  void *a = kmap_atomic(p, KM_USER0);
  void *b = kmap_atomic(p, KM_USER1);
  EXPECT_TRUE(in_atomic());
  kunmap_atomic(b, KM_USER1);
  // Atomic mappings nest: releasing the inner one must not end the atomic section while the outer
  // one is held.
  EXPECT_TRUE(in_atomic());
  kunmap_atomic(a, KM_USER0);
  EXPECT_FALSE(in_atomic());
  EXPECT_EQ(kmap(p), page_address(p));
  kunmap(p);
  const char *msg = "sleeping function called from invalid context";
  EXPECT_DEATH(
      {
        spin_lock(&death_lock);
        kmap(p);
      },
      msg);
  EXPECT_DEATH(
      {
        kmap_atomic(p, KM_USER0);
        msleep(1);
      },
      msg);
  EXPECT_DEATH(
      {
        kmap_atomic(p, KM_USER0);
        kmalloc(64, GFP_KERNEL);
      },
      msg);
  __free_page(p);
}

TEST_F(memory_death, bad_frees_are_bugs) {
  EXPECT_DEATH(
      {
        int on_stack[8];
        kfree(&on_stack[4]);
      },
      "BUG: kfree of");
  // The pointer lies inside a live block but is not its start, so kfree must reject it and not
  // free the surrounding block.
  EXPECT_DEATH(
      {
        char *p = (char *)kmalloc(64, GFP_KERNEL);
        kfree(p + 16);
      },
      "BUG: kfree of");
  EXPECT_DEATH(
      {
        void *p = kmalloc(64, GFP_KERNEL);
        kfree(p);
        kfree(p);
      },
      "BUG: kfree of");
  EXPECT_DEATH(
      {
        void *p = malloc(64);
        kfree(p);
      },
      "BUG: kfree of");
  EXPECT_DEATH(
      {
        kmem_cache_t *c = kmem_cache_create("test_bad", 32, 0, 0, nullptr, nullptr);
        kfree(kmem_cache_alloc(c, GFP_KERNEL));
      },
      "BUG: kfree of .*, which is a cache object");
  EXPECT_DEATH(
      {
        kmem_cache_t *c = kmem_cache_create("test_bad", 32, 0, 0, nullptr, nullptr);
        kmem_cache_t *d = kmem_cache_create("test_other", 32, 0, 0, nullptr, nullptr);
        kmem_cache_free(d, kmem_cache_alloc(c, GFP_KERNEL));
      },
      "BUG: kmem_cache_free\\(test_other\\) of .*, an object of cache test_bad");
  // The kinds of memory are not interchangeable even when the address is a live allocation; the
  // report names what the block really is.
  EXPECT_DEATH(vfree(kmalloc(64, GFP_KERNEL)), "BUG: vfree of .*, which is a kmalloc block");
  EXPECT_DEATH(
      {
        struct page *p = alloc_page(GFP_KERNEL);
        put_page(p);
        put_page(p);
      },
      "BUG: put_page of");
  EXPECT_DEATH(alloc_pages(GFP_KERNEL, 1), "BUG: alloc_pages of order 1");
}

TEST_F(memory_death, leaks_at_teardown_and_live_caches_are_bugs) {
  EXPECT_DEATH(
      {
        kmem_cache_t *c = kmem_cache_create("test_live", 32, 0, 0, nullptr, nullptr);
        kmem_cache_alloc(c, GFP_KERNEL);
        kmem_cache_destroy(c);
      },
      "BUG: kmem_cache_destroy\\(test_live\\): 1 objects still in use");
  // mem_exit() runs in the child only, so the memory services of the parent stay up for the
  // remaining tests.
  EXPECT_DEATH(
      {
        kmalloc(8, GFP_KERNEL);
        mem_exit();
      },
      "BUG: memory leaked at shutdown: 1 live allocations.*memory_test.cpp");
  EXPECT_DEATH(
      {
        kmem_cache_create("test_forgotten", 32, 0, 0, nullptr, nullptr);
        mem_exit();
      },
      "cache test_forgotten .*not destroyed");
}

// ---- mempools ----

void *pool_kmalloc(int gfp, void *data) { return kmalloc(64, gfp); }
void pool_kfree(void *element, void *data) { kfree(element); }

TEST_F(memory_test, mempool_falls_back_on_its_reserve) {
  mempool_t *pool = mempool_create(2, pool_kmalloc, pool_kfree, nullptr);
  ASSERT_NE(pool, nullptr);
  EXPECT_EQ(mempool_reserved(pool), 2);
  void *fresh = mempool_alloc(pool, GFP_ATOMIC);  // the allocator works: the reserve stays
  EXPECT_EQ(mempool_reserved(pool), 2);

  struct mem_fault f = {.atomic_only = 1};  // the pool's first try never sleeps
  mem_fault_set(&f);
  // GFP_NOIO may sleep, yet the atomic_only fault hits it because the pool tries its allocator
  // without sleeping first. The element then comes from the reserve, and so does the next one,
  // which empties it.
  void *r1 = mempool_alloc(pool, GFP_NOIO);
  void *r2 = mempool_alloc(pool, GFP_ATOMIC);
  EXPECT_TRUE(r1 && r2);
  EXPECT_EQ(mempool_reserved(pool), 0);
  // With the allocator failing and the reserve empty, an atomic caller gets null, as it cannot
  // wait for a free.
  EXPECT_EQ(mempool_alloc(pool, GFP_ATOMIC), nullptr);
  EXPECT_EQ(mem_fault_hits(), 3);
  EXPECT_EQ(klog_count("page allocation failure"), 0);  // tries of a pool do not warn
  mem_fault_clear();

  mempool_free(fresh, pool);  // refills the reserve first
  EXPECT_EQ(mempool_reserved(pool), 1);
  mempool_free(r1, pool);
  mempool_free(r2, pool);  // reserve full: back to the allocator
  EXPECT_EQ(mempool_reserved(pool), 2);
  // Three elements were made, two for the reserve and one for fresh, and one went back to kfree.
  // The two left are the reserve; the pool's own structures are not charged to this file.
  EXPECT_EQ(mem_live_at("memory_test.cpp"), 2);
  mempool_destroy(pool);
  EXPECT_EQ(mem_live_allocations(), 0);
}

TEST_F(memory_test, mempool_creation_fails_cleanly) {
  // With four elements the allocations are numbered 1 for the pool, 2 for the array and 3 to 6 for
  // the elements. Position 6 is the last, so three finished elements, the array and the pool have
  // to be undone.
  for (long nth : {1, 2, 3, 6}) {  // the pool, its array, then its elements
    struct mem_fault f = {.nth = nth};
    mem_fault_set(&f);
    EXPECT_EQ(mempool_create(4, pool_kmalloc, pool_kfree, nullptr), nullptr) << nth;
    EXPECT_EQ(mem_live_allocations(), 0);
    mem_fault_clear();
  }
}

TEST_F(memory_test, sleeping_mempool_alloc_is_woken_by_a_free) {
  mempool_t *pool = mempool_create(1, pool_kmalloc, pool_kfree, nullptr);
  // The fault stays armed until the waiter has finished. The allocator's first try therefore
  // fails, held takes the only reserved element, and the waiter can succeed only through the free.
  struct mem_fault f = {.atomic_only = 1};
  mem_fault_set(&f);
  void *held = mempool_alloc(pool, GFP_ATOMIC);
  ASSERT_NE(held, nullptr);

  struct process *p = process_create("pool-waiter");
  std::atomic<void *> got{nullptr};
  std::atomic<unsigned long> woke_at{0};
  struct task_struct *t = process_thread(p, [&] {
    got.store(mempool_alloc(pool, GFP_KERNEL));
    woke_at.store(jiffies);
    return 0;
  });
  while (t->state.load() != TASK_UNINTERRUPTIBLE) yield();
  msleep(20);
  EXPECT_EQ(got.load(), nullptr);
  // The time is taken before the free, so the waiter's stamp cannot be earlier, and the unsigned
  // difference stays right even if jiffies wraps in between.
  unsigned long freed_at = jiffies;
  mempool_free(held, pool);
  task_join(t);
  EXPECT_EQ(got.load(), held);
  EXPECT_LT(woke_at.load() - freed_at, (unsigned long)HZ);  // the free woke it, not the retry timer
  mem_fault_clear();
  // The element has to be returned before mempool_destroy, which treats elements still in use as a
  // BUG.
  mempool_free(got.load(), pool);
  mempool_destroy(pool);
  process_put(p);
}

TEST_F(memory_death, mempool_misuse_is_a_bug) {
  // No fault is armed, so the element comes from the allocator and the reserve stays full. The
  // pool must therefore count what it handed out; comparing the reserve with its size would not
  // notice this element.
  EXPECT_DEATH(
      {
        mempool_t *pool = mempool_create(1, pool_kmalloc, pool_kfree, nullptr);
        mempool_alloc(pool, GFP_KERNEL);
        mempool_destroy(pool);
      },
      "BUG: mempool_destroy of a pool with 1 elements still in use");
  EXPECT_DEATH(
      {
        mempool_t *pool = mempool_create(1, pool_kmalloc, pool_kfree, nullptr);
        spin_lock(&death_lock);
        mempool_alloc(pool, GFP_NOIO);
      },
      "sleeping function called from invalid context");
}

// ---- concurrency ----

TEST_F(memory_test, concurrent_allocation_keeps_exact_counts) {
  const int threads = 8, rounds = 3000;
  kmem_cache_t *cache = kmem_cache_create("test_race", 56, 0, SLAB_HWCACHE_ALIGN, nullptr, nullptr);
  struct process *proc = process_create("mem-stress");
  // Each thread keeps every 7th object and hands it to the next thread to free, so frees also
  // land on threads other than the allocating one.
  std::vector<std::atomic<void *>> handoff(threads * rounds);
  std::atomic<int> kept{0};
  std::vector<struct task_struct *> ts;
  for (int i = 0; i < threads; i++) {
    ts.push_back(process_thread(proc, [&, i] {
      for (int r = 0; r < rounds; r++) {
        void *k = kmalloc(16 + r % 200, r % 2 ? GFP_KERNEL : GFP_ATOMIC);
        void *o = kmem_cache_alloc(cache, GFP_ATOMIC);
        struct page *pg = r % 16 ? nullptr : alloc_page(GFP_NOIO);
        // A round adds 3 and takes away 2, a net gain of 1, so 8 threads of 3000 rounds must end
        // at 24000. An update lost between threads would show in that sum.
        page_states.nr_dirty += 3;
        if (r % 7 == 0) {
          // The slot index is unique to thread and round, so no two threads write the same slot.
          // Slots of other rounds stay null and are skipped when freeing.
          handoff[i * rounds + r].store(o);
          kept++;
        } else {
          kmem_cache_free(cache, o);
        }
        kfree(k);
        if (pg) put_page(pg);
        page_states.nr_dirty -= 2;
      }
      return 0;
    }));
  }
  // All allocating threads are joined before the counts are read and before the freeing threads
  // start, so the handoff array is complete. What is live then is just the kept objects, 429 per
  // thread or 3432 in all.
  for (auto *t : ts) task_join(t);
  ts.clear();
  EXPECT_EQ(mem_live_in_cache("test_race"), kept.load());
  EXPECT_EQ(mem_live_allocations(), kept.load());
  EXPECT_EQ(page_states.nr_dirty, (unsigned long)threads * rounds);
  page_states.nr_dirty = 0;
  // Freed by fresh threads, which may reuse the counters of the ended ones.
  for (int i = 0; i < threads; i++) {
    ts.push_back(process_thread(proc, [&, i] {
      // Thread i frees the objects of thread (i + 1) % 8, with thread 7 wrapping round to thread
      // 0, so a kept object is freed exactly once.
      for (int r = 0; r < rounds; r++)
        if (void *o = handoff[((i + 1) % threads) * rounds + r].load()) kmem_cache_free(cache, o);
      return 0;
    }));
  }
  for (auto *t : ts) task_join(t);
  EXPECT_EQ(mem_live_allocations(), 0);
  EXPECT_EQ(mem_live_pages(), 0);
  kmem_cache_destroy(cache);
  process_put(proc);
}

TEST_F(memory_test, fault_injection_under_concurrency_fails_exactly_count) {
  // The six threads make 3000 allocations in all, and those numbered 100 to 149 across all threads
  // fail. Which thread sees a failure varies from run to run, but the total must be exactly 50.
  struct mem_fault f = {.nth = 100, .count = 50};
  mem_fault_set(&f);
  struct process *proc = process_create("fault-stress");
  std::atomic<int> failed{0};
  std::vector<struct task_struct *> ts;
  for (int i = 0; i < 6; i++) {
    ts.push_back(process_thread(proc, [&] {
      for (int r = 0; r < 500; r++) {
        void *p = kmalloc(8, GFP_ATOMIC | __GFP_NOWARN);
        if (!p) failed++;
        kfree(p);
      }
      return 0;
    }));
  }
  for (auto *t : ts) task_join(t);
  mem_fault_clear();
  EXPECT_EQ(failed.load(), 50);
  // The hit count is read after mem_fault_clear(), so clearing must disarm the fault without
  // resetting its count.
  EXPECT_EQ(mem_fault_hits(), 50);
  process_put(proc);
}

}  // namespace
