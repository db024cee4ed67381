// Covers raw writes in flight across the start of a session: a write that found no session for its device before the new one was listed, held after deciding or just before it reaches the disk, is wholly in the snapshot or wholly out of it and then recorded as a change, also when it crosses a chunk boundary.
#include <gtest/gtest.h>

#include "tests/snapshot/snapshot_fixture.h"

namespace {

struct held_write {
  const char *name;
  const char *point;  // where the write is held: after deciding, or about to reach the disk
};

void PrintTo(const held_write &c, std::ostream *os) { *os << c.name; }

using start_writes = snapshot_machine_with<held_write>;

TEST_P(start_writes, a_write_held_across_the_start_is_wholly_in_or_out_and_recorded) {
  const char *point = GetParam().point;
  struct process *wa = m.process("writer-a"), *wb = m.process("writer-b");
  // Another partition's session keeps the disk hooked, so the write meets the hook first.
  ASSERT_GT(start(2, 0, 1), 0);

  // Blocks 15 and 16 of sda1: the last of chunk 0 and the first of chunk 1, in one bio.
  const u64 pos = 15 * 4096;
  ASSERT_EQ(pause_arm(point, "writer-a"), 0);
  struct task_struct *held = raw_write_async(wa, "/dev/sda1", pos, 8192, 3);
  EXPECT_EQ(pause_wait_parked(point, 1, 10000), 0);

  std::atomic<int> id{0}, started_done{0};
  struct task_struct *starter = m.thread(zel, [&] {
    id = start_here(1, CHANGE_TRACKING);
    started_done = 1;
    return id ? 0 : 1;
  });
  // A start that does not wait for the held write finishes meanwhile; later writes then capture
  // chunk 0 before the held write lands and chunk 1 after.
  wait_for([&] { return started_done.load() != 0; }, 300);
  if (started_done) {
    EXPECT_EQ(raw_write(wb, "/dev/sda1", 0, 4096, 1), 4096);
  }
  pause_release(point);
  EXPECT_EQ(m.join(held), 0);
  EXPECT_EQ(m.join(starter), 0);
  ASSERT_GT(id.load(), 0);
  ASSERT_EQ(lend(id, 1), 0);
  ASSERT_EQ(raw_write(wb, "/dev/sda1", 0, 4096, 1), 4096);
  ASSERT_EQ(raw_write(wb, "/dev/sda1", 31 * 4096, 4096, 1), 4096);

  std::vector<unsigned char> got;
  int v[2];
  for (int i = 0; i < 2; i++) {
    ASSERT_EQ(snap_read(id, pos + (u64)i * 4096, 4096, &got), 4096);
    v[i] = block_version(got.data(), 15 + (size_t)i, 3);
  }
  EXPECT_EQ(v[0], v[1]) << "the write is torn across the chunk boundary";
  EXPECT_TRUE(v[0] == 0 || v[0] == 3) << "block 15 of the snapshot is version " << v[0];

  // Out of the snapshot: then it is a change after the snapshot's moment, and recorded.
  std::vector<struct change_record_usr> records;
  int tracking = 0;
  ASSERT_EQ(m.run(zel, [&] {
    a.unblock_changed_records();
    return a.changed_records(&records, 4096, &tracking) < 0;
  }), 0);
  EXPECT_EQ(tracking, 1);
  bool recorded[16] = {};
  for (auto &r : records)
    for (u64 s = r.start_sector; s < (u64)r.start_sector + r.num_sectors; s++)
      if (s >= pos / 512 && s < pos / 512 + 16) recorded[s - pos / 512] = true;
  if (v[0] == 0 || v[1] == 0) {
    for (int s = 0; s < 16; s++) EXPECT_TRUE(recorded[s]) << "sector " << pos / 512 + s << " changed unrecorded";
  }
}

INSTANTIATE_TEST_SUITE_P(held, start_writes,
                         testing::Values(held_write{"after_deciding", "cow:decided"},
                                         held_write{"before_the_disk", "cow:before-submit"}),
                         [](const testing::TestParamInfo<held_write> &i) { return std::string(i.param.name); });

}  // namespace
