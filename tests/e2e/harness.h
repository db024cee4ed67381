// The campaign harness shared by the end-to-end checker, the fault sweep and the control-device
// fuzzing: a machine with three mounted partitions on two disks, stamped writers, an agent that
// starts, reads, writes and stops sessions, and the checks that a snapshot is one cut of every
// writer's acknowledged writes. Everything here runs in the test's own threads or in threads of
// the machine's processes; a world is built and torn down by the thread that made the machine.
//
// Every 512-byte sector the writers put down carries a stamp (seed, writer, sequence, sector),
// so a snapshot read back names, for its first wrong sector, the write it expected and the one
// it found. Seeds choose the shape of a run; the threads' interleaving is the machine's own, so
// a seed that failed once is rerun as many times as it takes.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent.h"
#include "backupdriver/cow_module.h"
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
#include "machine/machine.h"

namespace campaign {

#define SECTOR 512
#define CHUNK_SECTORS 128
#define STAMP_MAGIC 0x5354414du  // "MATS"
#define WRITER_INITIAL 0          // the contents every partition starts with
#define WRITER_SNAPSHOT 100       // writes to snapshot devices: WRITER_SNAPSHOT + session number

// ---- settings from the environment ----

inline long env_long(const char *name, long dflt) {
  const char *v = getenv(name);
  return v && *v ? strtol(v, nullptr, 0) : dflt;
}

// What a CI slice of n runs becomes in this build: ThreadSanitizer runs the machine about ten
// times slower, so it takes a fifth (at least one).
inline unsigned long ci_runs(unsigned long n) {
#if defined(__SANITIZE_THREAD__)
  return n / 5 ? n / 5 : 1;
#else
  return n;
#endif
}

// The seeds a run covers: XSN_CAMPAIGN_SEED alone, or XSN_CAMPAIGN_FIRST and on for
// XSN_CAMPAIGN_SEEDS seeds (dflt in CI), or, with XSN_SOAK_SECONDS, as many as fit the time.
struct seed_plan {
  unsigned long first, count;
  double seconds;  // 0: bounded by count
  static seed_plan from_env(unsigned long dflt_count) {
    seed_plan p;
    long one = env_long("XSN_CAMPAIGN_SEED", -1);
    p.first = one >= 0 ? (unsigned long)one : (unsigned long)env_long("XSN_CAMPAIGN_FIRST", 1);
    p.count = one >= 0 ? 1 : (unsigned long)env_long("XSN_CAMPAIGN_SEEDS", (long)ci_runs(dflt_count));
    p.seconds = one >= 0 ? 0 : (double)env_long("XSN_SOAK_SECONDS", 0);
    if (p.seconds > 0) p.count = ~0ul;
    return p;
  }
};

inline std::string self_exe() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, (size_t)n) : std::string("test");
}

// The one-line command that reruns seed of the current test.
inline std::string rerun_line(unsigned long seed) {
  const testing::TestInfo *t = testing::UnitTest::GetInstance()->current_test_info();
  std::string filter = t ? std::string(t->test_suite_name()) + "." + t->name() : "*";
  return "XSN_CAMPAIGN_SEED=" + std::to_string(seed) + " " + self_exe() + " --gtest_filter=" + filter;
}

// Running figures of a soak, printed as it goes.
struct figures {
  std::atomic<long> seeds{0}, sessions{0}, writes{0}, reads{0}, snapshot_writes{0}, records{0};
  std::atomic<long> faults{0}, standin_faults{0}, driver_faults{0}, calls{0}, failures{0};
  std::string line() const {
    char b[320];
    snprintf(b, sizeof b,
             "seeds %ld sessions %ld writes %ld reads %ld snapshot-writes %ld records %ld faults %ld "
             "(stand-in %ld, driver %ld) calls %ld failures %ld",
             seeds.load(), sessions.load(), writes.load(), reads.load(), snapshot_writes.load(), records.load(),
             faults.load(), standin_faults.load(), driver_faults.load(), calls.load(), failures.load());
    return b;
  }
};

// A bound on one run: if the run is not over in time, the seed and its rerun line are printed
// with the kernel log and the process ends, so a hang is a failure with a name.
class run_bound {
 public:
  run_bound(unsigned long seed, double seconds) : seed_(seed), rerun_(rerun_line(seed)) {
    t_ = std::thread([this, seconds] {
      std::unique_lock<std::mutex> l(m_);
      if (cv_.wait_for(l, std::chrono::duration<double>(seconds), [this] { return done_; })) return;
      fprintf(stderr, "---- kernel log ----\n%s", klog_dump().c_str());
      fprintf(stderr, "campaign: seed %lu did not finish in %.0f s (hang)\nrerun: %s\n", seed_, seconds,
              rerun_.c_str());
      fflush(stderr);
      _exit(3);
    });
  }
  ~run_bound() {
    {
      std::lock_guard<std::mutex> l(m_);
      done_ = true;
    }
    cv_.notify_all();
    t_.join();
  }

 private:
  unsigned long seed_;
  std::string rerun_;
  std::mutex m_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread t_;
};

// Runs body(seed) for every seed of plan, printing figures every few seconds in a soak; stops at
// the first failure with the seed and its rerun line.
template <class Body>
void for_each_seed(const seed_plan &plan, figures &fig, double bound_seconds, Body body) {
  auto t0 = std::chrono::steady_clock::now(), last = t0;
  bool soak = plan.seconds > 0;
  for (unsigned long i = 0; i < plan.count; i++) {
    unsigned long seed = plan.first + i;
    auto now = std::chrono::steady_clock::now();
    if (soak && std::chrono::duration<double>(now - t0).count() >= plan.seconds) break;
    if (soak && std::chrono::duration<double>(now - last).count() >= 10) {
      last = now;
      printf("campaign: %s\n", fig.line().c_str());
      fflush(stdout);
    }
    klog_clear();  // the log of this seed alone, for its checks and its failure report
    {
      run_bound bound(seed, bound_seconds);
      body(seed);
    }
    fig.seeds++;
    if (testing::Test::HasFailure()) {
      fig.failures++;
      ADD_FAILURE() << "seed " << seed << " failed\nrerun: " << rerun_line(seed);
      printf("campaign: FAILED at seed %lu\nrerun: %s\n", seed, rerun_line(seed).c_str());
      break;
    }
  }
  printf("campaign: %s\n", fig.line().c_str());
  fflush(stdout);
}

// Holds tasks for a moment at the driver's named pause points, one point at a time, picked at
// random: every window such a point marks is then wide open now and then. Runs in a host thread
// of its own; without the seam it does nothing.
class pause_storm {
 public:
  // only: hold at this point alone (null: any of them).
  explicit pause_storm(uint32_t seed, const char *only = nullptr) {
    if (pause_arm("campaign:probe", "no task has this name") != 0) return;
    pause_release("campaign:probe");
    if (!only || !*only) only = getenv("XSN_CAMPAIGN_PAUSE");  // one point alone, by hand
    // XSN_CAMPAIGN_HOLD=full: someone is held all the time (slow; for soaks).
    bool full = getenv("XSN_CAMPAIGN_HOLD") && !strcmp(getenv("XSN_CAMPAIGN_HOLD"), "full");
    t_ = std::thread([this, seed, only, full] {
      static const char *const points[] = {"cow:between-lookups", "cow:before-capture", "cow:before-submit",
                                           "virt:between-lookups", "virt:registering", "virt:before-prep",  "virt:before-handle",
                                           "stop:unlisted"};
      std::mt19937 r(seed);
      while (!stop_) {
        const char *p = only && *only ? only : points[r() % (sizeof points / sizeof points[0])];
        pause_arm(p);
        if (pause_wait_parked(p, 1, 5) == 0) {
          held_++;
          auto hold = std::chrono::microseconds(r() % 20000);
          std::this_thread::sleep_for(hold);
          pause_release(p);
          if (!full) std::this_thread::sleep_for(hold);  // as long again with nothing held
        } else {
          pause_release(p);
        }
      }
    });
  }
  ~pause_storm() {
    stop_ = true;
    if (t_.joinable()) t_.join();
    pause_reset();
  }
  long held() const { return held_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<long> held_{0};
  std::thread t_;
};

// ---- stamps ----

struct stamp {
  uint32_t magic, seed;
  uint16_t writer, part;
  uint32_t seq;
  uint64_t sector;
};

inline void stamp_sector(unsigned char *s, uint32_t seed, int writer, uint32_t seq, int part, uint64_t sector) {
  struct stamp st = {STAMP_MAGIC, seed, (uint16_t)writer, (uint16_t)part, seq, sector};
  memcpy(s, &st, sizeof st);
  for (size_t i = sizeof st; i < SECTOR; i++) s[i] = (unsigned char)(seq * 7 + writer * 13 + sector * 3 + i);
}

inline std::string describe(const unsigned char *s) {
  struct stamp st;
  memcpy(&st, s, sizeof st);
  char b[160];
  if (st.magic != STAMP_MAGIC) {
    snprintf(b, sizeof b, "no stamp (%02x %02x %02x %02x ...)", s[0], s[1], s[2], s[3]);
    return b;
  }
  unsigned char want[SECTOR];
  stamp_sector(want, st.seed, st.writer, st.seq, st.part, st.sector);
  snprintf(b, sizeof b, "seed %u writer %u seq %u part %u sector %llu%s", st.seed, st.writer, st.seq, st.part,
           (unsigned long long)st.sector, memcmp(want, s, SECTOR) ? " (body damaged)" : "");
  return b;
}

inline bool read_stamp(const unsigned char *s, struct stamp *st) {
  memcpy(st, s, sizeof *st);
  return st->magic == STAMP_MAGIC;
}

// ---- geometry ----

struct partition {
  const char *node, *mnt;
  int disk, partno;
  dev_t dev;
  sector_t start, sects;  // on the whole disk
};

// The machine's layout. Odd geometry puts sda2 right after sda1 and ends the disks at the
// partitions' ends, sdb1 with a size that is not a multiple of the chunk.
struct layout {
  std::vector<partition> parts;
  std::vector<sector_t> capacity;
  explicit layout(bool odd) {
    const sector_t size = 4096;  // 2 MiB: 32 chunks
    if (odd) {
      parts = {{"/dev/sda1", "/mnt/a1", 0, 1, 0, 2048, size},
               {"/dev/sda2", "/mnt/a2", 0, 2, 0, 2048 + size, size},
               {"/dev/sdb1", "/mnt/b1", 1, 1, 0, 2048, size - 3 * CHUNK_SECTORS / 2 - 8}};
      capacity = {2048 + 2 * size, 2048 + parts[2].sects};
    } else {
      parts = {{"/dev/sda1", "/mnt/a1", 0, 1, 0, 2048, size},
               {"/dev/sda2", "/mnt/a2", 0, 2, 0, 2048 + size + 1024, size},
               {"/dev/sdb1", "/mnt/b1", 1, 1, 0, 2048, size}};
      capacity = {2048 + 2 * size + 2048, 2048 + size + 1024};
    }
    for (auto &p : parts) p.dev = MKDEV(8, (unsigned)(16 * p.disk + p.partno));
  }
};

// ---- writers ----

struct write_rec {
  uint32_t seq;
  sector_t off, n;  // partition sectors
  bool retried;     // a file-system write the stand-in took only in part before the retry
};

// A writer owns the region [lo, hi) of one partition, and a raw writer also every few 4 KiB
// stripes of a zone of chunks shared with the partition's other raw writers, so that writers
// meet in the same chunks. It writes stamped data there, one write at a time: through the
// mounted file system (acknowledged once cached) or raw on the device node (acknowledged once
// on the disk).
#define STRIPE_SECTORS 8
#define SHARED_CHUNKS 3
struct writer {
  int id, part;
  bool raw;
  sector_t lo, hi;
  std::vector<sector_t> stripes;  // first sectors of its stripes in the shared zone
  std::atomic<uint32_t> issued{0}, acked{0};
  std::mutex m;
  std::vector<write_rec> log;  // by sequence, from 1
  std::string failure;

  std::vector<write_rec> log_upto(uint32_t seq) {
    std::lock_guard<std::mutex> l(m);
    return std::vector<write_rec>(log.begin(), log.begin() + std::min<size_t>(seq, log.size()));
  }
};

// The snapshot writes a session got: sector to stamp, its own region of the expected image.
struct snapshot_overlay {
  std::vector<std::pair<sector_t, uint32_t>> sectors;  // (sector, seq), in order of writing
};

// ---- the world ----

struct world_options {
  bool odd_geometry = true;   // adjacent partitions, a partition of odd size at the disk's end
  bool raw_writers = true;    // writers on the device nodes, not held by the freeze
  bool mixed_tracking = true;  // sessions without tracking on a tracked device
  bool snapshot_writes = true;
  bool pauses = true;  // tasks held at random named pause points
  const char *pause_point = nullptr;  // ... at this one alone
  unsigned int pace_us = 20;          // a writer's rest between two writes
  int writers_min = 4, writers_max = 8;
  unsigned int time_scale = 50;

  // XSN_CAMPAIGN_OPTS narrows a run by hand, e.g. "odd=0,raw=0,mixed=0,swrite=0".
  void apply_env() {
    const char *v = getenv("XSN_CAMPAIGN_OPTS");
    if (!v) return;
    std::string s = v;
    auto flag = [&](const char *name, bool *f) {
      std::string k = std::string(name) + "=";
      size_t at = s.find(k);
      if (at != std::string::npos) *f = s[at + k.size()] == '1';
    };
    flag("odd", &odd_geometry);
    flag("raw", &raw_writers);
    flag("mixed", &mixed_tracking);
    flag("swrite", &snapshot_writes);
    flag("pauses", &pauses);
    size_t at = s.find("scale=");
    if (at != std::string::npos) time_scale = (unsigned)atoi(s.c_str() + at + 6);
  }
};

// The plain machine of the fuzzing and the misuse table: three writers, no odd geometry.
inline world_options small_world() {
  world_options o;
  o.odd_geometry = false;
  o.writers_min = o.writers_max = 3;
  return o;
}

struct session_run {
  int id = 0, part = 0, threads = 0, number = 0;  // number: the run's count of sessions, from 1
  bool tracking = false;
  std::vector<uint32_t> lo, hi;  // per writer: acknowledged when the start began, issued when it returned
  std::vector<uint32_t> cut;     // per writer: the newest write the snapshot showed (when checked)
  std::vector<struct task_struct *> io;
  std::vector<std::string> files;
  snapshot_overlay overlay;
  bool invalid = false;
};

class world {
 public:
  world(uint32_t seed, const world_options &o, figures &fig)
      : seed_(seed), opt_(o), fig_(fig), geo_(o.odd_geometry), m_(o.time_scale), rng_(seed) {}

  machine &mach() { return m_; }
  const layout &geo() const { return geo_; }
  std::mt19937 &rng() { return rng_; }
  figures &fig() { return fig_; }
  uint32_t seed() const { return seed_; }
  struct process *agent_proc() { return zel_; }
  struct process *dd_proc() { return dd_; }
  std::vector<std::unique_ptr<writer>> &writers() { return writers_; }

  int rand(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  bool coin(double p = 0.5) { return std::bernoulli_distribution(p)(rng_); }

  std::string temp(const std::string &what) {
    std::string p = testing::TempDir() + "campaign." + std::to_string(getpid()) + "." + std::to_string(seed_) + "." +
                    what;
    unlink(p.c_str());
    temps_.push_back(p);
    return p;
  }
  ~world() {
    stop_listed_sessions();  // a run that ended early leaves no IO thread serving
    halt_writers();
    m_.shutdown();
    for (auto &f : temps_) unlink(f.c_str());
  }

  // Disks, partitions filled with their initial stamps, file systems mounted, the driver loaded.
  void boot() {
    for (size_t d = 0; d < geo_.capacity.size(); d++) {
      simdisk_config cfg = sd_disk((int)d, geo_.capacity[d]);
      cfg.max_sectors = 256;  // a 128 KiB write is one bio
      std::vector<machine_partition> ps;
      for (auto &p : geo_.parts)
        if (p.disk == (int)d) ps.push_back({p.start, p.sects});
      disks_.push_back(m_.add_disk(cfg, ps));
      ASSERT_NE(disks_.back(), nullptr);
    }
    std::vector<unsigned char> buf;
    for (size_t i = 0; i < geo_.parts.size(); i++) {
      const partition &p = geo_.parts[i];
      buf.resize(p.sects * SECTOR);
      for (sector_t s = 0; s < p.sects; s++) stamp_sector(&buf[s * SECTOR], seed_, WRITER_INITIAL, 0, (int)i, s);
      ASSERT_EQ(simdisk_medium_write(disks_[p.disk], p.start, buf.data(), buf.size()), 0);
      ASSERT_EQ(m_.mount(p.node, p.mnt), 0);
    }
    ASSERT_EQ(m_.load(THIS_MODULE), 0);
    zel_ = m_.process("zel-agent");
    dd_ = m_.process("dd");
    ASSERT_EQ(m_.run(zel_, [this] { return ctl_.open(); }), 0);
  }

  // Boots the machine and sets the writers going: false when the boot failed (reported).
  bool bring_up() {
    boot();
    if (testing::Test::HasFatalFailure()) return false;
    make_writers();
    start_writers();
    return true;
  }

  // Writers over the partitions: each gets a region of whole chunks (the last one of a
  // partition runs to its end; a file-system writer stays on whole blocks). When a partition has
  // raw writers, its first chunks are their shared zone, dealt out stripe by stripe.
  void make_writers() {
    int n = rand(opt_.writers_min, opt_.writers_max);
    std::vector<std::vector<int>> by_part(geo_.parts.size());
    for (int w = 0; w < n; w++) by_part[(size_t)(w % (int)geo_.parts.size())].push_back(w);
    for (size_t pi = 0; pi < by_part.size(); pi++) {
      const partition &p = geo_.parts[pi];
      sector_t chunks = (p.sects + CHUNK_SECTORS - 1) / CHUNK_SECTORS;
      size_t k = by_part[pi].size();
      std::vector<writer *> raws;
      std::vector<std::unique_ptr<writer>> ws;
      for (size_t j = 0; j < k; j++) {
        auto w = std::make_unique<writer>();
        w->id = 1 + by_part[pi][j];
        w->part = (int)pi;
        w->raw = opt_.raw_writers && coin();
        if (w->raw) raws.push_back(w.get());
        ws.push_back(std::move(w));
      }
      sector_t shared = raws.empty() ? 0 : SHARED_CHUNKS;
      for (size_t j = 0; j < k; j++) {
        writer &w = *ws[j];
        w.lo = (shared + (chunks - shared) * j / k) * CHUNK_SECTORS;
        w.hi = std::min<sector_t>((shared + (chunks - shared) * (j + 1) / k) * CHUNK_SECTORS, p.sects);
        if (!w.raw) w.hi -= w.hi % 8;
      }
      for (sector_t st = 0; st < shared * CHUNK_SECTORS / STRIPE_SECTORS; st++)
        raws[(size_t)st % raws.size()]->stripes.push_back(st * STRIPE_SECTORS);
      for (auto &w : ws) writers_.push_back(std::move(w));
    }
    std::sort(writers_.begin(), writers_.end(), [](auto &a, auto &b) { return a->id < b->id; });
    owner_.clear();
    for (auto &p : geo_.parts) owner_.emplace_back(p.sects, -1);
    for (size_t wi = 0; wi < writers_.size(); wi++) {
      writer &w = *writers_[wi];
      for (sector_t sec = w.lo; sec < w.hi; sec++) owner_[(size_t)w.part][sec] = (int)wi;
      for (sector_t st : w.stripes)
        for (sector_t k = 0; k < STRIPE_SECTORS; k++) owner_[(size_t)w.part][st + k] = (int)wi;
    }
  }

  void start_writers() {
    for (auto &w : writers_) {
      uint32_t wseed = (uint32_t)rng_();
      writer *wp = w.get();
      tasks_.push_back(m_.thread(dd_, [this, wp, wseed] { return write_loop(wp, wseed); }));
    }
  }
  void halt_writers() {
    if (halted_) return;
    halted_ = true;
    halt_ = true;
    for (struct task_struct *t : tasks_) EXPECT_EQ(m_.join(t), 0);
    tasks_.clear();
    for (auto &w : writers_) EXPECT_EQ(w->failure, "") << "writer " << w->id;
  }
  // Waits until every writer has acknowledged at least `more` further writes (or halts).
  void let_writers_run(uint32_t more) {
    std::vector<uint32_t> base;
    for (auto &w : writers_) base.push_back(w->acked);
    for (size_t i = 0; i < writers_.size(); i++)
      while (writers_[i]->acked < base[i] + more && writers_[i]->failure.empty()) usleep(200);
  }

  // ---- sessions ----

  // Starts a session on partition part: 0 and the session in *out, or the start's result.
  int start_session(int part, bool tracking, int threads, session_run *out) {
    const partition &p = geo_.parts[(size_t)part];
    session_run &s = *out;
    s.part = part;
    s.tracking = tracking;
    s.threads = threads;
    s.number = ++sessions_started_;
    std::string cow = temp("cow" + std::to_string(s.number));
    s.lo.resize(writers_.size());
    s.hi.resize(writers_.size());
    for (size_t i = 0; i < writers_.size(); i++) s.lo[i] = writers_[i]->acked;
    struct agent_snapshot snap = {};
    int ret = m_.run(zel_, [&] {
      return ctl_.start(p.node, p.dev, cow.c_str(), (tracking ? CHANGE_TRACKING : 0) | USER_SPACE_FILE, &snap);
    });
    for (size_t i = 0; i < writers_.size(); i++) s.hi[i] = writers_[i]->issued;
    if (ret) return ret;
    s.id = snap.id;
    fig_.sessions++;
    ret = m_.run(zel_, [&] { return ctl_.set_backing_file(s.id, cow.c_str()); });
    for (int n = 0; n < threads; n++) {
      s.files.push_back(temp("cow" + std::to_string(s.number) + "." + std::to_string(n)));
      std::string f = s.files.back();
      if (on_backing_file) on_backing_file(f);
      int id = s.id;
      s.io.push_back(m_.thread(zel_, [this, id, n, f] { return ctl_.serve_io_thread(id, n, f.c_str()); }));
    }
    // Each wait is 30 s of the machine's clock; on a loaded host with a fast clock a thread
    // may need more than one.
    for (int n = 0; n < threads; n++) {
      int tries = 0;
      while (m_.run(zel_, [&] { return ctl_.wait_io_thread(s.id); }) && ++tries < 5) {
      }
      if (tries == 5 && !ret) ret = -ETIMEDOUT;
    }
    return ret;
  }

  // Stops a session and collects its IO threads: StopXS's result.
  int stop_session(session_run &s) {
    int ret = m_.run(zel_, [&] { return ctl_.stop(s.id); });
    for (struct task_struct *t : s.io) m_.join(t);
    s.io.clear();
    return ret;
  }

  std::string session_error(int id) {
    std::string reason;
    m_.run(zel_, [&] { return ctl_.session_error(id, &reason); });
    return reason;
  }

  // Reads [from, to) sectors of session s's snapshot device in pieces of up to 64 KiB, from a
  // thread of the agent's process, with a reader of its own: per piece, 0 or the failure.
  void read_pieces(const session_run &s, sector_t from, sector_t to, unsigned char *img, int *status) {
    agent r;
    for (sector_t at = from; at < to; at += CHUNK_SECTORS) {
      sector_t n = std::min<sector_t>(CHUNK_SECTORS, to - at);
      long got = r.read_snapshot(s.id, at * SECTOR, img + at * SECTOR, n * SECTOR);
      status[at / CHUNK_SECTORS] = got == (long)(n * SECTOR) ? 0 : got < 0 ? (int)got : -EIO;
      fig_.reads++;
    }
    r.close();
  }

  // An image of a whole snapshot as read back: the bytes, and per 64 KiB piece 0 or the failure.
  struct image {
    std::vector<unsigned char> bytes;
    std::vector<int> status;
  };

  // The whole snapshots of sessions ss read at once, by `readers` threads each, every thread
  // taking its share of the chunks.
  std::vector<image> read_snapshots(const std::vector<session_run *> &ss, int readers) {
    std::vector<image> imgs(ss.size());
    std::vector<struct task_struct *> ts;
    for (size_t i = 0; i < ss.size(); i++) {
      const session_run &s = *ss[i];
      const partition &p = geo_.parts[(size_t)s.part];
      image *img = &imgs[i];
      img->bytes.assign(p.sects * SECTOR, 0);
      img->status.assign((size_t)((p.sects + CHUNK_SECTORS - 1) / CHUNK_SECTORS), 0);
      sector_t chunks = img->status.size();
      for (int k = 0; k < readers; k++) {
        sector_t a = chunks * (sector_t)k / (sector_t)readers * CHUNK_SECTORS;
        sector_t b = std::min<sector_t>(chunks * (sector_t)(k + 1) / (sector_t)readers * CHUNK_SECTORS, p.sects);
        ts.push_back(m_.thread(zel_, [this, &s, a, b, img] {
          read_pieces(s, a, b, img->bytes.data(), img->status.data());
          return 0;
        }));
      }
    }
    for (struct task_struct *t : ts) m_.join(t);
    return imgs;
  }

  // Stamped writes through session s's snapshot device: count writes of up to 16 sectors.
  // 0, or the first failed write's result (the overlay keeps only writes that succeeded).
  int write_snapshot(session_run &s, int count) {
    const partition &p = geo_.parts[(size_t)s.part];
    std::vector<std::pair<sector_t, sector_t>> ws;
    for (int i = 0; i < count; i++) {
      sector_t n = (sector_t)rand(1, 16);
      sector_t off = (sector_t)rand(0, (int)(p.sects - n));
      if (coin(0.3)) off = std::max<sector_t>(n / 2, (off / CHUNK_SECTORS) * CHUNK_SECTORS) - n / 2;  // across a chunk
      ws.push_back({off, n});
    }
    return m_.run(zel_, [&] {
      char node[32];
      snprintf(node, sizeof node, "/dev/xsn%d", s.id);
      sys_mknod(node, S_IFBLK, MKDEV(121, (unsigned)s.id));
      long fd = sys_open(node, O_RDWR, 0);
      if (fd < 0) return (int)fd;
      int ret = 0;
      std::vector<unsigned char> buf;
      for (auto &[off, n] : ws) {
        buf.resize(n * SECTOR);
        uint32_t seq = (uint32_t)s.overlay.sectors.size() + 1;
        for (sector_t k = 0; k < n; k++)
          stamp_sector(&buf[k * SECTOR], seed_, WRITER_SNAPSHOT + s.number, seq, s.part, off + k);
        unsigned long u = mm_map_host(current->mm, buf.data(), buf.size(), VM_READ);
        long got = sys_pwrite64((unsigned)fd, u, buf.size(), (loff_t)(off * SECTOR));
        mm_unmap(current->mm, u);
        fig_.snapshot_writes++;
        if (got != (long)buf.size()) {
          ret = got < 0 ? (int)got : -EIO;
          break;
        }
        for (sector_t k = 0; k < n; k++) s.overlay.sectors.push_back({off + k, seq});
      }
      sys_close((unsigned)fd);
      return ret;
    });
  }

  // ---- checks ----

  // The contents writer w gave [lo, hi) of its region after its first `upto` writes: the
  // sequence per sector (0: the initial contents).
  std::vector<uint32_t> replay(writer &w, uint32_t upto) {
    std::vector<uint32_t> seq(geo_.parts[(size_t)w.part].sects, 0);
    for (const write_rec &r : w.log_upto(upto))
      for (sector_t k = 0; k < r.n; k++) seq[r.off + k] = r.seq;
    return seq;
  }

  // The sector expected at partition sector s of region owner w with sequence q.
  void expected_sector(unsigned char *out, int part, const writer *w, uint32_t q, sector_t s) {
    if (!q)
      stamp_sector(out, seed_, WRITER_INITIAL, 0, part, s);
    else
      stamp_sector(out, seed_, w->id, q, part, s);
  }

  // Checks an image of a whole partition read from session s's snapshot device (pieces whose
  // status is not 0 are skipped): each writer's region must be one cut between what it had
  // acknowledged when the start began and what it had issued when the start returned, with the
  // session's own snapshot writes on top. "" or the first divergence.
  // With skip_fs, the file-system writers' regions are not checked: the stand-in's own write-out
  // failed, so what they had acknowledged may not have reached the disk before the start.
  std::string check_snapshot(session_run &s, const unsigned char *img, const std::vector<int> &status,
                             bool skip_fs = false) {
    const partition &p = geo_.parts[(size_t)s.part];
    std::vector<int> over(p.sects, 0);
    std::vector<uint32_t> over_seq(p.sects, 0);
    for (auto &[sec, q] : s.overlay.sectors) {
      over[sec] = 1;
      over_seq[sec] = q;
    }
    auto ok_piece = [&](sector_t sec) { return status[(size_t)(sec / CHUNK_SECTORS)] == 0; };
    unsigned char want[SECTOR];
    for (size_t wi = 0; wi < writers_.size(); wi++) {
      writer &w = *writers_[wi];
      if (w.part != s.part || (skip_fs && !w.raw) || torn_by_standin(w, s.lo[wi], s.hi[wi])) continue;
      // The cut is the newest of the writer's writes the image shows, moved on past later
      // writes that left no trace the image can show (all their sectors under the session's own
      // writes or in pieces that failed).
      auto seen = [&](sector_t sec) { return !over[sec] && ok_piece(sec); };
      const std::vector<int> &own = owner_[(size_t)s.part];
      uint32_t cut = 0;
      for (sector_t sec = 0; sec < p.sects; sec++) {
        struct stamp st;
        if (own[sec] == (int)wi && seen(sec) && read_stamp(img + sec * SECTOR, &st) && st.writer == w.id) cut = std::max(cut, st.seq);
      }
      {
        std::vector<write_rec> later = w.log_upto(s.hi[wi]);
        for (; cut < later.size(); cut++) {
          const write_rec &r = later[cut];
          bool hidden = true;
          for (sector_t k = r.off; k < r.off + r.n && hidden; k++) hidden = !seen(k);
          if (!hidden) break;
        }
      }
      if (cut > s.hi[wi]) {  // a write issued after the start returned shows: name its first sector
        std::vector<uint32_t> at_hi = replay(w, s.hi[wi]);
        for (sector_t sec = 0; sec < p.sects; sec++) {
          struct stamp st;
          if (own[sec] == (int)wi && seen(sec) && read_stamp(img + sec * SECTOR, &st) && st.writer == w.id &&
              st.seq > s.hi[wi]) {
            expected_sector(want, s.part, &w, at_hi[sec], sec);
            return divergence("snapshot xsn" + std::to_string(s.id) + " of " + p.node +
                                  " holds a write issued after its start returned",
                              sec, want, img + sec * SECTOR, w, s.hi[wi]);
          }
        }
      }
      s.cut.resize(writers_.size(), UINT32_MAX);
      s.cut[wi] = std::min(s.cut[wi], cut);
      std::vector<uint32_t> seq = replay(w, cut);
      for (sector_t sec = 0; sec < p.sects; sec++) {
        if (own[sec] != (int)wi || !ok_piece(sec)) continue;
        if (over[sec])
          stamp_sector(want, seed_, WRITER_SNAPSHOT + s.number, over_seq[sec], s.part, sec);
        else
          expected_sector(want, s.part, &w, seq[sec], sec);
        if (memcmp(want, img + sec * SECTOR, SECTOR))
          return divergence("snapshot xsn" + std::to_string(s.id) + " of " + p.node, sec, want, img + sec * SECTOR,
                            w, cut);
      }
      if (cut < s.lo[wi] || cut > s.hi[wi]) {
        char b[256];
        snprintf(b, sizeof b,
                 "snapshot xsn%d of %s: writer %d's cut is write %u, outside [%u, %u] (acknowledged when the start "
                 "began, issued when it returned)",
                 s.id, p.node, w.id, cut, s.lo[wi], s.hi[wi]);
        return b;
      }
    }
    // Sectors no writer owns keep their first contents, under the session's own writes.
    for (sector_t sec = 0; sec < p.sects; sec++) {
      if (owner_[(size_t)s.part][sec] >= 0 || !ok_piece(sec)) continue;
      if (over[sec])
        stamp_sector(want, seed_, WRITER_SNAPSHOT + s.number, over_seq[sec], s.part, sec);
      else
        stamp_sector(want, seed_, WRITER_INITIAL, 0, s.part, sec);
      if (memcmp(want, img + sec * SECTOR, SECTOR))
        return "snapshot xsn" + std::to_string(s.id) + " of " + p.node + ": first diverging sector " +
               std::to_string(sec) + " (no writer's): expected [" + describe(want) + "] found [" +
               describe(img + sec * SECTOR) + "]";
    }
    return "";
  }

  // A file-system write in flight across the start that the stand-in took in part and the
  // writer repeated: two writes as far as the snapshot can tell, so the region is not checked.
  bool torn_by_standin(writer &w, uint32_t lo, uint32_t hi) {
    for (const write_rec &r : w.log_upto(hi + 1))
      if (r.seq > lo && r.retried) {
        fig_.standin_faults++;
        return true;
      }
    return false;
  }

  std::string divergence(const std::string &what, sector_t sec, const unsigned char *want, const unsigned char *got,
                         const writer &w, uint32_t cut) {
    char b[160];
    snprintf(b, sizeof b, " (%s writer %d's region, cut at write %u)", w.raw ? "raw" : "file-system", w.id, cut);
    return what + ": first diverging sector " + std::to_string(sec) + ": expected [" + describe(want) + "] found [" +
           describe(got) + "]" + b;
  }

  // After the writers halted and everything is on the disks: each partition holds every
  // writer's last writes and nothing of a snapshot device. Partitions whose file-system
  // write-out failed in the stand-in (skip_fs) are checked only in the raw writers' regions.
  std::string check_origins(const std::vector<bool> &skip_fs = {}) {
    for (size_t pi = 0; pi < geo_.parts.size(); pi++) {
      const partition &p = geo_.parts[pi];
      std::vector<unsigned char> img(p.sects * SECTOR);
      if (simdisk_medium_read(disks_[p.disk], p.start, img.data(), img.size())) return std::string(p.node) + ": unreadable";
      unsigned char want[SECTOR];
      for (auto &wp : writers_) {
        writer &w = *wp;
        if (w.part != (int)pi || (!w.raw && pi < skip_fs.size() && skip_fs[pi])) continue;
        std::vector<uint32_t> seq = replay(w, w.acked);
        for (sector_t sec = 0; sec < p.sects; sec++) {
          if (owner_[pi][sec] != &wp - &writers_[0]) continue;
          expected_sector(want, (int)pi, &w, seq[sec], sec);
          if (memcmp(want, &img[sec * SECTOR], SECTOR))
            return divergence(std::string("origin ") + p.node, sec, want, &img[sec * SECTOR], w, w.acked);
        }
      }
      for (sector_t sec = 0; sec < p.sects; sec++) {
        if (owner_[pi][sec] >= 0) continue;
        stamp_sector(want, seed_, WRITER_INITIAL, 0, (int)pi, sec);
        if (memcmp(want, &img[sec * SECTOR], SECTOR))
          return std::string("origin ") + p.node + ": first diverging sector " + std::to_string(sec) +
                 " (no writer's): expected [" + describe(want) + "] found [" + describe(&img[sec * SECTOR]) + "]";
      }
    }
    return "";
  }

  // Flushes every file system so that cached writes are on the disks.
  int flush_all() {
    return m_.run(dd_, [this] {
      int err = 0;
      for (auto &p : geo_.parts) {
        struct block_device *b = bdget(p.dev);
        for (int tries = 0; tries < 100; tries++) {
          err = fsync_bdev(b);
          if (err != -ENOMEM) break;
        }
        bdput(b);
        if (err) break;
      }
      return err;
    });
  }

  // Drains every queued change record into the per-partition coverage: 0, or the failure.
  // *complete is cleared when an answer said tracking was not complete.
  int drain_records(bool *complete) {
    if (coverage_.empty())
      for (auto &p : geo_.parts) coverage_.emplace_back(p.sects, 0);
    return m_.run(zel_, [&] {
      for (;;) {
        std::vector<struct change_record_usr> recs;
        int tracking = 1, inqueue = 0;
        ctl_.unblock_changed_records();
        int n = ctl_.changed_records(&recs, 4096, &tracking, &inqueue);
        if (n < 0) return n;
        if (!tracking) *complete = false;
        fig_.records += n;
        for (auto &r : recs) {
          for (size_t pi = 0; pi < geo_.parts.size(); pi++) {
            const partition &p = geo_.parts[pi];
            if (r.major != MAJOR(p.dev) || r.minor != MINOR(p.dev)) continue;
            uint64_t start = r.start_sector, num = r.num_sectors;
            for (uint64_t k = start; k < start + num && k < p.sects; k++) coverage_[pi][k] = 1;
          }
        }
        if (n < 4096 && !inqueue) return 0;
      }
    });
  }

  // Every sector a writer wrote after a checked tracked session's cut is covered by a change
  // record.
  std::string check_records(const std::vector<session_run> &tracked_sessions) {
    std::vector<uint32_t> from(writers_.size(), UINT32_MAX);
    for (const session_run &s : tracked_sessions)
      for (size_t wi = 0; wi < writers_.size() && wi < s.cut.size(); wi++)
        if (writers_[wi]->part == s.part) from[wi] = std::min(from[wi], s.cut[wi]);
    for (size_t wi = 0; wi < writers_.size(); wi++) {
      writer &w = *writers_[wi];
      if (from[wi] == UINT32_MAX) continue;
      for (const write_rec &r : w.log_upto(w.acked)) {
        if (r.seq <= from[wi]) continue;
        for (sector_t k = r.off; k < r.off + r.n; k++)
          if (!coverage_[(size_t)w.part][k]) {
            char b[256];
            snprintf(b, sizeof b,
                     "change records of %s: sector %llu, written by %s writer %d's write %u after a tracked start "
                     "(its snapshot's cut: write %u), has no record",
                     geo_.parts[(size_t)w.part].node, (unsigned long long)k, w.raw ? "raw" : "file-system", w.id,
                     r.seq, from[wi]);
            return b;
          }
      }
    }
    return "";
  }

  // Stops every listed session from an agent of its own.
  void stop_listed_sessions() {
    if (!zel_) return;
    m_.run(zel_, [] {
      agent a;
      if (a.open()) return 0;
      std::vector<struct session_list> list;
      if (!a.sessions(&list))
        for (auto &s : list) a.stop(s.id);
      a.close();
      return 0;
    });
  }

  // Unloads and loads the driver again (the agent's control descriptor closed and reopened):
  // 0 or the first failure.
  int reload_driver() {
    close_agent();
    if (int err = m_.unload(THIS_MODULE)) return err;
    if (int err = m_.load(THIS_MODULE)) return err;
    return m_.run(zel_, [this] { return ctl_.open(); });
  }

  void close_agent() {
    m_.run(zel_, [this] {
      ctl_.close();
      return 0;
    });
  }

  agent &ctl() { return ctl_; }
  // Called with each IO thread's backing file before the thread opens it (fault settings).
  std::function<void(const std::string &)> on_backing_file;
  std::vector<struct simdisk *> &disks() { return disks_; }

 private:
  // One writer's loop: random 512 B .. 128 KiB writes inside its region, some across a chunk
  // boundary. A stand-in allocation failure (-ENOMEM) is retried as it is; any other failure
  // of an origin write ends the writer with a failure.
  int write_loop(writer *w, uint32_t wseed) {
    std::mt19937 r(wseed);
    const partition &p = geo_.parts[(size_t)w->part];
    long fd = -1;
    if (w->raw && (fd = sys_open(p.node, O_RDWR, 0)) < 0) {
      w->failure = "open " + std::string(p.node) + ": " + std::to_string(fd);
      return 1;
    }
    std::vector<unsigned char> buf;
    sector_t span = w->hi - w->lo;
    for (uint32_t seq = 1; !halt_; seq++) {
      sector_t n, off;
      if (!w->stripes.empty() && (!span || r() % 3 == 0)) {  // in a stripe of the shared zone
        n = 1 + r() % STRIPE_SECTORS;
        off = w->stripes[r() % w->stripes.size()] + r() % (STRIPE_SECTORS - n + 1);
      } else {
        int kind = (int)(r() % 8);
        n = kind < 4 ? 1 + r() % 8 : kind < 7 ? 1 + r() % 64 : 1 + r() % 256;
        if (!w->raw) n = (n + 7) / 8 * 8;
        n = std::min(n, span);
        off = w->lo + r() % (span - n + 1);
        if (r() % 3 == 0) {  // across a chunk boundary when the region has one inside
          sector_t b = (w->lo + r() % span) / CHUNK_SECTORS * CHUNK_SECTORS;
          if (b > w->lo + n / 2 && b - n / 2 + n <= w->hi) off = b - n / 2;
        }
        if (!w->raw) off -= off % 8;
      }
      buf.resize(n * SECTOR);
      for (sector_t k = 0; k < n; k++) stamp_sector(&buf[k * SECTOR], seed_, w->id, seq, w->part, off + k);
      {
        std::lock_guard<std::mutex> l(w->m);
        w->log.push_back({seq, off, n, false});
      }
      w->issued = seq;
      long got;
      for (;;) {
        if (w->raw) {
          unsigned long u = mm_map_host(current->mm, buf.data(), buf.size(), VM_READ);
          got = sys_pwrite64((unsigned)fd, u, buf.size(), (loff_t)(off * SECTOR));
          mm_unmap(current->mm, u);
        } else {
          got = fs_write(p.mnt, (loff_t)(off * SECTOR), buf.data(), buf.size());
        }
        // The stand-in's own allocations failing: the process I/O fails whole, the file
        // system's cache may take part of a write. Either is retried as it is.
        if (got != -ENOMEM && (w->raw || got < 0 || got == (long)buf.size())) break;
        fig_.standin_faults++;
        if (!w->raw) {
          std::lock_guard<std::mutex> l(w->m);
          w->log.back().retried = true;
        }
        msleep(1);
      }
      if (got != (long)buf.size()) {
        w->failure = std::string(w->raw ? "raw" : "file-system") + " write " + std::to_string(seq) + " of " +
                     std::to_string(n) + " sectors at " + std::to_string(off) + " on " + p.node + ": " +
                     std::to_string(got);
        break;
      }
      w->acked = seq;
      fig_.writes++;
      usleep(opt_.pace_us);  // paced in host time, whatever the machine's time scale
    }
    if (fd >= 0) sys_close((unsigned)fd);
    return w->failure.empty() ? 0 : 1;
  }

  uint32_t seed_;
  world_options opt_;
  figures &fig_;
  layout geo_;
  machine m_;
  std::mt19937 rng_;
  std::vector<struct simdisk *> disks_;
  struct process *zel_ = nullptr, *dd_ = nullptr;
  agent ctl_;
  std::vector<std::unique_ptr<writer>> writers_;
  std::vector<std::vector<int>> owner_;  // per partition and sector: the owning writer's index, or -1
  std::vector<struct task_struct *> tasks_;
  std::atomic<bool> halt_{false};
  bool halted_ = false;
  int sessions_started_ = 0;
  std::vector<std::string> temps_;
  std::vector<std::vector<char>> coverage_;
};

}  // namespace campaign
