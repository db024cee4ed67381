// Covers the whole machine end to end: stamped writers on three partitions of two disks (through
// the file system and raw), sessions started at random moments with and without change
// tracking and with 1-4 IO threads, every snapshot read whole while the writers go on and
// checked to be one cut of each writer's acknowledged writes, snapshot devices written and read
// back, stops in random order and new sessions on the same devices, the origins after the run
// and the change records against every write after a tracked start.
#include "tests/e2e/harness.h"

namespace campaign {
namespace {

// One seed: two rounds of 1-4 sessions each. "" or the first fault found.
std::string consistency_run(uint32_t seed, const world_options &opt, figures &fig) {
  world w(seed, opt, fig);
  if (!w.bring_up()) return "boot failed";
  std::unique_ptr<pause_storm> pauses;
  if (opt.pauses) pauses = std::make_unique<pause_storm>(seed, opt.pause_point);
  w.let_writers_run(3);
  std::vector<bool> part_tracked;
  for (size_t i = 0; i < w.geo().parts.size(); i++) part_tracked.push_back(w.coin());
  std::vector<session_run> tracked;
  std::string fault;
  for (int round = 0; round < 2 && fault.empty(); round++) {
    std::vector<session_run> live(w.rand(1, 4));
    std::vector<session_run *> ptrs;
    for (session_run &s : live) {
      usleep((useconds_t)w.rand(0, 3000));
      int part = w.rand(0, (int)w.geo().parts.size() - 1);
      bool tracking = opt.mixed_tracking ? w.coin() : part_tracked[(size_t)part];
      int ret = w.start_session(part, tracking, w.rand(1, 4), &s);
      if (ret) return "the start of a session on " + std::string(w.geo().parts[(size_t)part].node) + " failed: " +
                      std::to_string(ret);
      ptrs.push_back(&s);
    }
    w.let_writers_run(2);
    std::vector<world::image> imgs = w.read_snapshots(ptrs, w.rand(1, 2));
    for (size_t i = 0; i < live.size() && fault.empty(); i++) {
      for (int st : imgs[i].status)
        if (st) fault = "a read of xsn" + std::to_string(live[i].id) + " failed: " + std::to_string(st);
      if (fault.empty()) fault = w.check_snapshot(live[i], imgs[i].bytes.data(), imgs[i].status);
    }
    if (opt.snapshot_writes) {
      std::vector<session_run *> written;
      for (session_run &s : live)
        if (fault.empty() && w.coin()) {
          int ret = w.write_snapshot(s, w.rand(4, 24));
          if (ret) fault = "a write to xsn" + std::to_string(s.id) + " failed: " + std::to_string(ret);
          written.push_back(&s);
        }
      w.let_writers_run(2);
      // Every snapshot again: the written ones show their writes, the others none of them.
      imgs = w.read_snapshots(ptrs, 2);
      for (size_t i = 0; i < live.size() && fault.empty(); i++)
        fault = w.check_snapshot(live[i], imgs[i].bytes.data(), imgs[i].status);
    }
    for (session_run &s : live)
      if (fault.empty() && w.session_error(s.id) != "")
        fault = "xsn" + std::to_string(s.id) + " became invalid: " + w.session_error(s.id);
    for (session_run &s : live)
      if (s.tracking) tracked.push_back(s);
    std::shuffle(live.begin(), live.end(), w.rng());
    for (session_run &s : live) {
      int ret = w.stop_session(s);
      if (ret && fault.empty()) fault = "the stop of xsn" + std::to_string(s.id) + " failed: " + std::to_string(ret);
    }
  }
  pauses.reset();
  w.halt_writers();
  if (!fault.empty()) return fault;
  if (int err = w.flush_all()) return "the final write-out failed: " + std::to_string(err);
  fault = w.check_origins();
  if (!fault.empty()) return fault;
  bool complete = true;
  if (int err = w.drain_records(&complete)) return "draining change records failed: " + std::to_string(err);
  if (complete) fault = w.check_records(tracked);
  else if (!tracked.empty()) return "tracking was reported incomplete on a run without faults";
  w.close_agent();
  return fault;
}

void run_seeds(world_options opt, unsigned long ci_seeds) {
  opt.apply_env();
  figures fig;
  for_each_seed(seed_plan::from_env(ci_seeds), fig, (double)env_long("XSN_CAMPAIGN_BOUND", 120),
                [&](unsigned long seed) {
                  std::string fault = consistency_run((uint32_t)seed, opt, fig);
                  EXPECT_EQ(fault, "") << "seed " << seed;
                });
}

TEST(consistency, every_snapshot_is_one_cut_of_the_acknowledged_writes) { run_seeds(world_options{}, 16); }

// Origin writes held between their look-ups of a chunk, with IO threads that write out and drop
// their chunks ten times as often: a chunk that moves on meanwhile must not be captured again.
TEST(consistency, writes_held_between_their_chunk_lookups_capture_each_chunk_once) {
  world_options o;
  o.pause_point = "cow:between-lookups";
  o.time_scale = 500;
  o.pace_us = 2;
  run_seeds(o, 1);
}

// Snapshot reads held after their preparation: an origin write to a chunk such a read will
// take from the origin must wait for it.
TEST(consistency, snapshot_reads_held_before_they_are_served_see_the_frozen_data) {
  world_options o;
  o.pause_point = "virt:before-handle";
  run_seeds(o, 1);
}

}  // namespace
}  // namespace campaign
