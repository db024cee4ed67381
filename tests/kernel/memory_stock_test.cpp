// Freed cache objects and pages kept for reuse in per-thread magazines and a shared depot:
// blocks moving between threads, thread ends, cache destruction with blocks in live threads'
// magazines, and the accounting, poisoning and fault injection that must stay exact.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "kernel/mm.h"
#include "kernel/slab.h"
#include "tests/support/kernel_fixture.h"

namespace {

using memory_stock_test = kernel_test;
using memory_stock_death = kernel_test;

bool all_bytes(const void *p, size_t n, unsigned char b) {
  const auto *c = (const unsigned char *)p;
  return std::all_of(c, c + n, [b](unsigned char x) { return x == b; });
}

// Producers allocate and hand objects and pages over a queue to consumers, which check and
// free them and allocate some of their own: blocks keep changing threads. No block may be
// handed out twice while live, every one must come poisoned, and the counts must end at zero.
TEST_F(memory_stock_test, blocks_freed_on_other_threads_are_reused_exactly_once) {
  const int pairs = 4, rounds = 4000;
  kmem_cache_t *cache = kmem_cache_create("test_flow", 200, 0, SLAB_HWCACHE_ALIGN, nullptr, nullptr);
  struct process *proc = process_create("stock-flow");
  std::mutex mu;
  std::set<void *> live;
  std::vector<void *> queue;
  std::atomic<int> producers_left{pairs}, bad{0};
  auto take = [&](void *p) {
    std::lock_guard<std::mutex> g(mu);
    if (!live.insert(p).second) bad++;  // handed out while still live
  };
  auto give = [&](void *p) {
    std::lock_guard<std::mutex> g(mu);
    live.erase(p);
  };
  std::vector<struct task_struct *> ts;
  for (int i = 0; i < pairs; i++) {
    ts.push_back(process_thread(proc, [&, i] {
      for (int r = 0; r < rounds; r++) {
        void *o = kmem_cache_alloc(cache, GFP_KERNEL);
        struct page *pg = alloc_page(r % 2 ? GFP_KERNEL : GFP_KERNEL | __GFP_ZERO);
        if (!o || !pg) return 1;
        if (!all_bytes(o, 200, MEM_POISON_BYTE_) || !all_bytes(page_address(pg), PAGE_SIZE, r % 2 ? 0x5a : 0) ||
            page_count(pg) != 1 || page_private(pg))
          bad++;
        take(o);
        take(pg);
        memset(o, i, 200);  // a reuse that skipped the fill would show these bytes
        memset(page_address(pg), i + 1, PAGE_SIZE);
        set_page_private(pg, 7);
        std::lock_guard<std::mutex> g(mu);
        queue.push_back(o);
        queue.push_back(pg);
      }
      producers_left--;
      return 0;
    }));
    ts.push_back(process_thread(proc, [&] {
      for (;;) {
        void *o = nullptr, *pg = nullptr;
        {
          std::lock_guard<std::mutex> g(mu);
          if (queue.size() >= 2) {
            pg = queue.back();
            queue.pop_back();
            o = queue.back();
            queue.pop_back();
          }
        }
        if (!o) {
          if (!producers_left.load()) {
            std::lock_guard<std::mutex> g(mu);
            if (queue.empty()) return 0;
          }
          continue;
        }
        give(o);
        give(pg);
        kmem_cache_free(cache, o);
        put_page((struct page *)pg);
        void *mine = kmem_cache_alloc(cache, GFP_ATOMIC);
        if (!mine) return 1;
        take(mine);
        give(mine);
        kmem_cache_free(cache, mine);
      }
    }));
  }
  for (auto *t : ts) EXPECT_EQ(task_join(t), 0);
  EXPECT_EQ(bad.load(), 0);
  EXPECT_TRUE(live.empty());
  EXPECT_EQ(mem_live_in_cache("test_flow"), 0);
  EXPECT_EQ(mem_live_pages(), 0);
  EXPECT_EQ(mem_live_allocations(), 0);
  EXPECT_GT(mem_kept_in_cache("test_flow"), 0);
  EXPECT_GT(mem_kept_pages(), 0);
  kmem_cache_destroy(cache);
  process_put(proc);
}

// What a thread kept goes to the depot when it ends and is handed out again, the same blocks.
TEST_F(memory_stock_test, a_threads_end_leaves_its_blocks_to_the_others) {
  const int n = 12;
  kmem_cache_t *cache = kmem_cache_create("test_exit", 64, 0, 0, nullptr, nullptr);
  struct process *proc = process_create("stock-exit");
  std::set<void *> freed;
  struct task_struct *t = process_thread(proc, [&] {
    std::vector<void *> got;
    for (int i = 0; i < n; i++) got.push_back(kmem_cache_alloc(cache, GFP_KERNEL));
    for (void *o : got) {
      freed.insert(o);
      kmem_cache_free(cache, o);
    }
    return 0;
  });
  EXPECT_EQ(task_join(t), 0);
  EXPECT_EQ(mem_kept_in_cache("test_exit"), n);
  std::set<void *> again;
  std::vector<void *> got;
  for (int i = 0; i < n; i++) {
    got.push_back(kmem_cache_alloc(cache, GFP_KERNEL));
    again.insert(got.back());
  }
  EXPECT_EQ(again, freed);
  EXPECT_EQ(mem_live_in_cache("test_exit"), n);
  for (void *o : got) kmem_cache_free(cache, o);
  kmem_cache_destroy(cache);
  process_put(proc);
}

// Threads park with objects in their magazines; the cache is destroyed under them (its blocks
// must go back to the host: the leak checker of the sanitizer builds sees any that do not), a
// new cache of the same name, likely at the same address, is made, and the threads use it and
// end. A stale magazine must never serve the new cache, nor be touched after the destruction.
TEST_F(memory_stock_test, destroy_releases_what_live_threads_keep) {
  const int threads = 4, n = 10;
  kmem_cache_t *cache = kmem_cache_create("test_parked", 48, 0, 0, nullptr, nullptr);
  struct process *proc = process_create("stock-parked");
  std::atomic<int> parked{0}, bad{0};
  std::atomic<bool> go{false};
  std::atomic<kmem_cache_t *> second{nullptr};
  std::vector<struct task_struct *> ts;
  for (int i = 0; i < threads; i++) {
    ts.push_back(process_thread(proc, [&] {
      std::vector<void *> got;
      for (int k = 0; k < n; k++) got.push_back(kmem_cache_alloc(cache, GFP_KERNEL));
      for (void *o : got) kmem_cache_free(cache, o);
      parked++;
      while (!go.load()) host_yield();
      kmem_cache_t *c = second.load();
      for (int k = 0; k < 3 * n; k++) {
        void *o = kmem_cache_alloc(c, GFP_KERNEL);
        if (!o || !all_bytes(o, 48, MEM_POISON_BYTE_)) bad++;
        kmem_cache_free(c, o);  // a BUG if o were an object of the destroyed cache
      }
      return 0;
    }));
  }
  while (parked.load() < threads) host_yield();
  EXPECT_EQ(mem_kept_in_cache("test_parked"), threads * n);
  EXPECT_EQ(mem_live_in_cache("test_parked"), 0);
  kmem_cache_destroy(cache);
  second = kmem_cache_create("test_parked", 48, 0, 0, nullptr, nullptr);
  EXPECT_EQ(mem_kept_in_cache("test_parked"), 0);
  go = true;
  for (auto *t : ts) EXPECT_EQ(task_join(t), 0);
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(mem_live_in_cache("test_parked"), 0);
  kmem_cache_destroy(second.load());
  process_put(proc);
}

// One thread cycles through more caches than its table has entries, each destroyed after use:
// the entries of dead caches are swept and the thread keeps working with fresh magazines.
TEST_F(memory_stock_test, many_short_lived_caches_on_one_thread) {
  for (int i = 0; i < 300; i++) {
    kmem_cache_t *c = kmem_cache_create(("test_short_" + std::to_string(i)).c_str(), 32, 0, 0, nullptr, nullptr);
    ASSERT_TRUE(c);
    void *a = kmem_cache_alloc(c, GFP_KERNEL), *b = kmem_cache_alloc(c, GFP_KERNEL);
    kmem_cache_free(c, a);
    EXPECT_EQ(kmem_cache_alloc(c, GFP_KERNEL), a);  // the magazine hands back the newest first
    kmem_cache_free(c, a);
    kmem_cache_free(c, b);
    EXPECT_EQ(mem_kept_in_cache(kmem_cache_name(c)), 2);
    kmem_cache_destroy(c);
  }
  EXPECT_EQ(mem_live_caches(), 0);
}

// Kept blocks change nothing of fault injection: an armed fault fails the allocation though
// the magazine could serve it, on this thread and another.
TEST_F(memory_stock_test, injected_faults_fail_allocations_a_magazine_could_serve) {
  kmem_cache_t *cache = kmem_cache_create("test_fault_kept", 32, 0, 0, nullptr, nullptr);
  kmem_cache_free(cache, kmem_cache_alloc(cache, GFP_KERNEL));
  __free_page(alloc_page(GFP_KERNEL));
  ASSERT_EQ(mem_kept_in_cache("test_fault_kept"), 1);
  struct mem_fault f = {.nth = 1, .count = 1, .cache = "test_fault_kept"};
  mem_fault_set(&f);
  EXPECT_EQ(kmem_cache_alloc(cache, GFP_KERNEL | __GFP_NOWARN), nullptr);
  void *o = kmem_cache_alloc(cache, GFP_KERNEL);
  EXPECT_NE(o, nullptr);
  kmem_cache_free(cache, o);
  struct mem_fault pf = {.nth = 0, .count = 0, .pages = 1};
  mem_fault_set(&pf);
  struct process *proc = process_create("stock-fault");
  std::atomic<int> failed{0};
  std::vector<struct task_struct *> ts;
  for (int i = 0; i < 3; i++) {
    ts.push_back(process_thread(proc, [&] {
      for (int r = 0; r < 50; r++) {
        struct page *p = alloc_page(GFP_KERNEL | __GFP_NOWARN);
        if (!p) failed++;
        else __free_page(p);
      }
      return 0;
    }));
  }
  for (auto *t : ts) task_join(t);
  mem_fault_clear();
  EXPECT_EQ(failed.load(), 150);
  EXPECT_EQ(mem_fault_hits(), 150);
  EXPECT_EQ(mem_live_pages(), 0);
  kmem_cache_destroy(cache);
  process_put(proc);
}

// kmalloc blocks of a size class move between threads like cache objects: freed dirty on one
// thread, they come back to another filled or zeroed as asked, with the sizes asked and the
// per-site counts exact.
TEST_F(memory_stock_test, kmalloc_blocks_freed_elsewhere_come_back_filled_or_zeroed) {
  const size_t sizes[] = {1, 32, 33, 100, 512, 1000, 4096, 4097};
  struct process *proc = process_create("stock-kmalloc");
  std::vector<void *> blocks;
  for (int round = 0; round < 20; round++)
    for (size_t n : sizes) blocks.push_back(kmalloc(n, GFP_KERNEL));
  for (size_t i = 0; i < blocks.size(); i++) memset(blocks[i], 0x11, sizes[i % 8]);
  struct task_struct *t = process_thread(proc, [&] {
    for (void *b : blocks) kfree(b);
    return 0;
  });
  EXPECT_EQ(task_join(t), 0);
  EXPECT_EQ(mem_live_allocations(), 0);
  std::atomic<int> bad{0};
  std::vector<struct task_struct *> ts;
  for (int i = 0; i < 2; i++) {
    ts.push_back(process_thread(proc, [&, i] {
      std::vector<void *> mine;
      for (int round = 0; round < 20; round++) {
        for (size_t n : sizes) {
          void *b = i ? kzalloc(n, GFP_KERNEL) : kmalloc(n, GFP_KERNEL);
          if (!b || !all_bytes(b, n, i ? 0 : MEM_POISON_BYTE_) || mem_hdr_of_(b)->size != n) bad++;
          if (b) mine.push_back(b);
        }
      }
      if (mem_live_at("memory_stock_test.cpp") < (long)mine.size()) bad++;
      for (void *b : mine) kfree(b);
      return 0;
    }));
  }
  for (auto *x : ts) EXPECT_EQ(task_join(x), 0);
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(mem_live_allocations(), 0);
  process_put(proc);
}

#if defined(__SANITIZE_ADDRESS__)
// A block is smaller than its size class: the rest stays poisoned, so an overrun is reported.
TEST_F(memory_stock_death, an_overrun_into_the_rest_of_the_class_is_caught) {
  EXPECT_DEATH(
      {
        char *p = (char *)kmalloc(40, GFP_KERNEL);
        kfree(kmalloc(40, GFP_KERNEL));
        ((volatile char *)p)[48] = 1;
      },
      "AddressSanitizer: use-after-poison");
}
#endif

TEST_F(memory_stock_death, kept_blocks_hide_no_leak_and_no_second_free) {
  EXPECT_DEATH(
      {
        kmem_cache_t *c = kmem_cache_create("test_kept_leak", 32, 0, 0, nullptr, nullptr);
        void *a = kmem_cache_alloc(c, GFP_KERNEL);
        kmem_cache_alloc(c, GFP_KERNEL);
        kmem_cache_free(c, a);
        kmem_cache_destroy(c);
      },
      "BUG: kmem_cache_destroy\\(test_kept_leak\\): 1 objects still in use");
  EXPECT_DEATH(
      {
        kmem_cache_t *c = kmem_cache_create("test_kept_twice", 32, 0, 0, nullptr, nullptr);
        void *a = kmem_cache_alloc(c, GFP_KERNEL);
        kmem_cache_free(c, a);
        kmem_cache_free(c, a);
      },
      "BUG: kmem_cache_free of .*(freed already|not a live allocation)");
  EXPECT_DEATH(
      {
        struct page *p = alloc_page(GFP_KERNEL);
        __free_page(p);
        __free_page(p);
      },
      "BUG: __free_pages of .*not a live page");
  EXPECT_DEATH(
      {
        struct page *p = alloc_page(GFP_KERNEL);
        __free_page(alloc_page(GFP_KERNEL));
        (void)p;
        mem_exit();
      },
      "BUG: memory leaked at shutdown: 1 live allocations.*memory_stock_test.cpp");
}

}  // namespace
