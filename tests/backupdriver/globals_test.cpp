// Module-wide state and object caches: the reset load starts from, the watchdog signal, alloc_common/free_common and the record pairs with and without a cache, their fallbacks, the bio-pair allocator and bio_endIO.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <memory>
#include <vector>

#include "backupdriver/cow.h"
#include "backupdriver/cow_records.h"
#include "backupdriver/fc.h"
#include "backupdriver/session.h"
#include "kernel/bio.h"
#include "tests/support/kernel_fixture.h"

namespace {

// Runs init_globals before each test, so every test starts with null cache pointers and zero
// counters, and records come from general memory until the test creates a cache of its own.
class globals_test : public kernel_test {
 protected:
  void SetUp() override {
    kernel_test::SetUp();
    init_globals();
  }
  void TearDown() override {
    // An ASSERT can leave a test before it clears its own fault. Clearing here keeps the base
    // teardown from running with allocations still set to fail.
    mem_fault_clear();
    kernel_test::TearDown();
  }
};

// A semaphore that init_globals left with count 1: one take succeeds, a second does not.
void expect_mutex_free(struct semaphore *sem) {
  // down_trylock returns 0 when it takes the semaphore and 1 when it can't. The ASSERT leaves the
  // helper on a failed take, so the up below gives back only a count that was really taken.
  ASSERT_EQ(down_trylock(sem), 0) << sem->name;
  EXPECT_EQ(down_trylock(sem), 1) << sem->name;
  up(sem);
}

TEST_F(globals_test, init_globals_restores_every_initial_value) {
  // Everything as a finished run might leave it.
  struct list_head stray[4];
  // The nodes live on this test's stack, so init_globals has to reinitialise the heads themselves.
  // A head still linked to one would point into dead stack memory once the test returns.
  list_add(&stray[0], &session_list_head);
  list_add(&stray[1], &ct_list_head);
  list_add(&stray[2], &record_list);
  list_add(&stray[3], &cow_pids_list);
  // The stray pointers here and in the caches below are mere non-null markers. The reset must
  // overwrite them without freeing or following them, since no such object exists behind them.
  savedMRFS[0][0] = (struct saved_mrf *)stray;
  savedMRFS[8][1] = (struct saved_mrf *)stray;
  savedMRFS[254][254] = (struct saved_mrf *)stray;
  struct process *p = process_create("holder");
  // The thread ends without releasing the three semaphores, and the join makes sure all are taken
  // first. They are therefore still held when init_globals runs, which must set their count
  // afresh.
  task_join(process_thread(p, [] {
    down(&workLock);
    down(&session_list_lock);
    down(&session_work_lock);
    return 0;
  }));
  process_put(p);
  for (atomic_t *a : {&record_list_lenght, &record_list_unblock, &record_list_waiting, &shutdown_requested, &users,
                      &lock_wait_count, &lock_wait_stamp, &lock_print_count, &total_cow_pages})
    atomic_set(a, 9);
  // This flag's initial value is 1, unlike the counters above, so it is set to 0 here for the
  // reset to have something to change.
  atomic_set(&global_shutdown, 0);
  record_cache = saved_cache = cl_cache = rb_cache = fc_cache = (kmem_cache_kq *)stray;
  zel_bp_cache = (mempool_t *)stray;
  lock_wait_pid = 42;
  // Leaves a completion that nobody has consumed, so the later check for done == 0 proves that the
  // reset dropped it.
  complete(&lock_wait_done);
  kq_max_chunk_buffer = 1;
  session_count = 5;

  init_globals();

  for (struct list_head *h : {&session_list_head, &ct_list_head, &record_list, &cow_pids_list})
    EXPECT_TRUE(list_empty(h));
  for (int ma = 0; ma < XSN_MRF_MAJORS; ma++)
    for (int mi = 0; mi < XSN_MRF_MINORS; mi++) ASSERT_EQ(savedMRFS[ma][mi], nullptr) << ma << "," << mi;
  expect_mutex_free(&workLock);
  expect_mutex_free(&session_list_lock);
  expect_mutex_free(&session_work_lock);
  // spin_trylock reports success with 1, the reverse of down_trylock in the helper above.
  for (spinlock_t *l : {&cow_thread_lock, &record_list_lock}) {
    ASSERT_EQ(spin_trylock(l), 1) << l->name;
    spin_unlock(l);
  }
  for (atomic_t *a : {&record_list_lenght, &record_list_unblock, &record_list_waiting, &shutdown_requested, &users,
                      &lock_wait_count, &lock_wait_stamp, &lock_print_count, &total_cow_pages})
    EXPECT_EQ(atomic_read(a), 0);
  EXPECT_EQ(atomic_read(&global_shutdown), 1) << "load runs with the shutdown flag up";
  for (kmem_cache_kq *c : {record_cache, saved_cache, cl_cache, rb_cache, fc_cache}) EXPECT_EQ(c, nullptr);
  EXPECT_EQ(zel_bp_cache, nullptr);
  // Only the sign is checked: any negative pid passes as the initial value.
  EXPECT_LT(lock_wait_pid, 0);
  EXPECT_EQ(lock_wait_done.done, 0u);
  EXPECT_FALSE(waitqueue_active(&lock_wait));
  EXPECT_FALSE(waitqueue_active(&record_list_wait_queue));
  EXPECT_EQ(kq_max_chunk_buffer, 160u);
  EXPECT_EQ(session_count, 0);
}

// A signal raises the count and stamps the tick; it wakes nobody: the watchdog looks at both
// when its idle wait ends.
TEST_F(globals_test, signal_lock_wait_raises_the_count_and_stamps_without_waking) {
  struct process *p = process_create("signallers");
  std::atomic<bool> waiting{false};
  struct task_struct *watcher = process_thread(p, [&] {
    DEFINE_WAIT(wait);
    // The watcher joins the queue before it sets waiting, so the signal below can't come too early
    // to wake it. A wake-up would end schedule_timeout with ticks left and make the thread return
    // 1; the full quarter second returns 0.
    prepare_to_wait(&lock_wait, &wait, TASK_INTERRUPTIBLE);
    waiting = true;
    long left = schedule_timeout(HZ / 4);
    finish_wait(&lock_wait, &wait);
    return (int)(left > 0);
  });
  while (!waiting) yield();
  unsigned long before = jiffies;
  signal_lock_wait();
  unsigned long after = jiffies;
  EXPECT_EQ(task_join(watcher), 0) << "the signal woke the sleeper";
  EXPECT_EQ(atomic_read(&lock_wait_count), 1);
  unsigned stamp = (unsigned)atomic_read(&lock_wait_stamp);
  // The stamp must lie between the two readings of jiffies. Unsigned subtraction survives a wrap
  // and rejects early stamps too: with before 1000 and after 1002, a stamp of 1001 gives 1 <= 2,
  // while 999 gives 4294967295 and fails.
  EXPECT_LE(stamp - (unsigned)before, (unsigned)(after - before));

  // Takers on many threads: after every consumption (the watchdog clears the count) the next
  // signal raises it again; the signal is fine under a spin lock and in interrupt context, where
  // nothing may sleep.
  const int threads = 6, consumptions = 1000;
  std::atomic<bool> stop{false};
  std::vector<struct task_struct *> ts;
  for (int i = 0; i < threads; i++)
    ts.push_back(process_thread(p, [i, &stop] {
      while (!stop.load()) {
        // Odd threads signal under a spin lock and even ones in interrupt context, so both
        // contexts run against each other and against the clearing loop below.
        if (i % 2) {
          spin_lock(&cow_thread_lock);
          signal_lock_wait();
          spin_unlock(&cow_thread_lock);
        } else {
          irq_enter();
          signal_lock_wait();
          irq_exit();
        }
      }
      return 0;
    }));
  int raised = 0;
  for (int c = 0; c < consumptions; c++) {
    atomic_set(&lock_wait_count, 0);
    // The spin is bounded so that a lost signal shows up as a missing raise instead of a hang.
    // Normally it ends as soon as one of the six threads makes the count non-zero again.
    for (int spin = 0; spin < 50000000 && !atomic_read(&lock_wait_count); spin++) std::this_thread::yield();
    raised += atomic_read(&lock_wait_count) > 0;
  }
  stop = true;
  for (struct task_struct *t : ts) task_join(t);
  EXPECT_EQ(raised, consumptions) << "signals after a consumption were lost";
  process_put(p);
}

// A signal leaves the wait queue alone: it goes through while another task holds the queue's
// lock, with a signal pending or not.
TEST_F(globals_test, a_signal_goes_through_while_the_wait_queue_is_locked) {
  struct process *p = process_create("signallers");
  // Stage 0 is the start, 1 means the holder has the queue's lock, 3 that the signal returned, and
  // 2 tells the holder to let go. The holder keeps the lock only while the stage is 1, so 3
  // releases it as well.
  std::atomic<int> stage{0};
  struct task_struct *holder = process_thread(p, [&] {
    unsigned long flags;
    spin_lock_irqsave(&lock_wait.lock, flags);
    stage = 1;
    while (stage.load() == 1) std::this_thread::yield();
    spin_unlock_irqrestore(&lock_wait.lock, flags);
    return 0;
  });
  while (stage.load() == 0) yield();
  atomic_set(&lock_wait_count, 0);
  struct task_struct *signaller = process_thread(p, [&] {
    signal_lock_wait();
    stage = 3;
    return 0;
  });
  // Waits up to 5000 sleeps of 1 ms, about five seconds, for the signal to return. A signal that
  // needed the queue's lock would leave the stage at 1 for all that time.
  for (int i = 0; i < 5000 && stage.load() != 3; i++) usleep(1000);
  EXPECT_EQ(stage.load(), 3) << "the signal waited for the wait queue's lock";
  // Must come before the joins: if the signal did block, this frees the holder, which then frees
  // the signaller, and the test ends with a failure instead of a deadlock.
  stage = 2;
  task_join(holder);
  task_join(signaller);
  EXPECT_EQ(atomic_read(&lock_wait_count), 1);
  process_put(p);
}

TEST_F(globals_test, without_a_cache_records_come_from_the_general_allocator) {
  const long before = mem_live_allocations();
  void *obj = alloc_common(nullptr, 32);
  ASSERT_NE(obj, nullptr);
  struct mem_hdr_ *hdr = mem_hdr_of_(obj);
  ASSERT_NE(hdr, nullptr);
  EXPECT_EQ(hdr->size, 32u);
  memset(obj, 0xab, 32);
  // General allocations made through alloc_common are counted under this tag. The total is
  // compared as well, so an extra allocation made under another tag would also be noticed.
  EXPECT_EQ(mem_live_at("cow_globals"), 1);
  EXPECT_EQ(mem_live_allocations(), before + 1);
  free_common(nullptr, obj);
  EXPECT_EQ(mem_live_at("cow_globals"), 0);
  EXPECT_EQ(mem_live_allocations(), before);
}

TEST_F(globals_test, with_a_cache_records_come_from_it) {
  kmem_cache_kq *cache = kmem_cache_create_kq("zel_test_cache", 56);
  ASSERT_NE(cache, nullptr);
  EXPECT_STREQ(kmem_cache_name(cache), "zel_test_cache");
  // A cache may round its object size up for alignment, so only the lower bound is checked.
  EXPECT_GE(kmem_cache_size(cache), 56u);
  void *a = alloc_common(cache, 56), *b = alloc_common(cache, 56);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(mem_live_in_cache("zel_test_cache"), 2);
  free_common(cache, a);
  free_common(cache, b);
  EXPECT_EQ(mem_live_in_cache("zel_test_cache"), 0);
  kmem_cache_destroy(cache);
}

TEST_F(globals_test, a_cache_that_cannot_be_created_falls_back_to_the_general_allocator) {
  struct mem_fault f = {};
  // Makes the creation of the cache with this name fail. The null result is then passed on as the
  // cache, which is how alloc_common and free_common learn to use general memory.
  f.create_name = "zel_fc_cache";
  mem_fault_set(&f);
  kmem_cache_kq *cache = kmem_cache_create_kq("zel_fc_cache", 84);
  mem_fault_clear();
  ASSERT_EQ(cache, nullptr);
  void *obj = alloc_common(cache, 84);
  ASSERT_NE(obj, nullptr);
  EXPECT_EQ(mem_live_in_cache("zel_fc_cache"), 0);
  EXPECT_EQ(mem_live_at("cow_globals"), 1);
  free_common(cache, obj);
  EXPECT_EQ(mem_live_at("cow_globals"), 0);
}

// Both sources: a failed first attempt is retried once at once, never with a sleeping mask
// (every injected fault here matches only allocations that may not sleep).
TEST_F(globals_test, alloc_common_retries_once_without_sleeping) {
  kmem_cache_kq *cache = kmem_cache_create_kq("zel_retry_cache", 40);
  ASSERT_NE(cache, nullptr);
  for (kmem_cache_kq *c : {(kmem_cache_kq *)nullptr, cache}) {
    // With one failure the first attempt fails and the retry succeeds. With two, both fail and the
    // result is null; a third attempt would get memory, so the null also proves that there is
    // none.
    for (long failures : {1L, 2L}) {
      SCOPED_TRACE(testing::Message() << (c ? "cache" : "general") << ", failures " << failures);
      struct mem_fault f = {};
      f.nth = 1;
      f.count = failures;
      // An attempt that may sleep would not match the fault, so the hit count would fall short of
      // the number of failures.
      f.atomic_only = 1;
      mem_fault_set(&f);
      void *obj;
      spin_lock(&record_list_lock);  // the request paths may hold one
      obj = alloc_common(c, 40);
      spin_unlock(&record_list_lock);
      EXPECT_EQ(mem_fault_hits(), failures);
      mem_fault_clear();
      if (failures == 1) {
        ASSERT_NE(obj, nullptr);
        free_common(c, obj);
      } else {
        EXPECT_EQ(obj, nullptr);
      }
    }
  }
  EXPECT_EQ(mem_live_in_cache("zel_retry_cache"), 0);
  EXPECT_EQ(mem_live_at("cow_globals"), 0);
  kmem_cache_destroy(cache);
}

// The cache-backed pairs: from their cache while it exists, else general memory of exactly
// the record's size; never sleeping.
struct record_pair {
  const char *cache_name;
  // Points to the global that the allocation function itself reads, so the test can switch a pair
  // between its cache and general memory by assigning through it.
  kmem_cache_kq **cache;
  size_t size;
  // Only the file_copy pair uses the session, to count its units; the other wrappers ignore it.
  void *(*alloc)(struct cow_session *cs);
  void (*put)(void *obj, struct cow_session *cs);
};

// The lambdas give each typed pair one common signature, so a single loop can test them all. A new
// cache-backed record type needs a row here to be covered.
const record_pair pairs[] = {
    {"zel_record_cache", &record_cache, sizeof(struct change_record),
     [](struct cow_session *) { return (void *)alloc_change_record(); },
     [](void *obj, struct cow_session *) { put_change_record((struct change_record *)obj); }},
    {"zel_saved_cache", &saved_cache, sizeof(struct saved_info),
     [](struct cow_session *) { return (void *)alloc_saved_info(); },
     [](void *obj, struct cow_session *) { put_saved_info((struct saved_info *)obj); }},
    {"zel_chunk_list_cache", &cl_cache, sizeof(struct chunk_list),
     [](struct cow_session *) { return (void *)alloc_chunk_list(); },
     [](void *obj, struct cow_session *) { put_chunk_list((struct chunk_list *)obj); }},
    {"zel_fc_cache", &fc_cache, sizeof(struct file_copy),
     [](struct cow_session *cs) { return (void *)alloc_file_copy(cs); },
     [](void *obj, struct cow_session *cs) { put_file_copy((struct file_copy *)obj, cs); }},
    {"zel_rb_cache", &rb_cache, sizeof(struct rb_cache), [](struct cow_session *) { return (void *)alloc_rb_cache(); },
     [](void *obj, struct cow_session *) { put_rb_cache((struct rb_cache *)obj); }},
};

TEST_F(globals_test, record_pairs_use_their_cache_or_the_general_allocator) {
  // make_unique value-initialises the session, so the unit count that the file_copy pair changes
  // starts at zero.
  auto cs = std::make_unique<struct cow_session>();
  for (const record_pair &p : pairs) {
    SCOPED_TRACE(p.cache_name);
    for (bool with_cache : {true, false}) {
      *p.cache = with_cache ? kmem_cache_create_kq(p.cache_name, p.size) : nullptr;
      if (with_cache) {
        ASSERT_NE(*p.cache, nullptr);
      }
      void *obj;
      spin_lock(&record_list_lock);
      obj = p.alloc(cs.get());
      spin_unlock(&record_list_lock);
      ASSERT_NE(obj, nullptr);
      // Writes the record's full size, which also wipes whatever the allocation stored in it. The
      // put functions must therefore work on an all-zero record.
      memset(obj, 0, p.size);
      EXPECT_EQ(mem_live_in_cache(p.cache_name), with_cache ? 1 : 0);
      if (!with_cache) {
        EXPECT_EQ(mem_live_at("cow_globals"), 1);
        EXPECT_EQ(mem_hdr_of_(obj)->size, p.size);
      }
      p.put(obj, cs.get());
      EXPECT_EQ(mem_live_in_cache(p.cache_name), 0);
      EXPECT_EQ(mem_live_at("cow_globals"), 0);
      // The record has already gone back, so the cache is empty when it is destroyed. The global
      // is then cleared, or the next pass or test could use a dead cache.
      if (with_cache) kmem_cache_destroy(*p.cache);
      *p.cache = nullptr;
    }
  }
}

TEST_F(globals_test, file_copy_units_count_in_their_session) {
  auto cs = std::make_unique<struct cow_session>();
  fc_cache = kmem_cache_create_kq("zel_fc_cache", sizeof(struct file_copy));
  ASSERT_NE(fc_cache, nullptr);

  struct file_copy *held[3];
  for (int i = 0; i < 3; i++) ASSERT_NE(held[i] = alloc_file_copy(cs.get()), nullptr);
  EXPECT_EQ(atomic_read(&cs->fc_count), 3);

  struct mem_fault f = {};
  // Only allocations from this cache fail. Both the first attempt and the retry hit the fault, and
  // the count must stay at 3 for the units still held.
  f.cache = "zel_fc_cache";
  mem_fault_set(&f);
  EXPECT_EQ(alloc_file_copy(cs.get()), nullptr);
  EXPECT_EQ(mem_fault_hits(), 2) << "one immediate retry";
  mem_fault_clear();
  EXPECT_EQ(atomic_read(&cs->fc_count), 3) << "a failed allocation is not counted";
  for (struct file_copy *fc : held) put_file_copy(fc, cs.get());
  EXPECT_EQ(atomic_read(&cs->fc_count), 0);

  // Request paths and completions allocate and release at once, some in interrupt context.
  struct process *p = process_create("writers");
  std::vector<struct task_struct *> ts;
  for (int i = 0; i < 6; i++)
    ts.push_back(process_thread(p, [i, &cs] {
      // Failures are counted and returned as the thread's exit value, so the check is made in the
      // main thread after the join.
      int failures = 0;
      for (int r = 0; r < 500; r++) {
        if (i % 2) irq_enter();
        struct file_copy *fc = alloc_file_copy(cs.get());
        failures += !fc;
        if (fc) put_file_copy(fc, cs.get());
        if (i % 2) irq_exit();
      }
      return failures;
    }));
  for (struct task_struct *t : ts) EXPECT_EQ(task_join(t), 0);
  process_put(p);
  EXPECT_EQ(atomic_read(&cs->fc_count), 0);
  EXPECT_EQ(mem_live_in_cache("zel_fc_cache"), 0);
  kmem_cache_destroy(fc_cache);
  fc_cache = nullptr;
}

// Interlock nodes: general memory that may wait but starts no I/O, one retry.
TEST_F(globals_test, rb_wl_nodes_come_from_the_general_allocator_without_io) {
  struct {
    // The fault matches a request whose mask has any of these bits. Zero hits in the first row
    // thus show that neither bit was asked for, and hits in the other rows that the request may
    // wait.
    gfp_t gfp_any;
    long failures;
    long hits;
    bool allocated;
  } cases[] = {
      {__GFP_IO | __GFP_FS, 2, 0, true},  // a mask that allows I/O is never used
      {__GFP_WAIT, 1, 1, true},
      {__GFP_WAIT, 2, 2, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "gfp " << std::hex << c.gfp_any << ", failures " << c.failures);
    struct mem_fault f = {};
    f.nth = 1;
    f.count = c.failures;
    f.gfp_any = c.gfp_any;
    mem_fault_set(&f);
    struct rb_wl *rbwl = alloc_rb_wl();
    EXPECT_EQ(mem_fault_hits(), c.hits);
    mem_fault_clear();
    EXPECT_EQ(rbwl != nullptr, c.allocated);
    if (rbwl) {
      EXPECT_EQ(mem_hdr_of_(rbwl)->size, sizeof(struct rb_wl));
      EXPECT_EQ(mem_live_at("cow_globals"), 1);
    }
    // In the last row the node is null, so put_rbwl has to accept null.
    put_rbwl(rbwl);
    EXPECT_EQ(mem_live_at("cow_globals"), 0);
  }
}

TEST_F(globals_test, the_bio_pair_pool_keeps_its_reserve_of_general_memory) {
  mempool_t *pool = mempool_create(256, bp_alloc, bp_free, nullptr);
  ASSERT_NE(pool, nullptr);
  EXPECT_EQ(mempool_reserved(pool), 256);
  // The pool fills its reserve when it is created, so all 256 elements are live before the first
  // request.
  EXPECT_EQ(mem_live_at("cow_globals"), 256);
  void *bp = mempool_alloc(pool, GFP_ATOMIC);
  ASSERT_NE(bp, nullptr);
  EXPECT_GE(mem_hdr_of_(bp)->size, sizeof(struct bio_pair));
  // The element goes back before the pool is destroyed, and the final count of zero covers both it
  // and the reserve.
  mempool_free(bp, pool);
  mempool_destroy(pool);
  EXPECT_EQ(mem_live_at("cow_globals"), 0);
}

// The defaults err = 1 and size_left = ~0 are values that no case here can produce, so a
// completion that never came can't pass for a good one.
struct end_seen {
  int calls = 0;
  unsigned int bytes_done = 0;
  int err = 1;
  unsigned int size_left = ~0u;
};

int record_end(struct bio *bio, unsigned int bytes_done, int err) {
  end_seen *seen = (end_seen *)bio->bi_private;
  seen->calls++;
  seen->bytes_done = bytes_done;
  seen->err = err;
  // Read during the callback, because the test needs what an end-io function sees at that moment:
  // bi_size has already been reduced by the bytes completed.
  seen->size_left = bio->bi_size;
  return 0;
}

// Whatever is left of a request, all of it, in one final completion with the status given.
TEST_F(globals_test, bio_endIO_completes_everything_left) {
  struct {
    unsigned int size, done_before;
    int err;
  } cases[] = {{4096, 0, 0}, {4096, 0, -EIO}, {8192, 4096, -EIO}, {512, 0, 0}};
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.size << " bytes, " << c.done_before << " done, err " << c.err);
    struct bio bio;
    bio_init(&bio);
    end_seen seen;
    bio.bi_size = c.size;
    bio.bi_end_io = record_end;
    bio.bi_private = &seen;
    // Finishes part of the request first. In the 8192-byte case this leaves 4096, the amount
    // bio_endIO must then report, rather than the original size.
    if (c.done_before) bio_endio(&bio, c.done_before, 0);
    // Forgets the callback made by the partial completion, so calls == 1 below counts bio_endIO
    // alone.
    seen = end_seen();

    bio_endIO(&bio, c.err);
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.bytes_done, c.size - c.done_before);
    EXPECT_EQ(seen.err, c.err);
    EXPECT_EQ(seen.size_left, 0u) << "the end-io function must see the final call";
    // The flag has to survive a status of 0 and be gone after an error, even when an earlier part
    // of the request succeeded.
    EXPECT_EQ(bio_flagged(&bio, BIO_UPTODATE) != 0, c.err == 0);
  }
}

}  // namespace
