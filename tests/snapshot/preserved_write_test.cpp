// Covers origin writes to a chunk that was captured while a snapshot read of it was on its way to the origin disk: such a write waits for that read like the capturing write does, so the read still returns the frozen data.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/snapshot/snapshot_fixture.h"

namespace {

// Keeps the agent reader's origin reads from reaching the disk until opened.
struct read_gate {
  std::atomic<bool> open{false};
  std::atomic<int> held{0};
  std::atomic<int> late_writes{0};  // writes of writer-b that reached the disk while closed
};

void gate_tap(struct simdisk *, struct bio *bio, void *arg) {
  auto *g = (read_gate *)arg;
  if (g->open.load()) return;
  if (bio_data_dir(bio) == WRITE) {
    if (!strcmp(current->comm, "writer-b")) g->late_writes.fetch_add(1);
    return;
  }
  if (strcmp(current->comm, "zel-reader")) return;
  g->held.fetch_add(1);
  while (!g->open.load()) usleep(1000);
}

TEST_F(snapshot_machine, a_write_to_a_chunk_captured_under_an_origin_read_waits_for_the_read) {
  int id = start(1, 0, 1);
  ASSERT_GT(id, 0);
  struct cow_session *cs = session(id);
  struct process *wa = m.process("writer-a"), *wb = m.process("writer-b"), *rd = m.process("zel-reader");
  read_gate g;
  simdisk_set_tap(disk, gate_tap, &g);

  // The agent's read of block 0 is registered and on its way to the origin.
  std::vector<unsigned char> got(4096);
  long read_result = 0;
  struct task_struct *reader = m.thread(rd, [&] {
    agent r;
    read_result = r.read_snapshot(id, 0, got.data(), got.size());
    r.close();
    return 0;
  });
  EXPECT_TRUE(wait_for([&] { return g.held.load() == 1; })) << "the snapshot read did not reach the origin";

  // A first write to chunk 0 captures it and waits for the read; the IO thread writes the
  // copy out and drops the in-flight record.
  struct task_struct *first = raw_write_async(wa, "/dev/sda1", 2 * 4096, 4096, 1);
  EXPECT_TRUE(wait_for([&] { return find_cow_chunk(cs, 0) && written_out(cs, 0, 0); }))
      << "chunk 0 was not captured and written out";

  // A write of block 0 to the now preserved chunk either waits for the read too or reaches
  // the disk ahead of it.
  EXPECT_EQ(pause_arm("cow:wait-for-read", "writer-b"), 0);
  struct task_struct *second = raw_write_async(wb, "/dev/sda1", 0, 4096, 2);
  EXPECT_TRUE(wait_for([&] { return pause_parked("cow:wait-for-read") == 1 || g.late_writes.load() > 0; }));
  EXPECT_EQ(g.late_writes.load(), 0) << "the write passed a snapshot read of its chunk";
  pause_release("cow:wait-for-read");

  g.open.store(true);
  EXPECT_EQ(m.join(reader), 0);
  EXPECT_EQ(m.join(first), 0);
  EXPECT_EQ(m.join(second), 0);
  simdisk_set_tap(disk, nullptr, nullptr);
  EXPECT_EQ(read_result, 4096);
  EXPECT_EQ(block_version(got.data(), 0, 2), 0) << "the snapshot read post-snapshot data";
  for (size_t blk = 0; blk < 16; blk++) {
    ASSERT_EQ(snap_read(id, blk * 4096, 4096, &got), 4096);
    EXPECT_EQ(block_version(got.data(), blk, 2), 0) << "block " << blk << " of chunk 0";
  }
  EXPECT_TRUE(is_valid_session(cs));
}

}  // namespace
