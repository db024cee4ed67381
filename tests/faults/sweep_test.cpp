// Covers the machine under faults: the same stamped writers and agent with the N-th allocation
// failed (each N in turn, two in a row, random storms), backing files full after K bytes,
// failing on ranges or reading short, and the origin failing reads while chunks are captured.
// Every origin write must succeed and land, every snapshot read return the frozen data or fail,
// every read of an invalid session fail with its reason readable, the stop return, the IO
// threads leave and nothing leak.
#include "tests/e2e/harness.h"

#include "drivers/disk.h"

namespace campaign {
namespace {

const char *const reasons[] = {"OUT OF MEMORY", "COPY CHUNK ERROR", "NO COPY",    "NO CHUNK",
                               "GET QUEUE ERROR", "FILE IO ERROR",   "FILE ERROR", "NO THREADS"};

// What a run injects, armed from just before the first start until after the last stop.
struct fault_plan {
  enum kind { ALLOC, STORM, BACKING_FULL, BACKING_EIO, BACKING_SHORT, ORIGIN_READ } kind = ALLOC;
  long nth = 1, count = 1;  // ALLOC
  bool atomic_only = false;  // ALLOC: only allocations that may not sleep (the request paths')
  double probability = 0;   // STORM
  long long bytes = 0;      // BACKING_FULL: room left; BACKING_EIO: start of the failing range
  bool eio_write = true;    // BACKING_EIO: writes fail, else reads
  std::string name() const {
    char b[96];
    switch (kind) {
      case ALLOC: snprintf(b, sizeof b, "%sallocation %ld (x%ld)", atomic_only ? "atomic " : "", nth, count); break;
      case STORM: snprintf(b, sizeof b, "allocation storm p=%.3f", probability); break;
      case BACKING_FULL: snprintf(b, sizeof b, "backing files full after %lld bytes", bytes); break;
      case BACKING_EIO: snprintf(b, sizeof b, "backing files failing %s at %lld", eio_write ? "writes" : "reads", bytes); break;
      case BACKING_SHORT: snprintf(b, sizeof b, "backing files reading short (%lld)", bytes); break;
      case ORIGIN_READ: snprintf(b, sizeof b, "origin reads failing"); break;
    }
    return b;
  }
};

// The file system's own write-out of a partition failed for want of memory: a fault of the
// stand-in, after which the blocks of that write-out may be lost (they are no longer dirty).
bool flush_failed(world &w, int part) {
  std::string line = std::string("fs: write-out of ") + (w.geo().parts[(size_t)part].node + 5) + " failed";
  return klog_contains(line.c_str());
}

struct sweep_result {
  std::string fault;  // "" or the broken invariant
  long hits = 0;      // injected allocation failures
  bool invalidated = false;
};

// One run under plan. Sessions: 1 or 2 with change tracking and 2 IO threads.
sweep_result sweep_run(uint32_t seed, const fault_plan &plan, figures &fig) {
  world_options opt;
  opt.odd_geometry = false;
  opt.writers_min = 3;
  opt.writers_max = 4;
  klog_clear();  // this run's log alone: its checks read it
  world w(seed, opt, fig);
  sweep_result res;
  if (!w.bring_up()) return {"boot failed"};
  w.let_writers_run(2);
  if (plan.kind == fault_plan::BACKING_FULL || plan.kind == fault_plan::BACKING_EIO ||
      plan.kind == fault_plan::BACKING_SHORT) {
    w.on_backing_file = [&plan](const std::string &path) {
      struct host_file_faults f = {};
      if (plan.kind == fault_plan::BACKING_FULL) {
        f.enable = HOST_FAULT_ENOSPC;
        f.space = plan.bytes;
      } else if (plan.kind == fault_plan::BACKING_EIO) {
        f.enable = plan.eio_write ? HOST_FAULT_EIO_WRITE : HOST_FAULT_EIO_READ;
        f.eio_start = plan.bytes;
        f.eio_len = 1 << 16;
      } else {
        f.enable = HOST_FAULT_SHORT_READ;
        f.read_max = (size_t)plan.bytes;
      }
      host_file_set_faults(path.c_str(), &f);
    };
  }
  std::vector<session_run> live(w.rand(1, 2));
  struct mem_fault mf = {};
  if (plan.kind == fault_plan::ALLOC) {
    mf.nth = plan.nth;
    mf.count = plan.count;
    mf.atomic_only = plan.atomic_only;
  } else if (plan.kind == fault_plan::STORM) {
    mf.probability = plan.probability;
    mf.seed = seed;
  }
  bool mem = plan.kind == fault_plan::ALLOC || plan.kind == fault_plan::STORM;
  if (mem) mem_fault_set(&mf);
  if (plan.kind == fault_plan::ORIGIN_READ)
    for (auto &p : w.geo().parts) {
      sector_t at = p.start + (sector_t)w.rand(0, (int)p.sects / CHUNK_SECTORS - 1) * CHUNK_SECTORS;
      simdisk_inject_error(w.disks()[(size_t)p.disk], READ, at, CHUNK_SECTORS * 3);
    }
  std::vector<session_run *> started;
  for (session_run &s : live) {
    int part = w.rand(0, (int)w.geo().parts.size() - 1);
    if (w.start_session(part, true, 2, &s) == 0) started.push_back(&s);
  }
  w.let_writers_run(2);
  std::vector<world::image> imgs = w.read_snapshots(started, 2);
  for (size_t i = 0; i < started.size() && res.fault.empty(); i++) {
    session_run &s = *started[i];
    // A read that succeeded shows the frozen data, whatever failed around it.
    bool failed = flush_failed(w, s.part);
    if (failed) fig.standin_faults++;
    res.fault = w.check_snapshot(s, imgs[i].bytes.data(), imgs[i].status, failed);
  }
  for (session_run *s : started)
    if (w.coin()) w.write_snapshot(*s, w.rand(2, 8));
  // Once a session is invalid, the agent's reads of it fail, and the reason is one of the
  // session's documented reasons.
  for (session_run *s : started) {
    std::string reason = w.session_error(s->id);
    if (reason.empty()) continue;
    res.invalidated = true;
    s->invalid = true;
    if (std::find(std::begin(reasons), std::end(reasons), reason) == std::end(reasons) && res.fault.empty())
      res.fault = "xsn" + std::to_string(s->id) + " invalid with reason \"" + reason + "\"";
  }
  std::vector<session_run *> invalid;
  for (session_run *s : started)
    if (s->invalid) invalid.push_back(s);
  std::vector<world::image> again = w.read_snapshots(invalid, 2);
  for (size_t i = 0; i < invalid.size() && res.fault.empty(); i++)
    for (size_t k = 0; k < again[i].status.size(); k++)
      if (!again[i].status[k]) {
        res.fault = "xsn" + std::to_string(invalid[i]->id) + " is invalid (" + w.session_error(invalid[i]->id) +
                    ") but its chunk " + std::to_string(k) + " read as good";
        break;
      }
  for (session_run *s : started) w.stop_session(*s);
  if (mem) {
    res.hits = mem_fault_hits();
    mem_fault_clear();
  }
  for (auto &p : w.geo().parts) simdisk_inject_error(w.disks()[(size_t)p.disk], READ, 0, 0);
  fig.faults += mem ? res.hits : 1;
  if (res.invalidated) fig.driver_faults++;
  w.halt_writers();  // a writer that saw an origin write fail has failed the run
  if (!res.fault.empty()) return res;
  if (int err = w.flush_all()) return {"the final write-out failed: " + std::to_string(err)};
  std::vector<bool> skip;
  for (size_t i = 0; i < w.geo().parts.size(); i++) skip.push_back(flush_failed(w, (int)i));
  res.fault = w.check_origins(skip);
  w.close_agent();
  return res;
}

std::string fault_line(unsigned long seed, const fault_plan &p, const sweep_result &r) {
  return "seed " + std::to_string(seed) + ", " + p.name() + ": " + r.fault;
}

double bound() { return (double)env_long("XSN_CAMPAIGN_BOUND", 120); }

// Each allocation N in turn from the first start on, until a run no longer reaches N: in CI the
// first few and a sample of the rest, all of them in a soak (XSN_SWEEP_FULL=1). XSN_SWEEP_COUNT=2
// fails two in a row.
void sweep_allocations(bool atomic_only) {
  figures fig;
  seed_plan plan = seed_plan::from_env(1);
  bool full = env_long("XSN_SWEEP_FULL", 0) != 0;
  long count = env_long("XSN_SWEEP_COUNT", 1);
  for_each_seed(plan, fig, bound() * 1000, [&](unsigned long seed) {
    std::mt19937 pick((uint32_t)seed);
    long reached = 0;
    for (long n = env_long("XSN_SWEEP_FIRST", 1);; n++) {
      if (!full && n > 4) {
        n += (long)(pick() % (300 * (5 / ci_runs(5))));  // a sample past the first few
        if (n > 3000) break;
      }
      fault_plan p;
      p.nth = n;
      p.count = count;
      p.atomic_only = atomic_only;
      sweep_result r;
      {
        run_bound b(seed, bound());
        r = sweep_run((uint32_t)seed, p, fig);
      }
      EXPECT_EQ(r.fault, "") << fault_line(seed, p, r) << "\nrerun: " << rerun_line(seed);
      if (!r.fault.empty() || testing::Test::HasFailure()) return;
      if (!r.hits) break;  // the run ended before its N-th allocation
      reached = n;
    }
    printf("campaign: seed %lu: %sallocations swept up to %ld\n", seed, atomic_only ? "atomic " : "", reached);
  });
}

TEST(fault_sweep, every_allocation_failed_in_turn_keeps_the_invariants) { sweep_allocations(false); }
TEST(fault_sweep, every_atomic_allocation_failed_in_turn_keeps_the_invariants) { sweep_allocations(true); }

TEST(fault_sweep, allocation_storms_keep_the_invariants) {
  figures fig;
  for_each_seed(seed_plan::from_env(4), fig, bound(), [&](unsigned long seed) {
    fault_plan p;
    p.kind = fault_plan::STORM;
    p.probability = 0.002 * (double)(1 + seed % 10);
    sweep_result r = sweep_run((uint32_t)seed, p, fig);
    EXPECT_EQ(r.fault, "") << fault_line(seed, p, r);
  });
}

TEST(fault_sweep, failing_backing_files_and_origin_reads_keep_the_invariants) {
  figures fig;
  for_each_seed(seed_plan::from_env(6), fig, bound(), [&](unsigned long seed) {
    std::mt19937 pick((uint32_t)seed);
    std::vector<fault_plan> plans(5);
    plans[0].kind = fault_plan::BACKING_FULL;
    plans[0].bytes = (long long)(pick() % 8) << 16;
    plans[1].kind = fault_plan::BACKING_EIO;
    plans[1].bytes = (long long)(pick() % 4) << 16;
    plans[2].kind = fault_plan::BACKING_EIO;
    plans[2].eio_write = false;
    plans[2].bytes = (long long)(pick() % 4) << 16;
    plans[3].kind = fault_plan::BACKING_SHORT;
    plans[3].bytes = 512 * (long long)(1 + pick() % 16);
    plans[4].kind = fault_plan::ORIGIN_READ;
    for (const fault_plan &p : plans) {
      sweep_result r = sweep_run((uint32_t)seed, p, fig);
      EXPECT_EQ(r.fault, "") << fault_line(seed, p, r);
      if (testing::Test::HasFailure()) return;
    }
  });
}

}  // namespace
}  // namespace campaign
