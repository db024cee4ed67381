// User address spaces and the user copies: placement, partial copies, protections, address limits, host pointers, concurrent map/unmap/copy, copies through the last mapping used.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include "kernel/mm.h"
#include "kernel/uaccess.h"
#include "tests/support/kernel_fixture.h"

namespace {

// The test body runs as a thread of a process with its own address space.
class uaccess_test : public kernel_test {
 protected:
  // This is the test's own reference, taken in SetUp and dropped by process_put in TearDown; mm is
  // obtained from it and gets no release of its own.
  struct process *proc = nullptr;
  struct mm_struct *mm = nullptr;
  void SetUp() override {
    kernel_test::SetUp();
    proc = process_create("zel-agent");
    mm = process_mm(proc);
    // The copy functions take no address space argument and act on the current task's, so the test
    // body has to be attached before any copy can reach mm.
    task_attach(proc);
  }
  void TearDown() override {
    task_detach();
    process_put(proc);
    kernel_test::TearDown();
  }
};
using uaccess_death = uaccess_test;

DEFINE_SPINLOCK(death_lock);

// The step of 7 is odd, so the bytes repeat only after 256: seed 1 gives 1, 8, 15 and so on. Data
// that lands at an offset wrong by anything but a multiple of 256 therefore compares unequal.
std::vector<char> pattern(size_t n, char seed) {
  std::vector<char> v(n);
  for (size_t i = 0; i < n; i++) v[i] = (char)(seed + i * 7);
  return v;
}

TEST_F(uaccess_test, mappings_are_page_aligned_apart_and_in_the_user_range) {
  unsigned long a = mm_map(mm, 1, VM_READ | VM_WRITE);
  unsigned long b = mm_map(mm, 3 * PAGE_SIZE, VM_READ);
  unsigned long c = mm_map(mm, PAGE_SIZE + 1, VM_WRITE);
  for (unsigned long u : {a, b, c}) {
    EXPECT_EQ(u % PAGE_SIZE, 0u);
    EXPECT_GE(u, 0x08000000ul);
    EXPECT_LT(u, 0xC0000000ul);
  }
  // Each is followed by at least one unmapped page.
  EXPECT_GE(b, a + 2 * PAGE_SIZE);
  // Three pages of b plus the gap page make four.
  EXPECT_GE(c, b + 4 * PAGE_SIZE);
  EXPECT_EQ(mm_host_addr(mm, a + PAGE_SIZE, 1), nullptr);

  // Zero-filled, rounded up to whole pages; the host address stays the same.
  char *host = (char *)mm_host_addr(mm, b, 3 * PAGE_SIZE);
  ASSERT_NE(host, nullptr);
  EXPECT_EQ(mm_host_addr(mm, b + 10, 5), host + 10);
  // A range that starts inside but runs 10 bytes past the end gives null; it is not cut short.
  EXPECT_EQ(mm_host_addr(mm, b + 10, 3 * PAGE_SIZE), nullptr);
  std::vector<char> zeros(3 * PAGE_SIZE);
  EXPECT_EQ(memcmp(host, zeros.data(), zeros.size()), 0);
  EXPECT_NE(mm_host_addr(mm, a + PAGE_SIZE - 1, 1), nullptr);

  // Unmapping takes the start address of a mapping. An address inside is refused and leaves the
  // mapping whole, as the successful unmap that follows shows.
  EXPECT_EQ(mm_unmap(mm, b + PAGE_SIZE), -EINVAL);
  EXPECT_EQ(mm_unmap(mm, b), 0);
  EXPECT_EQ(mm_unmap(mm, b), -EINVAL);
  EXPECT_EQ(mm_host_addr(mm, b, 1), nullptr);
  unsigned long d = mm_map(mm, PAGE_SIZE, VM_READ);
  EXPECT_NE(d, b);  // a freed range is not handed out again at once

  // The space is 3 GiB less the first 128 MiB: a second 2 GiB mapping does not fit.
  EXPECT_EQ(mm_map(mm, 0, VM_READ), 0u);
  char dummy;
  // Only address space matters here: no copy goes through the mapping, so the single byte behind
  // it is enough. Of the 2944 MiB available, 2048 are taken and at most 896 remain, too few for
  // the second request but plenty for the one page asked for last.
  unsigned long huge = mm_map_host(mm, &dummy, 0x80000000ul, VM_READ);
  EXPECT_NE(huge, 0u);
  EXPECT_EQ(mm_map_host(mm, &dummy, 0x80000000ul, VM_READ), 0u);
  EXPECT_NE(mm_map(mm, PAGE_SIZE, VM_READ), 0u);
}

TEST_F(uaccess_test, copies_stop_at_the_first_byte_not_mapped) {
  unsigned long page = mm_map(mm, PAGE_SIZE, VM_READ | VM_WRITE);
  // The size is deliberately not a whole number of pages: a host mapping ends at its exact byte
  // length, while mm_map rounds up. Copying 100 bytes from offset 4990 moves 10 and leaves 90.
  std::vector<char> odd(5000);
  unsigned long host = mm_map_host(mm, odd.data(), odd.size(), VM_READ | VM_WRITE);
  struct row {
    const char *what;
    // The copies return the number of bytes left over, not the number moved. Two pages starting at
    // offset 100 move PAGE_SIZE - 100 bytes and leave PAGE_SIZE + 100.
    unsigned long uaddr, n, not_copied;
  } rows[] = {
      {"inside", page + 10, 100, 0},
      {"the whole page", page, PAGE_SIZE, 0},
      {"into the unmapped second page", page + 100, 2 * PAGE_SIZE, PAGE_SIZE + 100},
      {"last byte then beyond", page + PAGE_SIZE - 1, 10, 9},
      {"starting unmapped", page + PAGE_SIZE, 10, 10},
      {"host mapping of 5000 bytes, beyond its end", host + 4990, 100, 90},
      {"address 0", 0, 16, 16},
      {"just below 4 GiB", 0xFFFFFFF0ul, 64, 64},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    std::vector<char> src = pattern(r.n, 1);
    EXPECT_EQ(copy_to_user(user_ptr(r.uaddr), src.data(), r.n), r.not_copied);
    unsigned long copied = r.n - r.not_copied;
    // With nothing copied the address may be unmapped and have no host address to hand to memcmp.
    if (copied) {
      EXPECT_EQ(memcmp(mm_host_addr(mm, r.uaddr, copied), src.data(), copied), 0);
    }

    // The filler shows which bytes the copy wrote: after a short copy the tail must still hold it,
    // neither overwritten nor zeroed.
    std::vector<char> dst(r.n, 'k');
    EXPECT_EQ(copy_from_user(dst.data(), user_ptr(r.uaddr), r.n), r.not_copied);
    EXPECT_EQ(memcmp(dst.data(), src.data(), copied), 0);
    EXPECT_EQ(std::count(dst.begin() + copied, dst.end(), 'k'), (long)r.not_copied);  // the rest untouched
  }
  EXPECT_EQ(copy_to_user(user_ptr(page), "x", 0), 0u);
}

// Host I/O on user memory: what io is given, and the result, for each kind of range.
struct io_log {
  std::vector<std::pair<char *, unsigned long>> calls;
  long answer = -1;  // < 0: move everything asked; else move at most this much, or fail with it
  long error = 0;
};
long log_io(char *host, unsigned long len, void *arg) {
  auto *l = (io_log *)arg;
  l->calls.push_back({host, len});
  if (l->error) return l->error;
  unsigned long n = l->answer < 0 ? len : std::min(len, (unsigned long)l->answer);
  memset(host, 'i', n);
  return (long)n;
}

TEST_F(uaccess_test, host_io_runs_on_the_mapped_stretches_and_stops_where_copies_would) {
  unsigned long page = mm_map(mm, PAGE_SIZE, VM_READ | VM_WRITE);
  unsigned long ro = mm_map(mm, PAGE_SIZE, VM_READ);
  char kbuf[32];
  struct row {
    const char *what;
    unsigned long uaddr, n;
    int need;
    long answer, error;
    long result;
    unsigned long first_len;  // of the one call io gets; 0: no call
  } rows[] = {
      {"inside", page + 10, 100, VM_WRITE, -1, 0, 100, 100},
      {"into the guard page", page + 100, 2 * PAGE_SIZE, VM_WRITE, -1, 0, (long)PAGE_SIZE - 100, PAGE_SIZE - 100},
      {"a short move", page, 100, VM_WRITE, 40, 0, 40, 100},
      {"no move (the end of a file)", page, 100, VM_WRITE, 0, 0, 0, 100},
      {"an error first", page, 100, VM_WRITE, -1, -EIO, -EIO, 100},
      {"starting unmapped", page + PAGE_SIZE, 10, VM_WRITE, -1, 0, -EFAULT, 0},
      {"read-only memory to fill", ro, 10, VM_WRITE, -1, 0, -EFAULT, 0},
      {"read-only memory to read", ro, 10, VM_READ, -1, 0, 10, 10},
      {"a host pointer under USER_DS", (unsigned long)kbuf, sizeof kbuf, VM_WRITE, -1, 0, -EFAULT, 0},
      {"nothing", page, 0, VM_WRITE, -1, 0, 0, 0},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    io_log l;
    l.answer = r.answer;
    l.error = r.error;
    EXPECT_EQ(user_io(r.uaddr, r.n, r.need, log_io, &l), r.result);
    ASSERT_EQ(l.calls.size(), r.first_len ? 1u : 0u);
    if (r.first_len) {
      EXPECT_EQ(l.calls[0].first, (char *)mm_host_addr(mm, r.uaddr, 1));
      EXPECT_EQ(l.calls[0].second, r.first_len);
    }
  }

  mm_segment_t old = get_fs();
  set_fs(KERNEL_DS);
  io_log l;
  EXPECT_EQ(user_io((unsigned long)kbuf, sizeof kbuf, VM_WRITE, log_io, &l), (long)sizeof kbuf);
  set_fs(old);
  ASSERT_EQ(l.calls.size(), 1u);
  EXPECT_EQ(l.calls[0].first, kbuf);
}

// An unmap returns only once the host I/O running on its mapping is over: the owner may then
// give the memory back.
TEST_F(uaccess_test, host_io_on_a_mapping_holds_its_unmap_until_it_ends) {
  char *buf = new char[PAGE_SIZE];
  unsigned long u = mm_map_host(mm, buf, PAGE_SIZE, VM_READ | VM_WRITE);
  struct held {
    std::atomic<int> in{0}, out{0};
  } h;
  auto *t = process_thread(proc, [&] {
    return (int)user_io(u, PAGE_SIZE, VM_WRITE,
                        [](char *host, unsigned long len, void *arg) {
                          auto *h = (held *)arg;
                          h->in = 1;
                          for (int i = 0; i < 20; i++) {
                            set_current_state(TASK_UNINTERRUPTIBLE);
                            schedule_timeout(1);  // the unmap is made meanwhile
                          }
                          memset(host, 'w', len);
                          h->out = 1;
                          return (long)len;
                        },
                        &h);
  });
  while (!h.in.load()) yield();
  EXPECT_EQ(mm_unmap(mm, u), 0);
  EXPECT_EQ(h.out.load(), 1);
  EXPECT_EQ(std::count(buf, buf + PAGE_SIZE, 'w'), (long)PAGE_SIZE);
  memset(buf, 0x5a, PAGE_SIZE);
  EXPECT_EQ(task_join(t), (int)PAGE_SIZE);
  delete[] buf;
}

TEST_F(uaccess_test, protections_refuse_the_copy_that_needs_them) {
  unsigned long ro = mm_map(mm, PAGE_SIZE, VM_READ);
  unsigned long wo = mm_map(mm, PAGE_SIZE, VM_WRITE);
  char *ro_host = (char *)mm_host_addr(mm, ro, PAGE_SIZE);
  // The host pointer bypasses the mapping's protection, which is how a read-only page gets its
  // contents. The 11 bytes include the terminating NUL.
  memcpy(ro_host, "agent data", 11);
  char buf[16] = "kernel data";

  EXPECT_EQ(copy_to_user(user_ptr(ro), buf, 12), 12u);
  EXPECT_STREQ(ro_host, "agent data");
  char in[16] = {};
  EXPECT_EQ(copy_from_user(in, user_ptr(ro), 11), 0u);
  EXPECT_STREQ(in, "agent data");

  // VM_WRITE alone does not grant reading.
  EXPECT_EQ(copy_from_user(in, user_ptr(wo), 4), 4u);
  EXPECT_EQ(copy_to_user(user_ptr(wo), buf, 12), 0u);

  EXPECT_EQ(mm_protect(mm, ro, VM_READ | VM_WRITE), 0);
  EXPECT_EQ(copy_to_user(user_ptr(ro), buf, 12), 0u);
  // The new protection applies to the mapping in place, so the host pointer taken before the
  // change still sees its memory.
  EXPECT_STREQ(ro_host, "kernel data");
  EXPECT_EQ(mm_protect(mm, ro + 1, VM_READ), -EINVAL);
}

TEST_F(uaccess_test, host_pointers_need_kernel_ds_and_user_ones_the_limit) {
  unsigned long u = mm_map(mm, PAGE_SIZE, VM_READ | VM_WRITE);
  char kbuf[64] = "from the kernel";
  char other[64] = "untouched";
  ASSERT_TRUE(segment_eq(get_fs(), USER_DS));
  // Under USER_DS a host pointer on the user side is refused whole: the full size comes back and
  // the destination keeps its text.
  EXPECT_EQ(copy_from_user(other, kbuf, sizeof kbuf), sizeof kbuf);
  EXPECT_EQ(copy_to_user(other, kbuf, sizeof kbuf), sizeof kbuf);
  EXPECT_STREQ(other, "untouched");

  mm_segment_t old = get_fs();
  set_fs(KERNEL_DS);
  EXPECT_EQ(copy_to_user(other, kbuf, sizeof kbuf), 0u);
  EXPECT_STREQ(other, "from the kernel");
  memcpy(kbuf, "again", 6);
  EXPECT_EQ(copy_from_user(other, kbuf, sizeof kbuf), 0u);
  EXPECT_STREQ(other, "again");
  EXPECT_EQ(copy_to_user(user_ptr(u), kbuf, 6), 0u);  // user addresses still reach the process
  set_fs(old);

  // A lower limit stops user copies at it.
  set_fs((mm_segment_t){u + 100});
  std::vector<char> src = pattern(300, 3);
  // The limit lies 100 bytes into a mapped page, so 100 of the 300 bytes go through and 200 are
  // left, although the whole range is mapped.
  EXPECT_EQ(copy_to_user(user_ptr(u), src.data(), 300), 200u);
  set_fs(old);
  EXPECT_EQ(copy_to_user(user_ptr(u), src.data(), 300), 0u);
}

TEST_F(uaccess_test, addresses_from_0xc0000000_are_kernel_memory_reached_only_under_kernel_ds) {
  const unsigned long k = 0xC0000000UL;
  char *kmem = (char *)kernel_window_host(k, KERNEL_WINDOW);
  ASSERT_NE(kmem, nullptr);
  EXPECT_EQ(kernel_window_host(k - 1, 1), nullptr);
  EXPECT_EQ(kernel_window_host(k + KERNEL_WINDOW - 8, 9), nullptr);
  // Saved for two purposes: the first page proves that the refused copy changed nothing, and both
  // are put back at the end.
  std::vector<char> saved(kmem, kmem + 2 * PAGE_SIZE);
  std::vector<char> src = pattern(PAGE_SIZE, 5), got(PAGE_SIZE, 0);

  EXPECT_EQ(copy_to_user(user_ptr(k), src.data(), PAGE_SIZE), (unsigned long)PAGE_SIZE);
  EXPECT_EQ(copy_from_user(got.data(), user_ptr(k), PAGE_SIZE), (unsigned long)PAGE_SIZE);
  EXPECT_TRUE(std::equal(saved.begin(), saved.begin() + PAGE_SIZE, kmem));

  mm_segment_t old = get_fs();
  set_fs(KERNEL_DS);
  EXPECT_EQ(copy_to_user(user_ptr(k + PAGE_SIZE), src.data(), PAGE_SIZE), 0u);
  EXPECT_EQ(copy_from_user(got.data(), user_ptr(k + PAGE_SIZE), PAGE_SIZE), 0u);
  // Past the window nothing exists.
  EXPECT_EQ(copy_to_user(user_ptr(k + KERNEL_WINDOW - 100), src.data(), 300), 200u);
  set_fs(old);
  EXPECT_TRUE(std::equal(src.begin(), src.end(), kmem + PAGE_SIZE));
  EXPECT_EQ(got, src);
  std::copy(saved.begin(), saved.end(), kmem);
  // The copy across the end of the window wrote its last 100 bytes, which lie outside the saved
  // pages and are cleared here.
  std::fill(kmem + KERNEL_WINDOW - 100, kmem + KERNEL_WINDOW, 0);
}

TEST_F(uaccess_test, access_ok_takes_ranges_wholly_below_the_limit) {
  // Only the range is judged, since nothing is mapped in this test. 0xBFFFF000 plus 4096 ends
  // exactly at the USER_DS limit and passes; one byte more fails. An empty range at the limit
  // passes too.
  struct {
    unsigned long addr, size;
    int user_ds, kernel_ds;
  } cases[] = {
      {0x08000000UL, 4096, 1, 1},          {0xBFFFF000UL, 4096, 1, 1},
      {0xBFFFF000UL, 4097, 0, 1},          {0xC0000000UL, 0, 1, 1},
      {0xC0000000UL, 1, 0, 1},             {0xFFFFF000UL, 0x800, 0, 1},
      {~0UL - 10, 100, 0, 0},  // wraps round
  };
  mm_segment_t old = get_fs();
  for (auto &c : cases) {
    EXPECT_EQ(access_ok(VERIFY_WRITE, user_ptr(c.addr), c.size), c.user_ds) << std::hex << c.addr << "+" << c.size;
    set_fs(KERNEL_DS);
    EXPECT_EQ(access_ok(VERIFY_READ, user_ptr(c.addr), c.size), c.kernel_ds) << std::hex << c.addr << "+" << c.size;
    set_fs(old);
  }
}

TEST_F(uaccess_test, a_task_without_an_address_space_copies_nothing) {
  unsigned long u = mm_map(mm, PAGE_SIZE, VM_READ | VM_WRITE);
  task_detach();  // back to the boot task, a kernel thread
  char buf[8] = {};
  EXPECT_EQ(copy_to_user(user_ptr(u), buf, 8), 8u);
  EXPECT_EQ(copy_from_user(buf, user_ptr(u), 8), 8u);
  // Attached again before the end, because TearDown detaches the task itself.
  task_attach(proc);
  EXPECT_EQ(copy_to_user(user_ptr(u), buf, 8), 0u);
}

TEST_F(uaccess_death, user_copies_may_sleep) {
  // The mapping is valid, so the held spinlock is the only reason for the copy to die. The lock is
  // taken in the death test's child process and stays free in the parent.
  unsigned long u = mm_map(mm, PAGE_SIZE, VM_READ | VM_WRITE);
  char buf[8];
  EXPECT_DEATH(
      {
        spin_lock(&death_lock);
        copy_from_user(buf, user_ptr(u), 8);
      },
      "sleeping function called from invalid context");
}

TEST_F(uaccess_test, threads_map_unmap_and_copy_at_once) {
  const int copiers = 4, churners = 2, rounds = 1000;
  const unsigned long len = 3 * PAGE_SIZE;
  // Each slot publishes the address its churner has mapped at the moment, with 0 for none.
  std::atomic<unsigned long> churned[churners] = {};
  std::atomic<int> done{0};
  std::atomic<long> errors{0}, hits{0};
  std::vector<struct task_struct *> ts;
  for (int c = 0; c < churners; c++) {
    ts.push_back(process_thread(proc, [&, c] {
      for (int r = 0; r < rounds; r++) {
        // Host memory lent to the mapping and freed right after the unmap: a copy still
        // running on it would be a use after free.
        char *buf = new char[len]();
        unsigned long u = mm_map_host(mm, buf, len, VM_READ | VM_WRITE);
        // Read before the address is published, so that no hit on the new mapping can be missed.
        // The wait below ends at a hit on either churner's mapping, or after 1000 yields, so it
        // cannot hang.
        long seen = hits.load();
        churned[c].store(u);
        for (int spin = 0; spin < 1000 && hits.load() == seen; spin++) yield();
        // Withdrawing the address does not stop a copier that has already loaded it. Its copy may
        // overlap the unmap, which must not return while the buffer is still in use, as the delete
        // follows at once.
        churned[c].store(0);
        if (mm_unmap(mm, u)) errors++;
        delete[] buf;
      }
      done++;
      return 0;
    }));
  }
  for (int c = 0; c < copiers; c++) {
    ts.push_back(process_thread(proc, [&, c] {
      // Private to this copier, so copies through it must succeed in full whatever the churners
      // do; the seed differs per copier, so another's data would show as a mismatch.
      unsigned long mine = mm_map(mm, len, VM_READ | VM_WRITE);
      std::vector<char> out = pattern(len, (char)c), in(len);
      int r = 0;
      // Copiers outlast the churners, so every unmap has copies running against it, and they do at
      // least the given number of rounds.
      while (done.load() < churners || r < rounds) {
        if (copy_to_user(user_ptr(mine), out.data(), len) || copy_from_user(in.data(), user_ptr(mine), len) ||
            in != out)
          errors++;
        // Whole or nothing: the mapping is there for the lookup or it is not.
        unsigned long u = churned[r % churners].load(), left = 0;
        if (u) left = copy_from_user(in.data(), user_ptr(u), len);
        // The test of u matters: left is also 0 when no address was published and no copy was
        // tried.
        if (u && !left) hits++;
        if (left != 0 && left != len) errors++;
        r++;
      }
      return mm_unmap(mm, mine);
    }));
  }
  for (auto *t : ts) EXPECT_EQ(task_join(t), 0);
  EXPECT_EQ(errors.load(), 0);
  // Without a hit the copiers would never have reached a churned mapping, and the absence of
  // errors would prove nothing about the race.
  EXPECT_GT(hits.load(), 0);
}

// A task's next copy into the mapping its last copy used takes no lock: it must still find the
// mapping gone once it is unmapped, follow it when its protection changes, and land in the
// memory of whatever is mapped next, not in the memory the old mapping lent.
TEST_F(uaccess_test, a_copy_through_the_last_mapping_used_sees_it_unmapped_protected_or_replaced) {
  const unsigned long len = PAGE_SIZE;
  std::vector<char> first(len, 'a'), second(len, 'b');
  std::vector<char> out = pattern(len, 3);
  unsigned long u1 = mm_map_host(mm, first.data(), len, VM_READ | VM_WRITE);
  ASSERT_NE(u1, 0u);
  EXPECT_EQ(copy_to_user(user_ptr(u1), out.data(), len), 0u);
  EXPECT_EQ(first, out);
  ASSERT_EQ(mm_protect(mm, u1, VM_READ), 0);
  EXPECT_EQ(copy_to_user(user_ptr(u1), "x", 1), 1u) << "a read-only mapping took a copy";
  ASSERT_EQ(mm_unmap(mm, u1), 0);
  std::fill(first.begin(), first.end(), 'a');
  EXPECT_EQ(copy_to_user(user_ptr(u1), out.data(), len), len) << "a copy reached an unmapped range";
  EXPECT_EQ(first, std::vector<char>(len, 'a')) << "a copy wrote memory handed back to its owner";

  unsigned long u2 = mm_map_host(mm, second.data(), len, VM_READ | VM_WRITE);
  ASSERT_NE(u2, 0u);
  std::vector<char> in(len);
  EXPECT_EQ(copy_from_user(in.data(), user_ptr(u2), len), 0u);
  EXPECT_EQ(in, second);
  EXPECT_EQ(copy_to_user(user_ptr(u2), out.data(), len), 0u);
  EXPECT_EQ(second, out);
  EXPECT_EQ(first, std::vector<char>(len, 'a'));
  EXPECT_EQ(mm_unmap(mm, u2), 0);
}

// A copier that keeps reading one lent mapping (so that its copies skip the lock) while its
// owner unmaps it, scrubs its memory and frees it, then lends the next: every copy is whole with
// the round's bytes, or nothing; never the scrubbed bytes or freed memory.
TEST_F(uaccess_test, copies_that_skip_the_lock_never_outlive_the_unmap) {
  const unsigned long len = 2 * PAGE_SIZE;
  const int rounds = 2000, copiers = 3;
  std::atomic<unsigned long long> lent{0};  // the address in the low half, the round above it
  std::atomic<int> finished{0};
  std::atomic<long> errors{0}, whole{0};
  std::vector<struct task_struct *> ts;
  ts.push_back(process_thread(proc, [&] {
    for (int r = 1; r <= rounds; r++) {
      char *buf = new char[len];
      memset(buf, (char)r, len);
      unsigned long u = mm_map_host(mm, buf, len, VM_READ | VM_WRITE);
      long seen = whole.load();
      lent.store((unsigned long long)r << 32 | u);
      for (int spin = 0; spin < 1000 && whole.load() < seen + copiers; spin++) yield();
      if (mm_unmap(mm, u)) errors++;
      memset(buf, 0x5a, len);  // what a copy still running on it would see
      delete[] buf;
    }
    finished = 1;
    return 0;
  }));
  for (int c = 0; c < copiers; c++) {
    ts.push_back(process_thread(proc, [&] {
      std::vector<char> in(len);
      while (!finished.load()) {
        unsigned long long l = lent.load();
        unsigned long u = (unsigned long)(l & 0xffffffffu);
        char r = (char)(l >> 32);
        if (!u) continue;
        for (int k = 0; k < 8; k++) {
          unsigned long left = copy_from_user(in.data(), user_ptr(u), len);
          if (left == len) break;
          if (left || std::count(in.begin(), in.end(), r) != (long)len) errors++;
          whole++;
        }
      }
      return 0;
    }));
  }
  for (auto *t : ts) EXPECT_EQ(task_join(t), 0);
  EXPECT_EQ(errors.load(), 0);
  EXPECT_GT(whole.load(), rounds);
}

}  // namespace
