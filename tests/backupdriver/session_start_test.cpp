// Covers backupdriver/session_start: a start under writers gives a consistent snapshot read back through the clone device, hooks and lists the session and counts it; the failed starts and the state they leave; change-tracking records holding the hook for later sessions; the stop with real IO threads and a snapshot read draining, its wake-ups and waits in ticks, queued work of a session without threads; calcTimeDiff; stopping every session.
#include "backupdriver/session_start.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "backupdriver/clone.h"
#include "backupdriver/cow.h"
#include "backupdriver/cow_iothread.h"
#include "backupdriver/cow_records.h"
#include "backupdriver/cow_request.h"
#include "backupdriver/mrf.h"
#include "backupdriver/session.h"
#include "backupdriver/session_cts.h"
#include "backupdriver/session_new.h"
#include "drivers/disk.h"
#include "kernel/boot.h"
#include "kernel/fs.h"
#include "kernel/genhd.h"
#include "kernel/jiffies.h"
#include "kernel/module.h"
#include "kernel/pause.h"
#include "kernel/printk.h"
#include "kernel/sched.h"
#include "kernel/slab.h"
#include "kernel/super.h"
#include "kernel/uaccess.h"

namespace {

#define BLOCK 4096
#define IO_WAIT 5000  // ticks an idle IO thread sleeps between cycles

const char *const data_dir = "/mnt/data";

// The contents writer w gives a block with its write number s (0: never written).
std::vector<char> block_of(int w, unsigned s) {
  std::vector<char> b(BLOCK, 0);
  if (!s) return b;
  for (int i = 0; i < BLOCK; i++) b[i] = (char)(s * 7 + w * 61 + i / 512);
  memcpy(b.data(), &w, sizeof w);
  memcpy(b.data() + 4, &s, sizeof s);
  return b;
}

struct agent_thread {
  struct task_struct *task = nullptr;
  int fd = -1;
  std::string path;
};

// A booted kernel with the driver's globals fresh and its module loaded, disk sda with
// partitions 1 (2048+8192, 64 chunks, mounted at /mnt/data) and 2 (10240+4096), nodes for
// xsn1 .. xsn3 and the agent process. Ticks run 5 times faster than host milliseconds.
class session_start_test : public testing::Test {
 protected:
  unsigned int saved_scale = 0;
  struct simdisk *d = nullptr;
  struct process *agent = nullptr;
  std::vector<struct process *> procs;
  std::vector<std::string> mounts;
  std::vector<struct cow_session *> sessions;
  std::vector<std::unique_ptr<agent_thread>> io_threads;
  std::vector<struct task_struct *> tasks;

  void SetUp() override {
    saved_scale = time_scale();
    time_scale_set(5);
    kernel_boot();
    init_globals();
    init_clone_globals();
    ASSERT_EQ(module_load(THIS_MODULE), 0);
    d = disk("sda", 0);
    ASSERT_NE(d, nullptr);
    for (int n = 1; n <= 3; n++) {
      char path[32];
      snprintf(path, sizeof path, "/dev/xsn%d", n);
      ASSERT_EQ(sys_mknod(path, S_IFBLK, MKDEV(CLONE_MAJOR, n)), 0);
    }
    mount("/dev/sda1", data_dir);
    agent = proc("zel-agent");
    klog_clear();
  }
  void TearDown() override {
    mem_fault_clear();
    for (struct task_struct *t : tasks) task_join(t);
    down(&workLock);
    for (struct cow_session *cs : sessions) {
      if (!list_empty(&cs->list)) unlist(cs);
      if (!atomic_read(&cs->sd)) stop_cow_session(cs);
      put_cow_session(cs);
    }
    stop_all_cts(savedMRFS);
    up(&workLock);
    for (auto &a : io_threads) {
      if (a->task) task_join(a->task);
      run(agent, [&] { return (int)sys_close((unsigned)a->fd); });
      unlink(a->path.c_str());
    }
    shutdown_flush_changed_recores();
    put_saved_mrfs(savedMRFS);
    for (auto it = mounts.rbegin(); it != mounts.rend(); ++it) sys_umount(it->c_str());
    for (struct process *p : procs) process_put(p);
    simdisk_destroy(d);
    EXPECT_EQ(module_unload(THIS_MODULE), 0);
    if (HasFailure()) fprintf(stderr, "%s", klog_dump().c_str());
    kernel_shutdown();
    time_scale_set(saved_scale);
  }

  // Disk name of major 8 from first_minor on, with its nodes, on the completion thread.
  struct simdisk *disk(const char *name, int first_minor) {
    simdisk_config cfg;
    cfg.name = name;
    cfg.first_minor = first_minor;
    cfg.capacity = 16384;
    struct simdisk *s = simdisk_create(&cfg);
    if (!s || simdisk_add_partition(s, 1, 2048, 8192) || simdisk_add_partition(s, 2, 10240, 4096)) return s;
    for (int p = 0; p <= 2; p++) {
      std::string node = std::string("/dev/") + name + (p ? std::to_string(p) : "");
      EXPECT_EQ(sys_mknod(node.c_str(), S_IFBLK, simdisk_devt(s, p)), 0);
    }
    return s;
  }
  void mount(const char *dev, const char *dir) {
    ASSERT_EQ(sys_mount(dev, dir, 0), 0) << dev;
    mounts.push_back(dir);
  }
  struct process *proc(const char *comm) {
    procs.push_back(process_create(comm));
    return procs.back();
  }
  static int run(struct process *p, std::function<int()> fn) { return task_join(process_thread(p, std::move(fn))); }

  // What the start command does: build, then start, both under workLock.
  struct cow_session *create(int major, int minor, int mode) {
    struct snap_shot_request r;
    memset(&r, 0, sizeof r);
    r.major = major;
    r.minor = minor;
    r.mode = mode;
    strcpy(r.backing_file, "/backup/store");
    down(&workLock);
    struct cow_session *cs = new_cow_session(&r);
    up(&workLock);
    if (cs) sessions.push_back(cs);
    return cs;
  }
  int start(struct cow_session *cs) {
    down(&workLock);
    int r = start_cow_session(cs);
    up(&workLock);
    return r;
  }
  struct cow_session *started(int minor, int mode = USER_SPACE_FILE) {
    struct cow_session *cs = create(8, minor, mode);
    EXPECT_NE(cs, nullptr);
    if (cs) {
      EXPECT_EQ(start(cs), 0);
    }
    return cs;
  }
  static void unlist(struct cow_session *cs) {
    down(&session_list_lock);
    list_del_init(&cs->list);
    up(&session_list_lock);
  }
  // What the stop command does, with workLock held: unlink, stop, free.
  int end(struct cow_session *cs) {
    down(&workLock);
    unlist(cs);
    int r = stop_cow_session(cs);
    put_cow_session(cs);
    up(&workLock);
    std::erase(sessions, cs);
    return r;
  }

  // An agent thread lent to session id through RunIOThread, with a backing file of its own;
  // returns once it has joined.
  agent_thread *lend_io_thread(struct cow_session *cs, int n) {
    auto a = std::make_unique<agent_thread>();
    a->path = testing::TempDir() + "session_start_test." + std::to_string(getpid()) + "." + std::to_string(n);
    unlink(a->path.c_str());
    a->fd = run(agent, [&] { return (int)sys_open(a->path.c_str(), O_RDWR | O_CREAT, 0600); });
    EXPECT_GE(a->fd, 0);
    struct mm_struct *mm = process_mm(agent);
    unsigned long buf = mm_map(mm, 65536, VM_READ | VM_WRITE);
    unsigned long rec = mm_map(mm, sizeof(struct kq_thread_info), VM_READ | VM_WRITE);
    struct kq_thread_info ti = {n, cs->clone_id, a->fd, 65536, (user_ptr32)buf};
    memcpy(mm_host_addr(mm, rec, sizeof ti), &ti, sizeof ti);
    a->task = process_thread(agent, [rec] { return handel_RunIOThread(rec); });
    wait_for_completion(&cs->thread_info->io_thread_done);
    io_threads.push_back(std::move(a));
    return io_threads.back().get();
  }

  // Reads len bytes at pos of node in process p: the bytes, or empty on failure.
  static std::vector<char> read_node(struct process *p, const char *node, loff_t pos, size_t len) {
    std::vector<char> out(len);
    int ok = run(p, [&] {
      long fd = sys_open(node, O_RDONLY, 0);
      if (fd < 0) return 0;
      unsigned long buf = mm_map(process_mm(p), len, VM_READ | VM_WRITE);
      ssize_t n = sys_pread64((unsigned)fd, buf, len, pos);
      if (n == (ssize_t)len) memcpy(out.data(), mm_host_addr(process_mm(p), buf, len), len);
      sys_close((unsigned)fd);
      return (int)(n == (ssize_t)len);
    });
    if (!ok) out.clear();
    return out;
  }

  request_queue_t *q() { return simdisk_queue(d); }
  static bool frozen_or_locked(const char *node) {
    umode_t mode;
    dev_t dev;
    devnode_lookup(node, &mode, &dev);
    struct block_device *bdev = bdget(dev);
    bool locked = down_trylock(&bdev->bd_mount_sem) != 0;
    if (!locked) up(&bdev->bd_mount_sem);
    bdput(bdev);
    return locked;
  }
  static bool listed(struct cow_session *cs) {
    struct cow_session *c;
    list_for_each_entry(c, &session_list_head, list) if (c == cs) return true;
    return false;
  }
};

TEST(calcTimeDiff, subtracts_and_borrows_a_second_for_negative_nanoseconds) {
  struct {
    struct timespec start, end, diff;
  } cases[] = {
      {{5, 900000000}, {7, 100000000}, {1, 200000000}},
      {{4, 250}, {4, 250}, {0, 0}},
      {{3, 0}, {3, 500}, {0, 500}},
      {{9, 999999999}, {10, 0}, {0, 1}},
  };
  for (auto &k : cases) {
    struct timespec diff = {-1, -1};
    calcTimeDiff(&k.start, &k.end, &diff);
    EXPECT_EQ(diff.tv_sec, k.diff.tv_sec) << k.start.tv_sec << "." << k.start.tv_nsec;
    EXPECT_EQ(diff.tv_nsec, k.diff.tv_nsec) << k.start.tv_sec << "." << k.start.tv_nsec;
  }
}

// Three writers keep rewriting blocks of their own while the session starts: the snapshot holds
// every write acknowledged before the start and none begun after it, as one prefix of each
// writer's writes; the stop then drains two real IO threads.
TEST_F(session_start_test, a_start_under_writers_gives_a_consistent_snapshot_and_the_stop_drains_its_io_threads) {
  const int writers = 3, per_writer = 6;
  auto block_nr = [&](int w, int j) { return (loff_t)(w * per_writer + j) * 16; };  // one per chunk
  std::atomic<unsigned> issued[writers], acked[writers];
  std::atomic<bool> halt{false};
  struct halt_on_exit {  // a failed assertion must not leave the writers running
    std::atomic<bool> &halt;
    ~halt_on_exit() { halt = true; }
  } stop_writers{halt};
  struct process *dd = proc("dd");
  for (int w = 0; w < writers; w++) {
    issued[w] = acked[w] = 0;
    // Writer 0 leaves its data to the write-back; the others sync each write to the disk.
    tasks.push_back(process_thread(dd, [&, w] {
      struct block_device *bdev = bdget(MKDEV(8, 1));
      int err = 0;
      for (unsigned s = 1; !halt && !err; s++) {
        issued[w] = s;
        std::vector<char> b = block_of(w, s);
        err = fs_write(data_dir, block_nr(w, (int)(s % per_writer)) * BLOCK, b.data(), BLOCK) != BLOCK;
        if (w && !err) err = fsync_bdev(bdev);
        acked[w] = s;
      }
      bdput(bdev);
      return err;
    }));
  }
  auto all_acked = [&](std::vector<unsigned> at_least) {
    for (int w = 0; w < writers; w++)
      while (acked[w] < at_least[w]) msleep(1);
  };
  all_acked({20, 20, 20});

  // While the file system is frozen no write can begin: what a writer had acknowledged then
  // must be in the snapshot, what it issued later must not. The start is held in its frozen
  // window while the writers' counts are taken.
  if (pause_arm("start:frozen", "zel-agent") == -ENOSYS) GTEST_SKIP() << "built without test seams";
  std::vector<unsigned> before(writers), after(writers);
  unsigned long wall_before = (unsigned long)xtime.tv_sec;
  make_request_fn *own = q()->make_request_fn;
  struct cow_session *cs = create(8, 1, USER_SPACE_FILE);
  ASSERT_NE(cs, nullptr);
  struct task_struct *starter = process_thread(agent, [&] { return start(cs); });
  ASSERT_EQ(pause_wait_parked("start:frozen", 1, 10000), 0);
  for (int w = 0; w < writers; w++) {
    before[w] = acked[w];
    after[w] = issued[w];
  }
  EXPECT_TRUE(frozen_or_locked("/dev/sda1"));
  pause_release("start:frozen");
  ASSERT_EQ(task_join(starter), 0);
  unsigned long wall_after = (unsigned long)xtime.tv_sec;

  EXPECT_EQ(klog_count("ERROR"), 0);
  EXPECT_EQ(cs->clone_id, 1);
  EXPECT_TRUE(listed(cs));
  EXPECT_EQ(session_count, 1);
  EXPECT_EQ(cs->set_mrf, 1);
  EXPECT_EQ(q()->make_request_fn, cow_request);
  ASSERT_NE(get_blkdev_replica(1), nullptr);
  EXPECT_EQ(get_blkdev_replica(1)->cs, cs);
  EXPECT_FALSE(frozen_or_locked("/dev/sda1"));
  struct snap_info *si = cs->snap_info;
  EXPECT_GE(si->snap_time, wall_before);
  EXPECT_LE(si->snap_time, wall_after);
  EXPECT_LT(si->nsec_get_freez, 1000000000u);
  EXPECT_LT(si->nsec_froze, 1000000000u);
  EXPECT_GE(si->sec_froze * 1000000000ull + si->nsec_froze, si->sec_get_freez * 1000000000ull + si->nsec_get_freez);

  lend_io_thread(cs, 0);
  lend_io_thread(cs, 1);
  // Plenty of writes after the start, then all of them onto the disk through the hook.
  all_acked({issued[0] + 30, issued[1] + 30, issued[2] + 30});
  halt = true;
  for (struct task_struct *t : tasks) EXPECT_EQ(task_join(t), 0);
  tasks.clear();
  struct block_device *sda1 = bdget(MKDEV(8, 1));
  EXPECT_EQ(fsync_bdev(sda1), 0);
  bdput(sda1);
  EXPECT_GT(cs->pos, 0u) << "no chunk was preserved";

  struct process *reader = proc("backup-reader");
  for (int w = 0; w < writers; w++) {
    SCOPED_TRACE(testing::Message() << "writer " << w);
    std::vector<std::vector<char>> snap(per_writer);
    unsigned last = 0;
    for (int j = 0; j < per_writer; j++) {
      snap[j] = read_node(reader, "/dev/xsn1", block_nr(w, j) * BLOCK, BLOCK);
      ASSERT_EQ(snap[j].size(), (size_t)BLOCK);
      unsigned s;
      memcpy(&s, snap[j].data() + 4, sizeof s);
      last = std::max(last, s);
    }
    EXPECT_GE(last, before[w]);
    EXPECT_LE(last, after[w]);
    for (int j = 0; j < per_writer; j++) {
      unsigned want = 0;  // the last write to block j up to `last`
      for (unsigned s = last; s >= 1 && s + per_writer > last; s--)
        if ((int)(s % per_writer) == j) want = s;
      EXPECT_TRUE(snap[j] == block_of(w, want)) << "block " << j << " should hold write " << want;
    }
    std::vector<char> now(BLOCK);
    ASSERT_EQ(fs_read(data_dir, block_nr(w, (int)(acked[w] % per_writer)) * BLOCK, now.data(), BLOCK), BLOCK);
    EXPECT_TRUE(now == block_of(w, acked[w])) << "the origin moved on";
  }

  // The backing file handed over by the agent is released by the stop.
  int fd = run(agent, [] { return (int)sys_open("/dev/sda2", O_RDONLY, 0); });
  ASSERT_GE(fd, 0);
  run(agent, [&] {
    cs->cow_file = fget((unsigned)fd);
    return 0;
  });
  struct file *cow_file = cs->cow_file;
  ASSERT_EQ(file_count(cow_file), 2);

  unsigned long t0 = jiffies;
  down(&workLock);
  unlist(cs);
  EXPECT_EQ(stop_cow_session(cs), 0);
  up(&workLock);
  unsigned long took = jiffies - t0;
  EXPECT_LT(took, (unsigned long)IO_WAIT) << "idle IO threads were not woken";
  EXPECT_EQ(get_users(cs), 0u);
  EXPECT_EQ(atomic_read(&cs->sd), 1);
  EXPECT_GT(atomic_read(&cs->thread_info->io_threads_stop), 0);
  EXPECT_EQ(atomic_read(&cs->fc_count), 0);
  EXPECT_EQ(atomic_read(&total_cow_pages), 0);
  EXPECT_EQ(get_blkdev_replica(1), nullptr);
  EXPECT_EQ(q()->make_request_fn, own);
  EXPECT_EQ(session_count, 0);
  EXPECT_EQ(cs->cow_file, nullptr);
  EXPECT_EQ(file_count(cow_file), 1);
  for (auto &a : io_threads) {
    EXPECT_EQ(task_join(a->task), 0);
    a->task = nullptr;
  }
  run(agent, [&] { return (int)sys_close((unsigned)fd); });
  down(&workLock);
  put_cow_session(cs);
  up(&workLock);
  std::erase(sessions, cs);
}

TEST_F(session_start_test, a_failed_start_leaves_the_state_its_step_says_and_the_stop_keeps_the_count) {
  make_request_fn *own = q()->make_request_fn;
  struct simdisk *sdb = disk("sdb", 16), *sdq = disk("sdq", 256);  // sdq1 is (8,257)
  ASSERT_TRUE(sdb && sdq);
  mount("/dev/sdb1", "/mnt/b");
  mount("/dev/sdq1", "/mnt/q");
  auto nothing = [] {};
  struct {
    const char *what;
    int minor;  // on major 8
    int mode;
    std::function<void()> prepare, restore;  // between creation and start; after the stop
    const char *message;
    bool hooked;  // the session holds the hook after the failed start
  } cases[] = {
      {"device gone", 17, USER_SPACE_FILE,
       [&] {
         sys_umount("/mnt/b");
         simdisk_destroy(sdb);
       },
       nothing, "xsn: ERROR: could not get block device for device (8,17).", false},
      {"nothing to freeze", 1, USER_SPACE_FILE | CHANGE_TRACKING, [] { sys_umount(data_dir); },
       [] { EXPECT_EQ(sys_mount("/dev/sda1", data_dir, 0), 0); }, "xsn: ERROR: could not freeze block device (8,1).",
       false},
      {"no place for the hook", 257, USER_SPACE_FILE | CHANGE_TRACKING, nothing, nothing,
       "xsn: ERROR: could not set MRF for new session on device (8,257)", false},
      {"no backing file mode", 1, 0, nothing, nothing, "xsn: ERROR: Error: USER_SPACE_FILE was not set!", true},
      {"clone major taken", 1, USER_SPACE_FILE, [] { ASSERT_EQ(register_blkdev(CLONE_MAJOR, "other"), 0); },
       [] { unregister_blkdev(CLONE_MAJOR, "other"); },
       "xsn: ERROR: could not set up clone device for device (8,1)", true},
  };
  for (auto &k : cases) {
    SCOPED_TRACE(k.what);
    struct cow_session *cs = create(8, k.minor, k.mode);
    ASSERT_NE(cs, nullptr);
    k.prepare();
    klog_clear();

    EXPECT_EQ(start(cs), 1);
    EXPECT_EQ(klog_count(k.message), 1);
    EXPECT_FALSE(listed(cs));
    EXPECT_EQ(cs->clone_id, 0);
    EXPECT_EQ(session_count, 0);
    EXPECT_EQ(cs->set_mrf, k.hooked ? 1 : 0);
    EXPECT_EQ(q()->make_request_fn, k.hooked ? cow_request : own);
    EXPECT_TRUE(list_empty(&ct_list_head)) << "change tracking starts only once hooked";
    if (k.minor != 17) {
      EXPECT_FALSE(frozen_or_locked(k.minor == 257 ? "/dev/sdq1" : "/dev/sda1"));
    }

    EXPECT_EQ(end(cs), 0);
    EXPECT_EQ(session_count, 0);
    EXPECT_EQ(q()->make_request_fn, own);
    k.restore();
  }
  char b[BLOCK] = {1};
  EXPECT_EQ(fs_write("/mnt/q", 0, b, BLOCK), BLOCK) << "the refused hook left the file system writable";
  std::erase(mounts, std::string("/mnt/b"));
  sys_umount("/mnt/q");
  std::erase(mounts, std::string("/mnt/q"));
  simdisk_destroy(sdq);
}

TEST_F(session_start_test, a_started_change_tracking_record_holds_the_hook_for_later_sessions) {
  make_request_fn *own = q()->make_request_fn;
  struct cow_session *a = started(1, USER_SPACE_FILE | CHANGE_TRACKING);
  ASSERT_NE(a, nullptr);
  struct ct_session *cts = a->cts;
  ASSERT_NE(cts, nullptr);
  EXPECT_EQ(a->set_mrf, 1);
  EXPECT_EQ(atomic_read(&cts->started), 1);
  EXPECT_EQ(atomic_read(&savedMRFS[8][0]->count), 1);
  cts_set_error(cts);  // tracking suspended: the next start resumes it

  struct cow_session *b = started(1, USER_SPACE_FILE | CHANGE_TRACKING);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->cts, cts);
  EXPECT_EQ(b->clone_id, 2);
  EXPECT_EQ(b->set_mrf, 0);
  EXPECT_EQ(atomic_read(&savedMRFS[8][0]->count), 1);
  EXPECT_EQ(atomic_read(&cts->missed_write), 0);
  EXPECT_EQ(session_list_head.next, &a->list);
  EXPECT_EQ(session_list_head.prev, &b->list);
  EXPECT_EQ(session_count, 2);

  for (struct cow_session *cs : {b, a}) {
    EXPECT_EQ(end(cs), 0);
    EXPECT_EQ(q()->make_request_fn, cow_request) << "change tracking keeps the hook";
    EXPECT_EQ(atomic_read(&savedMRFS[8][0]->count), 1);
  }
  EXPECT_EQ(session_count, 0);
  EXPECT_EQ(atomic_read(&cts->started), 1);
  down(&workLock);
  stop_all_cts(savedMRFS);
  up(&workLock);
  EXPECT_EQ(q()->make_request_fn, own);
}

// The stop wakes the started slots only, then polls the user count: here an agent read of the
// snapshot held at the origin disk and a reference the test drops 300 ticks later.
TEST_F(session_start_test, the_stop_wakes_started_slots_and_returns_once_the_last_user_is_gone) {
  struct cow_session *cs = started(1);
  ASSERT_NE(cs, nullptr);
  lend_io_thread(cs, 0);
  struct io_thread_info *info = cs->thread_info;

  // Spies sleep on slot 0 (served) and slot 63 (never started).
  struct spy {
    int slot;
    std::atomic<int> asleep{0};
    std::atomic<long> left{-1};
  } spies[2];
  spies[0].slot = 0;
  spies[1].slot = MAX_IO_THREADS - 1;
  const long spy_wait = 1500;  // outlasts the start of the stop, not the stop
  for (spy &sp : spies) {
    tasks.push_back(process_thread(proc("spy"), [&sp, info, spy_wait] {
      DEFINE_WAIT(wait);
      prepare_to_wait(&info->io_threads[sp.slot]->io_wait, &wait, TASK_INTERRUPTIBLE);
      sp.asleep = 1;
      sp.left = schedule_timeout(spy_wait);
      finish_wait(&info->io_threads[sp.slot]->io_wait, &wait);
      return 0;
    }));
    while (!sp.asleep) msleep(1);
  }

  simdisk_hold(d, true);
  std::atomic<bool> read_done{false};
  std::vector<char> got;
  struct task_struct *reader = process_thread(agent, [&] {
    long fd = sys_open("/dev/xsn1", O_RDONLY, 0);
    unsigned long buf = mm_map(process_mm(agent), BLOCK, VM_READ | VM_WRITE);
    ssize_t n = sys_pread64((unsigned)fd, buf, BLOCK, 40 * BLOCK);
    if (n == BLOCK) got.assign((char *)mm_host_addr(process_mm(agent), buf, BLOCK), (char *)mm_host_addr(process_mm(agent), buf, BLOCK) + BLOCK);
    read_done = true;
    sys_close((unsigned)fd);
    return (int)n;
  });
  tasks.push_back(reader);
  // The IO thread's reference and the read's; the reader then sleeps until its read completes.
  // (A stop while the reader is still between submitting and unplugging the clone device would
  // meet the device's destruction, which does not wait for that.)
  while (get_users(cs) < 2 || reader->state.load() != TASK_UNINTERRUPTIBLE) msleep(1);
  inc_users(cs);

  std::atomic<unsigned long> stopped_at{0};
  unsigned long t0 = jiffies;
  tasks.push_back(process_thread(agent, [&] {
    down(&workLock);
    unlist(cs);
    int r = stop_cow_session(cs);
    up(&workLock);
    stopped_at = jiffies;
    return r;
  }));
  msleep(300);
  EXPECT_EQ(stopped_at, 0u) << "the stop returned with users left";
  EXPECT_FALSE(read_done);
  simdisk_hold(d, false);
  while (!read_done) msleep(1);
  msleep(300);
  EXPECT_EQ(stopped_at, 0u);
  unsigned long released = jiffies;
  dec_users(cs);
  // The read went to the origin and completed after the stop began, when origin writes were
  // no longer held back for it: the agent is told it failed.
  EXPECT_EQ(task_join(reader), -EIO);
  for (struct task_struct *t : tasks) {
    if (t != reader) {
      EXPECT_EQ(task_join(t), 0);
    }
  }
  tasks.clear();

  EXPECT_GE(stopped_at - t0, 600u);
  EXPECT_LT(stopped_at - released, 1000u) << "the stop did not notice the count reach 0";
  EXPECT_TRUE(got.empty()) << "a read completed after the stop began came back as good";
  EXPECT_GT(spies[0].left, 0) << "the served slot was not woken";
  EXPECT_EQ(spies[1].left, 0) << "a slot never started was woken";
}

TEST_F(session_start_test, a_stop_fails_what_was_queued_for_threads_that_never_came) {
  struct cow_session *cs = started(1);
  ASSERT_NE(cs, nullptr);
  std::vector<char> b = block_of(1, 1);
  for (int blk : {0, 16, 17, 48}) ASSERT_EQ(fs_write(data_dir, (loff_t)blk * BLOCK, b.data(), BLOCK), BLOCK);
  struct block_device *sda1 = bdget(MKDEV(8, 1));
  EXPECT_EQ(fsync_bdev(sda1), 0);
  bdput(sda1);
  EXPECT_EQ(cs->pos, 3u);
  EXPECT_GT(atomic_read(&total_cow_pages), 0);
  long before = mem_live_allocations();

  down(&workLock);
  unlist(cs);
  EXPECT_EQ(stop_cow_session(cs), 0);
  up(&workLock);
  EXPECT_EQ(atomic_read(&total_cow_pages), 0);
  EXPECT_EQ(atomic_read(&cs->fc_count), 0);
  for (int i = 0; i < MAX_IO_THREADS; i++) EXPECT_TRUE(list_empty(&cs->thread_info->io_threads[i]->io_list)) << i;
  EXPECT_LT(mem_live_allocations(), before);
}

TEST_F(session_start_test, every_listed_session_is_stopped_in_list_order_and_stays_listed) {
  mount("/dev/sda2", "/mnt/two");
  struct cow_session *one = started(1), *two = started(2);
  ASSERT_TRUE(one && two);
  EXPECT_EQ(two->clone_id, 2);
  EXPECT_EQ(get_cow_session_count(), 2);
  EXPECT_EQ(session_count, 2);
  EXPECT_EQ(savedMRFS[8][0] ? atomic_read(&savedMRFS[8][0]->count) : 0, 2) << "one hook holder per session";
  down(&workLock);
  stop_all_cow_sessions();
  up(&workLock);
  EXPECT_EQ(get_cow_session_count(), 2);
  EXPECT_EQ(session_count, 0);
  for (struct cow_session *cs : {one, two}) {
    EXPECT_EQ(atomic_read(&cs->sd), 1);
    EXPECT_EQ(get_blkdev_replica(cs->clone_id), nullptr);
  }
  EXPECT_EQ(atomic_read(&savedMRFS[8][0]->count), 0);
}

}  // namespace
