// Covers backupdriver/cow_iothread: the IO thread registry, RunIOThread's joining, identity settings, paced cycles, drain and leaving, file errors, the cleanup of a session without threads, and the chunks in the backing files.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

#include "backupdriver/cow_iothread.h"
#include "backupdriver/fc.h"
#include "kernel/fs.h"
#include "kernel/mm.h"
#include "kernel/printk.h"
#include "kernel/uaccess.h"
#include "tests/backupdriver/session_fixture.h"

namespace {

#define CHUNK 65536
#define PAGES_PER_CHUNK 16
#define CLONE_ID 2

// The byte of chunk c at offset off.
static char pattern(sector_t c, unsigned off) { return (char)((c * 31 + off * 7 + off / 4096) & 0xff); }

// One file-copy unit with the bio and pages it carries, owned by the test.
struct test_unit {
  struct bio bio;
  struct bio_vec vec[PAGES_PER_CHUNK];
  int anon;
  sector_t chunk;
  struct cow_chunk *cc;
  std::atomic<int> ends;
  int status;
  unsigned long when;  // jiffies at the end
};

std::mutex end_mutex;
std::vector<test_unit *> *end_order;

void test_end_io(struct file_copy *fc, int err) {
  test_unit *u = container_of(fc->bio, test_unit, bio);
  u->status = err;
  u->when = jiffies;
  u->ends++;
  std::lock_guard<std::mutex> g(end_mutex);
  end_order->push_back(u);
}

// An agent thread lent through RunIOThread.
struct agent_thread {
  struct task_struct *task;
  std::atomic<int> returned{0};
  int fd;
  std::string path;
};

class iothread_test : public session_test_base {
 protected:
  void SetUp() override {
    saved_scale = time_scale();
    time_scale_set(10);
    session_test_base::SetUp();
    fs_init();
    end_order = &ends;
    agent = process_create("zel-agent");
    task_attach(agent);
    cs = started_session(8, 0, 0, 1 << 24, CLONE_ID);
    ASSERT_NE(cs, nullptr);
  }
  void TearDown() override {
    stop();
    for (auto &u : units)
      for (unsigned i = 0; i < u->bio.bi_vcnt; i++) __free_page(u->vec[i].bv_page);
    units.clear();
    for (auto &a : threads) {
      sys_close((unsigned)a->fd);
      unlink(a->path.c_str());
    }
    task_detach();
    process_put(agent);
    fs_exit();
    session_test_base::TearDown();
    time_scale_set(saved_scale);
  }

  std::string file_path(int id) {
    std::string p = testing::TempDir() + "iothread_test." + std::to_string(getpid()) + "." +
                    testing::UnitTest::GetInstance()->current_test_info()->name() + "." + std::to_string(id);
    std::replace(p.begin() + (long)testing::TempDir().size(), p.end(), '/', '.');
    return p;
  }

  // A kq_thread_info record in the agent's memory.
  unsigned long record(int id, int fd, int buffer_size, unsigned long uaddr) {
    unsigned long r = mm_map(process_mm(agent), sizeof(struct kq_thread_info), VM_READ | VM_WRITE);
    struct kq_thread_info ti = {id, CLONE_ID, fd, buffer_size, (user_ptr32)uaddr};
    memcpy(mm_host_addr(process_mm(agent), r, sizeof ti), &ti, sizeof ti);
    return r;
  }

  // Starts an agent thread on its own new backing file (or on descriptor fd) with a buffer of
  // buffer_size bytes and, unless told otherwise, waits until it has joined.
  agent_thread *start(int id, int fd = -1, bool wait_join = true, int buffer_size = CHUNK) {
    auto a = std::make_unique<agent_thread>();
    a->path = file_path(id);
    a->fd = fd;
    if (fd < 0) {
      unlink(a->path.c_str());
      a->fd = (int)sys_open(a->path.c_str(), O_RDWR | O_CREAT, 0600);
      EXPECT_GE(a->fd, 0);
    }
    unsigned long buf = mm_map(process_mm(agent), (unsigned long)buffer_size, VM_READ | VM_WRITE);
    unsigned long rec = record(id, a->fd, buffer_size, buf);
    agent_thread *p = a.get();
    p->task = process_thread(agent, [p, rec] {
      int r = handel_RunIOThread(rec);
      p->returned = 1;
      return r;
    });
    threads.push_back(std::move(a));
    if (wait_join) wait_for_completion(&cs->thread_info->io_thread_done);
    return p;
  }

  // What a session stop does to its IO threads, then waits for every thread to leave.
  void stop() {
    atomic_inc(&cs->thread_info->io_threads_stop);
    for (int i = 0; i < MAX_IO_THREADS; i++)
      if (atomic_read(&cs->thread_info->io_threads[i]->started) > 0) wake_up(&cs->thread_info->io_threads[i]->io_wait);
    join_all();
  }
  void join_all() {
    for (auto &a : threads) {
      if (a->task) {
        EXPECT_EQ(task_join(a->task), 0);
      }
      a->task = nullptr;
    }
  }

  struct cow_chunk *new_chunk(sector_t c, int thread = -1, sector_t slot = 0) {
    struct cow_chunk *cc = alloc_cow_chunk();
    unsigned long flags;
    cc->old_chunk = c;
    cc->thread = thread;
    cc->new_chunk = slot;
    spin_lock_irqsave(&cs->chunk_lock, flags);
    add_cow_chunk(&cs->chunk_table, cc);
    spin_unlock_irqrestore(&cs->chunk_lock, flags);
    return cc;
  }

  // A unit of npages pages from page first of chunk cc; a write carries the chunk's pattern.
  struct file_copy *new_unit(struct cow_chunk *cc, int anon, unsigned long rw, int first, int npages) {
    auto u = std::make_unique<test_unit>();
    u->anon = anon;
    u->chunk = cc->old_chunk;
    u->cc = cc;
    bio_init(&u->bio);
    u->bio.bi_io_vec = u->vec;
    u->bio.bi_max_vecs = PAGES_PER_CHUNK;
    for (int i = 0; i < npages; i++) {
      struct page *pg = alloc_page(GFP_KERNEL);
      char *d = (char *)kmap(pg);
      for (unsigned b = 0; b < PAGE_SIZE; b++) d[b] = rw ? pattern(cc->old_chunk, (unsigned)((first + i) * PAGE_SIZE + b)) : 0;
      kunmap(pg);
      u->vec[i] = {pg, (unsigned)PAGE_SIZE, 0};
    }
    u->bio.bi_vcnt = (unsigned short)npages;
    u->bio.bi_size = (unsigned)(npages * PAGE_SIZE);
    u->bio.bi_sector = cc->old_chunk * 128 + (sector_t)first * 8;
    struct file_copy *fc = alloc_file_copy(cs);
    init_fc(fc, cc, &u->bio, CHUNK, 0, 9, test_end_io, rw);
    units.push_back(std::move(u));
    return fc;
  }

  // A captured chunk queued for writing, as the copy path queues it; gate keeps its virt_lock
  // closed.
  struct if_chunk *queue_copy(sector_t c, int npages = 1, bool gate = false) {
    struct cow_chunk *cc = new_chunk(c);
    struct if_chunk *ic = alloc_if_chunk(c);
    ic->cc = cc;
    add_and_inc_if(cs, ic);
    struct file_copy *fc = new_unit(cc, 0, 1, 0, npages);
    list_add_tail(&fc->fc_list, &ic->fc_list_head);
    up(&ic->real_lock);
    if (!gate) up(&ic->virt_lock);
    submit_ic_file_io(ic, cs);
    return ic;
  }

  // A snapshot unit on a preserved chunk, as the snapshot paths queue it.
  void queue_anon(struct cow_chunk *cc, unsigned long rw, int first = 0, int npages = 1) {
    struct if_chunk *ic = alloc_anon_if_chunk(cc);
    struct file_copy *fc = new_unit(cc, 1, rw, first, npages);
    list_add_tail(&fc->fc_list, &ic->fc_list_head);
    submit_ic_file_io(ic, cs);
  }

  // A copy of chunk c to the next slot whose virt_lock stays closed, once the thread waits on
  // it: what is queued until up(&gate->virt_lock) is served in the thread's next pass.
  struct if_chunk *hold_thread(sector_t c) {
    struct if_chunk *gate = queue_copy(c, PAGES_PER_CHUNK, true);
    while (gate->virt_lock.waiters.load() == 0) msleep(1);
    return gate;
  }

  // Whether the read unit u ended well with page first of its chunk.
  static void expect_read(test_unit *u, int first) {
    ASSERT_EQ(u->status, 0);
    const char *d = (const char *)kmap(u->vec[0].bv_page);
    for (unsigned b = 0; b < PAGE_SIZE; b++)
      ASSERT_EQ(d[b], pattern(u->chunk, (unsigned)(first * PAGE_SIZE + b))) << "chunk " << u->chunk;
  }

  // The ends so far as runs: "C4 A2 ..." (C copies, A anonymous records); with a residue, only
  // those of chunks with that number modulo 4.
  std::string runs(int residue = -1) {
    std::lock_guard<std::mutex> g(end_mutex);
    std::vector<test_unit *> e;
    for (test_unit *u : ends)
      if (residue < 0 || (int)(u->chunk % 4) == residue) e.push_back(u);
    std::string s;
    size_t i = 0;
    while (i < e.size()) {
      size_t j = i;
      while (j < e.size() && e[j]->anon == e[i]->anon) j++;
      s += (s.empty() ? "" : " ") + std::string(e[i]->anon ? "A" : "C") + std::to_string(j - i);
      i = j;
    }
    return s;
  }
  size_t ended() {
    std::lock_guard<std::mutex> g(end_mutex);
    return ends.size();
  }
  void wait_ended(size_t n) {
    while (ended() < n) msleep(10);
  }

  static std::string host_bytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  unsigned saved_scale;
  struct process *agent;
  struct cow_session *cs;
  std::vector<std::unique_ptr<agent_thread>> threads;
  std::vector<std::unique_ptr<test_unit>> units;
  std::vector<test_unit *> ends;
};

// ---- registry ----

TEST_F(iothread_test, the_registry_lists_a_thread_once_and_forgets_it_whole) {
  EXPECT_EQ(is_cow_thread(), 0);
  EXPECT_EQ(add_cow_thread(), 0);
  EXPECT_EQ(add_cow_thread(), 0);
  EXPECT_EQ(is_cow_thread(), 1);
  int n = 0;
  struct cow_pid_tracker *t;
  list_for_each_entry(t, &cow_pids_list, list) n += t->pid == current->pid;
  EXPECT_EQ(n, 1);

  // Another thread is not registered by it.
  struct task_struct *other = process_thread(agent, [] { return is_cow_thread(); });
  EXPECT_EQ(task_join(other), 0);

  remove_cow_thread();
  EXPECT_EQ(is_cow_thread(), 0);
  EXPECT_TRUE(list_empty(&cow_pids_list));

  struct mem_fault f = {};
  f.nth = 1;
  mem_fault_set(&f);
  EXPECT_EQ(add_cow_thread(), 1);
  mem_fault_clear();
  EXPECT_EQ(is_cow_thread(), 0);
}

// ---- the command and joining ----

TEST_F(iothread_test, a_record_that_cannot_be_read_or_a_buffer_below_a_page_is_refused_without_serving) {
  unsigned long gone = mm_map(process_mm(agent), 4096, VM_READ);
  ASSERT_EQ(mm_unmap(process_mm(agent), gone), 0);
  EXPECT_EQ(handel_RunIOThread(gone), 1);
  EXPECT_EQ(klog_count("xsn: ERROR: Could not get session ID from user space."), 1);

  unsigned long buf = mm_map(process_mm(agent), 4096, VM_READ | VM_WRITE);
  EXPECT_EQ(handel_RunIOThread(record(7, 0, 4095, buf)), 1);
  EXPECT_EQ(klog_count("xsn: ERROR: IO thread (7) buffer of 4095 bytes is smaller than 4096 bytes, thread exiting."), 1)
      << klog_dump();
  EXPECT_EQ(atomic_read(&cs->thread_info->io_threads_started), 0);
  EXPECT_EQ(wait_for_completion_timeout(&cs->thread_info->io_thread_done, 0), 0u);
  EXPECT_EQ(get_users(cs), 0u);
  EXPECT_TRUE(list_empty(&cow_pids_list));
}

TEST_F(iothread_test, a_buffer_reaching_kernel_memory_is_refused_before_any_file_io) {
  const unsigned long kernel = 0xC0000000UL;
  char *kmem = (char *)kernel_window_host(kernel, CHUNK);
  ASSERT_NE(kmem, nullptr);
  std::vector<char> saved(kmem, kmem + CHUNK);
  // The thread's file holds chunk 9 in slot 0, and a snapshot read of it waits for the thread.
  std::string path = file_path(0);
  std::string image(CHUNK, 0);
  for (unsigned b = 0; b < CHUNK; b++) image[b] = pattern(9, b);
  std::ofstream(path, std::ios::binary).write(image.data(), CHUNK);
  int fd = (int)sys_open(path.c_str(), O_RDWR, 0600);
  ASSERT_GE(fd, 0);
  queue_anon(new_chunk(9, 0, 0), 0);

  struct {
    unsigned long addr;
    int size;
  } cases[] = {{kernel, CHUNK}, {kernel - 4096, CHUNK}, {0xFFFF0000UL, CHUNK}};
  for (auto &c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.addr);
    klog_clear();
    std::atomic<int> done{0};
    unsigned long rec = record(0, fd, c.size, c.addr);
    struct task_struct *t = process_thread(agent, [&] {
      int r = handel_RunIOThread(rec);
      done = 1;
      return r;
    });
    for (int i = 0; i < 50 && !done.load(); i++) msleep(10);
    EXPECT_EQ(done.load(), 1) << "the thread joined the session";
    if (!done.load()) stop();
    EXPECT_EQ(task_join(t), done.load() ? 1 : 0);
    char want[128];
    snprintf(want, sizeof want, "xsn: ERROR: IO thread (0) buffer at %p + %d is not in user space, thread exiting.",
             user_ptr(c.addr), c.size);
    EXPECT_EQ(klog_count(want), 1) << klog_dump();
  }
  EXPECT_TRUE(std::equal(saved.begin(), saved.end(), kmem)) << "the kernel's memory was overwritten";
  std::copy(saved.begin(), saved.end(), kmem);
  EXPECT_EQ(atomic_read(&cs->thread_info->io_threads_started), 0);
  runIOCleanup(cs);
  sys_close((unsigned)fd);
  unlink(path.c_str());
}

TEST_F(iothread_test, the_control_device_hands_run_io_thread_to_the_loop) {
  unsigned long gone = mm_map(process_mm(agent), 4096, VM_READ);
  ASSERT_EQ(mm_unmap(process_mm(agent), gone), 0);
  EXPECT_EQ(cow_ioctl(nullptr, nullptr, RunIOThread, gone), 1);
  EXPECT_EQ(klog_count("xsn: ERROR: Could not get session ID from user space."), 1);

  // A joined thread serves until the session stops, then the command returns 0.
  agent_thread *a = start(0);
  unsigned long rec = record(1, a->fd, CHUNK, mm_map(process_mm(agent), CHUNK, VM_READ | VM_WRITE));
  struct task_struct *t = process_thread(agent, [rec] { return cow_ioctl(nullptr, nullptr, RunIOThread, rec); });
  wait_for_completion(&cs->thread_info->io_thread_done);
  EXPECT_EQ(atomic_read(&cs->thread_info->io_threads_started), 2);
  stop();
  EXPECT_EQ(task_join(t), 0);
  EXPECT_EQ(klog_count("ioctl command not found"), 0);
}

TEST_F(iothread_test, a_thread_without_a_session_leaves_at_once) {
  unsigned long buf = mm_map(process_mm(agent), 4096, VM_READ | VM_WRITE);
  unsigned long rec = record(1, 0, 4096, buf);
  struct kq_thread_info *ti = (struct kq_thread_info *)mm_host_addr(process_mm(agent), rec, sizeof(*ti));
  ti->session_id = 9;
  EXPECT_EQ(handel_RunIOThread(rec), 0);
  EXPECT_EQ(klog_count("xsn: ERROR: started new thread without a session, thread exiting."), 1);
  EXPECT_TRUE(list_empty(&cow_pids_list));
  EXPECT_EQ(get_users(cs), 0u);
}

TEST_F(iothread_test, a_joined_thread_is_renamed_exempted_and_silences_the_agent_process) {
  start(0);
  start(1);
  // The third to join; it starts at nice 10 and with a signal pending.
  auto a = std::make_unique<agent_thread>();
  a->path = file_path(2);
  unlink(a->path.c_str());
  a->fd = (int)sys_open(a->path.c_str(), O_RDWR | O_CREAT, 0600);
  unsigned long buf = mm_map(process_mm(agent), CHUNK, VM_READ | VM_WRITE);
  unsigned long rec = record(2, a->fd, CHUNK, buf);
  a->task = process_thread(agent, [rec] {
    set_user_nice(current, 10);
    set_tsk_thread_flag(current, TIF_SIGPENDING);
    return handel_RunIOThread(rec);
  });
  struct task_struct *t = a->task;
  threads.push_back(std::move(a));
  wait_for_completion(&cs->thread_info->io_thread_done);

  task_lock(t);
  EXPECT_STREQ(t->comm, "xsn_io/2/2");
  task_unlock(t);
  EXPECT_EQ(t->flags & (PF_NOFREEZE | PF_LESS_THROTTLE), (unsigned long)(PF_NOFREEZE | PF_LESS_THROTTLE));
  EXPECT_EQ(t->nice, 0);
  EXPECT_FALSE(signal_pending(t));
  struct sighand_struct *sh = process_sighand(agent);
  for (int i = 0; i < _NSIG; i++) EXPECT_EQ(sh->action[i].sa.sa_handler, SIG_IGN) << "signal " << i + 1;
  // Signals to any thread of the agent are discarded now.
  send_sig(SIGTERM, current, 0);
  EXPECT_FALSE(signal_pending(current));

  EXPECT_EQ(atomic_read(&cs->thread_info->io_threads_started), 3);
  EXPECT_EQ(atomic_read(&cs->thread_info->io_threads[2]->started), 1);
  EXPECT_EQ(get_users(cs), 3u);
  int registered = 0;
  struct cow_pid_tracker *p;
  list_for_each_entry(p, &cow_pids_list, list) registered++;
  EXPECT_EQ(registered, 3);

  stop();
  EXPECT_EQ(get_users(cs), 0u);
  EXPECT_TRUE(list_empty(&cow_pids_list));
  // Logged after the join is announced, so looked at once the thread has left.
  char info[96];
  snprintf(info, sizeof info, "xsn: INFO: xsn_io: Thread(2) with user space address %p + %d", user_ptr(buf), CHUNK);
  EXPECT_EQ(klog_count(info), 1) << klog_dump();
}

TEST_F(iothread_test, a_thread_turned_away_from_a_full_session_returns_at_once_and_still_wakes_the_wait) {
  agent_thread *first = start(0);
  for (int i = 1; i < MAX_IO_THREADS; i++) start(i, first->fd);
  EXPECT_EQ(atomic_read(&cs->thread_info->io_threads_started), MAX_IO_THREADS);

  agent_thread *late = start(64, first->fd, false);
  EXPECT_EQ(task_join(late->task), 0);
  late->task = nullptr;
  late->fd = -1;
  EXPECT_GT(wait_for_completion_timeout(&cs->thread_info->io_thread_done, 1), 0u);
  EXPECT_EQ(wait_for_completion_timeout(&cs->thread_info->io_thread_done, 1), 0u);
  EXPECT_EQ(atomic_read(&cs->thread_info->io_threads_started), MAX_IO_THREADS);
  EXPECT_EQ(get_users(cs), (u64)MAX_IO_THREADS);
  // The others still serve.
  for (auto &a : threads)
    if (a.get() != late) {
      EXPECT_EQ(a->returned.load(), 0);
    }
  stop();
}

// ---- pacing ----

TEST_F(iothread_test, a_small_backlog_waits_for_the_end_of_the_5000_tick_wait_then_goes_out_in_one_cycle) {
  for (int c = 0; c < 10; c++) queue_copy((sector_t)c);
  unsigned long joined = jiffies;
  start(0);
  wait_ended(10);
  unsigned long first = ULONG_MAX, last = 0;
  for (test_unit *u : ends) {
    first = std::min(first, u->when);
    last = std::max(last, u->when);
    EXPECT_EQ(u->status, 0);
  }
  EXPECT_GE(first, joined + 5000);
  // A second cycle would have waited 5,000 ticks more.
  EXPECT_LT(last, first + 5000);
  EXPECT_EQ(runs(), "C10");
  EXPECT_EQ(atomic_read(&cs->thread_info->io_threads[0]->pending_io), 0);
}

// One thread; everything is queued before it joins, so its first cycle sees it all.
struct pacing_case {
  const char *name;
  int copies, anons;
  const char *runs;
};

void PrintTo(const pacing_case &c, std::ostream *os) { *os << c.name; }

class iothread_pacing : public iothread_test, public testing::WithParamInterface<pacing_case> {};

TEST_P(iothread_pacing, one_thread_serves_copies_and_snapshot_records_by_the_documented_limits) {
  const pacing_case &c = GetParam();
  for (int i = 0; i < c.copies; i++) queue_copy((sector_t)i);
  for (int i = 0; i < c.anons; i++) queue_anon(new_chunk((sector_t)(100000 + i)), 1);
  unsigned long joined = jiffies;
  start(0);
  wait_ended((size_t)(c.copies + c.anons));
  EXPECT_EQ(runs(), c.runs);
  // No cycle waited: each began with more than half the share of copies or with snapshot work.
  // A wait leaves 5,000 ticks without an end, so the gaps tell it; the whole run may take
  // longer than that on a loaded machine without any wait.
  unsigned long prev = joined;
  for (test_unit *u : ends) {
    EXPECT_LT(u->when - prev, 5000u);
    prev = u->when;
  }
}

INSTANTIATE_TEST_SUITE_P(
    backlogs, iothread_pacing,
    testing::Values(pacing_case{"one_copy_then_the_record_then_the_rest", 100, 1, "C1 A1 C99"},
                    pacing_case{"sixteen_copies_and_two_records_while_both_are_large", 300, 200,
                                "C16 A2 C16 A2 C16 A2 C16 A2 C16 A2 C16 A2 C16 A2 C16 A2 C13 A16 C1 A16 C1 A16 C1 "
                                "A16 C1 A16 C1 A16 C1 A16 C1 A16 C1 A16 C1 A16 C1 A16 C1 A8 C148"}),
    [](const testing::TestParamInfo<pacing_case> &i) { return std::string(i.param.name); });

TEST_F(iothread_test, four_threads_pace_by_a_share_of_40_a_half_of_20_and_a_tenth_of_4) {
  // Thread 0's queue, with its first copy held shut until all four have joined.
  struct if_chunk *gate = queue_copy(0, 1, true);
  for (int i = 1; i < 50; i++) queue_copy((sector_t)(4 * i));
  for (int i = 0; i < 110; i++) queue_anon(new_chunk((sector_t)(400000 + 4 * i)), 1);
  start(0);
  while (gate->virt_lock.waiters.load() == 0) msleep(1);
  unsigned long joined = jiffies;
  start(1);
  start(2);
  start(3);
  // Thread 1 does not wait for 21 copies; thread 2 waits with 20.
  for (int i = 0; i < 21; i++) queue_copy((sector_t)(4 * (1000 + i) + 1));
  for (int i = 0; i < 20; i++) queue_copy((sector_t)(4 * (1000 + i) + 2));
  up(&gate->virt_lock);
  wait_ended(201);

  EXPECT_EQ(runs(0), "C4 A2 C4 A2 C3 A16 C1 A16 C1 A16 C1 A16 C1 A16 C1 A16 C1 A10 C33");
  EXPECT_EQ(runs(1), "C21");
  EXPECT_EQ(runs(2), "C20");
  // Thread 1 serves its 21 copies in its first cycle, so its first end tells whether that
  // cycle waited; thread 2's cycle sits out the whole wait.
  std::lock_guard<std::mutex> g(end_mutex);
  unsigned long first1 = ULONG_MAX;
  for (test_unit *u : ends) {
    if (u->chunk % 4 == 1) first1 = std::min(first1, u->when);
    if (u->chunk % 4 == 2) {
      EXPECT_GE(u->when, joined + 5000);
    }
  }
  EXPECT_LT(first1, joined + 5000);
}

// A pass of snapshot reads begins where the buffer's window is: the read of the chunk the window
// holds is served from it before the fill for a chunk lower in the file moves the window away,
// so the file is read once, not twice.
TEST_F(iothread_test, a_pass_of_reads_serves_what_the_window_holds_before_moving_it) {
  start(0);
  queue_copy(0, PAGES_PER_CHUNK);  // slot 0
  wait_ended(1);
  // The copy to slot 1 leaves the one-chunk window on it; held until both reads are queued.
  struct if_chunk *gate = hold_thread(4);
  struct cow_chunk *low = units[0]->cc, *high = units[1]->cc;
  queue_anon(low, 0, 3);
  queue_anon(high, 0, 7);
  host_file_reset_stats(threads[0]->path.c_str());
  up(&gate->virt_lock);
  wait_ended(4);

  test_unit *read_low = units[2].get(), *read_high = units[3].get();
  expect_read(read_low, 3);
  expect_read(read_high, 7);
  {
    std::lock_guard<std::mutex> g(end_mutex);
    ASSERT_EQ(ends.size(), 4u);
    EXPECT_EQ(ends[2], read_high) << "the read of the chunk in the window did not go first";
  }
  struct host_file_stats st;
  ASSERT_EQ(host_file_get_stats(threads[0]->path.c_str(), &st), 0);
  EXPECT_EQ(st.reads, 1);
  EXPECT_EQ(st.bytes_read, CHUNK);
}

// A fill takes in the read's slot and the reads queued right after it, never the slots between
// two queued reads: bytes nobody asked for would only stand where the rest of the chunk, read
// page by page, must come from again.
TEST_F(iothread_test, a_fill_skips_the_slots_between_queued_reads_and_keeps_the_slot_it_read) {
  start(0, -1, true, 4 * CHUNK);
  for (sector_t c = 0; c < 6; c++) queue_copy(4 * c, PAGES_PER_CHUNK);  // slots 0 .. 5
  wait_ended(6);
  struct if_chunk *gate = hold_thread(24);  // slot 6
  struct cow_chunk *slot0 = units[0]->cc, *slot2 = units[2]->cc;
  queue_anon(slot0, 0, 3);
  queue_anon(slot2, 0, 0);
  host_file_reset_stats(threads[0]->path.c_str());
  up(&gate->virt_lock);
  wait_ended(9);
  queue_anon(slot2, 0, 15);  // the rest of the chunk in a later pass
  wait_ended(10);

  expect_read(units[7].get(), 3);
  expect_read(units[8].get(), 0);
  expect_read(units[9].get(), 15);
  struct host_file_stats st;
  ASSERT_EQ(host_file_get_stats(threads[0]->path.c_str(), &st), 0);
  EXPECT_EQ(st.reads, 2);
  EXPECT_EQ(st.bytes_read, 2 * CHUNK) << "the fills read more than the two chunks asked for";
}

// ---- failures ----

TEST_F(iothread_test, a_descriptor_that_does_not_resolve_fails_the_session_and_the_thread_drains_and_leaves) {
  for (int c = 0; c < 3; c++) queue_copy((sector_t)c);
  agent_thread *a = start(5, 999);
  EXPECT_EQ(task_join(a->task), 0);
  a->task = nullptr;
  a->fd = -1;
  EXPECT_EQ(atomic_read(&cs->thread_info->io_threads_stop), 0);
  EXPECT_EQ(klog_count("xsn: ERROR: COW Thread (5) could not get file handel."), 1);
  EXPECT_EQ(klog_count("xsn: ERROR: Didsabling xsn session (2) due to file error."), 1);
  EXPECT_STREQ(cs->errorMsg, "FILE ERROR");
  ASSERT_EQ(ended(), 3u);
  for (test_unit *u : ends) EXPECT_EQ(u->status, -EIO);
  EXPECT_EQ(atomic_read(&cs->fc_count), 0);
  EXPECT_EQ(get_users(cs), 0u);
  EXPECT_TRUE(list_empty(&cow_pids_list));
}

TEST_F(iothread_test, a_short_file_write_fails_the_unit_and_the_session) {
  for (int c = 0; c < 3; c++) queue_copy((sector_t)c, PAGES_PER_CHUNK);
  std::string path = file_path(0);
  struct host_file_faults f = {};
  f.enable = HOST_FAULT_ENOSPC;
  f.space = CHUNK + 100;
  host_file_set_faults(path.c_str(), &f);
  agent_thread *a = start(0);
  EXPECT_EQ(task_join(a->task), 0);
  a->task = nullptr;

  ASSERT_EQ(ended(), 3u);
  EXPECT_EQ(ends[0]->status, 0);
  EXPECT_EQ(ends[1]->status, -EIO);
  EXPECT_EQ(ends[2]->status, -EIO);
  EXPECT_STREQ(cs->errorMsg, "FILE IO ERROR");
  EXPECT_EQ(klog_count("xsn: ERROR: Error while doing IO on file!"), 1);
  EXPECT_EQ(klog_count("xsn: ERROR: An error occurred while writing to file: offset 65536, length 65536, got 100"), 1)
      << klog_dump();
  struct host_file_stats st = {};
  ASSERT_EQ(host_file_get_stats(path.c_str(), &st), 0);
  EXPECT_EQ(st.writes, 2);  // the third unit met the session in error
  for (test_unit *u : ends) EXPECT_EQ(u->ends.load(), 1);
}

// A read's fill moves the window, writing out the copies it holds first. When that write fails
// the copies are gone from the buffer and never reached the file: the session fails, or a
// later read of such a chunk would take what the file holds at its slot for the frozen image.
TEST_F(iothread_test, a_failed_write_out_of_the_window_before_a_reads_fill_fails_the_session) {
  start(0);
  queue_copy(0, PAGES_PER_CHUNK);  // slot 0, written out as it fills the buffer
  wait_ended(1);
  // One page of the copy to slot 1 stays dirty in the window; its write-out will fail.
  struct if_chunk *gate = queue_copy(4, 1, true);
  while (gate->virt_lock.waiters.load() == 0) msleep(1);
  struct host_file_faults f = {};
  f.enable = HOST_FAULT_EIO_WRITE;
  f.eio_start = CHUNK;
  f.eio_len = CHUNK;
  host_file_set_faults(threads[0]->path.c_str(), &f);
  queue_anon(units[0]->cc, 0, 3);  // outside the window: a fill
  up(&gate->virt_lock);
  wait_ended(3);
  host_file_set_faults(threads[0]->path.c_str(), nullptr);

  EXPECT_TRUE(is_error(cs)) << "the copy of chunk 4 was lost and the session kept serving";
  EXPECT_STREQ(cs->errorMsg, "FILE IO ERROR");
  EXPECT_EQ(klog_count("xsn: ERROR: Error while doing IO on file!"), 1) << klog_dump();
  EXPECT_EQ(units[2]->status, -EIO);  // the read met the failed session
  for (auto &u : units) EXPECT_EQ(u->ends.load(), 1);
}

TEST_F(iothread_test, a_stopped_session_writes_what_is_queued_and_its_threads_leave_when_nothing_is_pending) {
  start(0);
  start(1);
  for (int c = 0; c < 5; c++) queue_copy((sector_t)(2 * c));
  // A unit still held by a request path keeps the threads in.
  struct file_copy *held = alloc_file_copy(cs);
  atomic_inc(&cs->thread_info->io_threads_stop);
  for (int i = 0; i < 2; i++) wake_up(&cs->thread_info->io_threads[i]->io_wait);
  wait_ended(5);
  for (test_unit *u : ends) EXPECT_EQ(u->status, 0);
  msleep(300);
  for (auto &a : threads) EXPECT_EQ(a->returned.load(), 0);

  put_file_copy(held, cs);
  join_all();
  EXPECT_EQ(atomic_read(&cs->thread_info->io_threads[0]->pending_io), 0);
  EXPECT_EQ(get_users(cs), 0u);
  EXPECT_FALSE(is_error(cs));
}

TEST_F(iothread_test, a_unit_made_after_its_thread_left_is_refused_and_no_queue_waits_for_it) {
  start(0);
  start(1);
  stop();
  ASSERT_EQ(atomic_read(&cs->fc_count), 0);

  // A request that took the session before the stop queues its work afterwards: a copy bound
  // to thread 0's file, a snapshot read of a chunk in thread 1's.
  queue_copy(4);
  queue_anon(new_chunk(71, 1, 0), 0);
  ASSERT_EQ(ended(), 2u);
  for (test_unit *u : ends) {
    EXPECT_EQ(u->status, -EIO);
    EXPECT_EQ(u->ends.load(), 1);
  }
  for (int i = 0; i < 2; i++) {
    struct io_thread *iot = cs->thread_info->io_threads[i];
    EXPECT_TRUE(list_empty(&iot->io_list)) << i;
    EXPECT_EQ(atomic_read(&iot->pending_io) + atomic_read(&iot->pending_anon_io), 0) << i;
  }
  EXPECT_EQ(atomic_read(&cs->fc_count), 0);
  EXPECT_EQ(get_and_inc_if(cs, 4), nullptr) << "the queue's reference was the last";
  EXPECT_FALSE(is_error(cs));
}

TEST_F(iothread_test, threads_leaving_while_copies_keep_coming_all_leave_and_end_every_unit_once) {
  agent_thread *a[2] = {start(0), start(1)};
  std::atomic<int> made{0};
  struct task_struct *writer = process_thread(agent, [&] {
    // Copies of a request that took the session before the stop, queued while the threads
    // decide to leave, until both are gone.
    for (int c = 0; c < 4000 && !(a[0]->returned.load() && a[1]->returned.load()); c++) {
      queue_copy((sector_t)c);
      made++;
      if (c == 20) {
        atomic_inc(&cs->thread_info->io_threads_stop);
        for (int i = 0; i < 2; i++) wake_up(&cs->thread_info->io_threads[i]->io_wait);
      }
    }
    return 0;
  });
  EXPECT_EQ(task_join(writer), 0);
  // A thread that waits for a unit queued to one that has left never leaves.
  for (int t = 0; t < 200 && !(a[0]->returned.load() && a[1]->returned.load()); t++) msleep(10);
  bool stuck = !(a[0]->returned.load() && a[1]->returned.load());
  EXPECT_FALSE(stuck) << "a thread is still waiting after " << made.load() << " copies";
  if (stuck) runIOCleanup(cs);  // lets it go, so the test can end
  join_all();
  EXPECT_EQ(ended(), (size_t)made.load());
  for (auto &u : units) EXPECT_EQ(u->ends.load(), 1);
  EXPECT_EQ(atomic_read(&cs->fc_count), 0);
}

TEST_F(iothread_test, cleanup_ends_every_queued_unit_of_every_slot_with_an_error_exactly_once) {
  for (int c = 0; c < 4; c++) queue_copy((sector_t)c);
  // Chunks bound earlier to slots whose threads are gone.
  queue_anon(new_chunk(70, 3, 0), 0);
  queue_anon(new_chunk(71, 63, 5), 1);
  long copy_pending = atomic_read(&cs->thread_info->io_threads[0]->pending_io);

  runIOCleanup(cs);
  ASSERT_EQ(ended(), 6u);
  for (auto &u : units) {
    EXPECT_EQ(u->ends.load(), 1);
    EXPECT_EQ(u->status, -EIO);
  }
  EXPECT_EQ(atomic_read(&cs->fc_count), 0);
  for (int c = 0; c < 4; c++) EXPECT_EQ(get_and_inc_if(cs, (sector_t)c), nullptr);
  for (int i = 0; i < MAX_IO_THREADS; i++) EXPECT_TRUE(list_empty(&cs->thread_info->io_threads[i]->io_list));
  // The counts are left as they were.
  EXPECT_EQ(atomic_read(&cs->thread_info->io_threads[0]->pending_io), copy_pending);
  EXPECT_EQ(atomic_read(&cs->thread_info->io_threads[3]->pending_anon_io), 1);
  runIOCleanup(cs);
  EXPECT_EQ(ended(), 6u);
}

// ---- the backing files ----

TEST_F(iothread_test, chunks_land_in_their_threads_files_at_their_slots_and_read_back) {
  start(0);
  start(1);
  const int n = 90;
  for (int c = 0; c < n; c++) queue_copy((sector_t)(c * 3), PAGES_PER_CHUNK);
  wait_ended(n);

  // Through the threads: two pages from the middle of a chunk in each file.
  std::vector<struct cow_chunk *> probe = {units[7]->cc, units[8]->cc};
  for (struct cow_chunk *cc : probe) queue_anon(cc, 0, 5, 2);
  wait_ended(n + 2);
  stop();

  for (size_t i = 0; i < units.size(); i++) {
    test_unit *u = units[i].get();
    ASSERT_EQ(u->status, 0) << "unit " << i;
    if (!u->anon) continue;
    for (int p = 0; p < 2; p++) {
      const char *d = (const char *)kmap(u->vec[p].bv_page);
      for (unsigned b = 0; b < PAGE_SIZE; b++)
        ASSERT_EQ(d[b], pattern(u->chunk, (unsigned)((5 + p) * PAGE_SIZE + b))) << "chunk " << u->chunk;
    }
  }

  std::string file[2] = {host_bytes(threads[0]->path), host_bytes(threads[1]->path)};
  for (auto &u : units) {
    if (u->anon) continue;
    struct cow_chunk *cc = u->cc;
    ASSERT_EQ(cc->thread, (int)(cc->old_chunk % 2));
    const std::string &f = file[cc->thread];
    ASSERT_GE(f.size(), (cc->new_chunk + 1) * CHUNK);
    for (unsigned b = 0; b < CHUNK; b++)
      ASSERT_EQ(f[cc->new_chunk * CHUNK + b], pattern(cc->old_chunk, b)) << "chunk " << cc->old_chunk << " byte " << b;
  }
  EXPECT_EQ(file[0].size() + file[1].size(), (size_t)n * CHUNK);
}

}  // namespace
