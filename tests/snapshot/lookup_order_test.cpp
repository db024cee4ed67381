// Covers the preserved/in-flight look-ups of the origin write path and the snapshot read path: a request held between its two look-ups while an earlier write captures the chunk and an IO thread writes it out still sees the chunk as captured, so the snapshot keeps the frozen data.
#include <gtest/gtest.h>

#include "backupdriver/clone.h"
#include "tests/snapshot/snapshot_fixture.h"

namespace {

enum second_request { ORIGIN_WRITE, SNAPSHOT_READ, SNAPSHOT_WRITE };

struct lookup_case {
  const char *name;
  const char *point;  // where the second request is held
  second_request what;  // an origin write of block 2, an agent read of block 0, a write of block 2 to the snapshot
};

void PrintTo(const lookup_case &c, std::ostream *os) { *os << c.name; }

using lookup_order = snapshot_machine_with<lookup_case>;

TEST_P(lookup_order, a_request_held_between_its_lookups_sees_the_chunk_captured) {
  const lookup_case &c = GetParam();
  int id = start(1, 0, 1);
  ASSERT_GT(id, 0);
  struct cow_session *cs = session(id);
  struct process *wa = m.process("writer-a"), *wb = m.process("writer-b"), *rd = m.process("zel-reader");
  bool read = c.what == SNAPSHOT_READ;
  char node[32];
  snprintf(node, sizeof node, "/dev/xsn%d", id);
  ASSERT_EQ(sys_mknod(node, S_IFBLK, MKDEV(CLONE_MAJOR, (unsigned)id)), 0);

  // The first write to chunk 0 has made its in-flight record and waits to capture the chunk.
  ASSERT_EQ(pause_arm("cow:before-capture", "writer-b"), 0);
  struct task_struct *b = raw_write_async(wb, "/dev/sda1", 0, 4096, 1);
  EXPECT_EQ(pause_wait_parked("cow:before-capture", 1, 10000), 0);

  // The second request makes its first look-up and is held there.
  std::vector<unsigned char> got(4096);
  long read_result = 0;
  struct task_struct *second;
  EXPECT_EQ(pause_arm(c.point, read ? "zel-reader" : "writer-a"), 0);
  if (read)
    second = m.thread(rd, [&] {
      agent r;
      read_result = r.read_snapshot(id, 0, got.data(), got.size());
      r.close();
      return 0;
    });
  else
    second = raw_write_async(wa, c.what == ORIGIN_WRITE ? "/dev/sda1" : node, 2 * 4096, 4096, 2);
  EXPECT_EQ(pause_wait_parked(c.point, 1, 10000), 0);

  // The first write captures the chunk and reaches the disk; the IO thread writes the copy
  // out and drops its reference.
  pause_release("cow:before-capture");
  EXPECT_EQ(m.join(b), 0);
  EXPECT_TRUE(wait_for([&] { return written_out(cs, 0, 1); })) << "chunk 0 was not written out";

  pause_release(c.point);
  EXPECT_EQ(m.join(second), 0);
  if (read) {
    EXPECT_EQ(read_result, 4096);
    EXPECT_EQ(block_version(got.data(), 0, 2), 0) << "the snapshot read post-snapshot data";
  }
  for (size_t blk = 0; blk < 16; blk++) {
    ASSERT_EQ(snap_read(id, blk * 4096, 4096, &got), 4096);
    int want = c.what == SNAPSHOT_WRITE && blk == 2 ? 2 : 0;
    EXPECT_EQ(block_version(got.data(), blk, 2), want) << "block " << blk << " of chunk 0";
  }
  EXPECT_TRUE(is_valid_session(cs));
}

INSTANTIATE_TEST_SUITE_P(paths, lookup_order,
                         testing::Values(lookup_case{"origin_write", "cow:between-lookups", ORIGIN_WRITE},
                                         lookup_case{"snapshot_read", "virt:between-lookups", SNAPSHOT_READ},
                                         lookup_case{"snapshot_write", "virt:between-lookups", SNAPSHOT_WRITE}),
                         [](const testing::TestParamInfo<lookup_case> &i) { return std::string(i.param.name); });

}  // namespace
