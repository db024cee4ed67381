// Covers the snapshot device's agent reads once the session is no longer valid: a read held at each step of its way (before its preparation, between the preparation's look-ups, after it, before it went to the origin) while the session is invalidated or stopped and the origin is rewritten fails with EIO instead of returning the new data; agent readers racing writers and an invalidation (each cause) or a stop never get a successful read of post-snapshot data.
#include <gtest/gtest.h>

#include "drivers/disk.h"
#include "tests/snapshot/snapshot_fixture.h"

namespace {

// Chunk 3 is read; chunk 9 is where an invalidating fault is provoked.
const u64 read_pos = 3 * 65536, fault_pos = 9 * 65536;

enum trigger { OUT_OF_MEMORY, COPY_CHUNK_ERROR, FILE_IO_ERROR, DIRECT, STOP };

struct held_case {
  const char *name;
  const char *point;
  bool preserved;  // the chunk read was captured (and written out) before the read
  trigger how;
};

class held_read : public snapshot_machine, public testing::WithParamInterface<held_case> {
 protected:
  struct process *dd = nullptr;

  // Invalidates session id (cs) the way `how` says, the read being held meanwhile.
  void provoke(trigger how, int id, struct cow_session *cs) {
    switch (how) {
      case OUT_OF_MEMORY: {
        struct mem_fault f = {};
        f.nth = 1;
        f.count = 2;  // the allocation and its retry
        f.cache = "zel_chunk_list_cache";
        mem_fault_set(&f);
        ASSERT_EQ(raw_write(dd, "/dev/sda1", fault_pos, 4096, 1), 4096);
        mem_fault_clear();
        break;
      }
      case COPY_CHUNK_ERROR:
        simdisk_inject_error(disk, READ, snap_part1 + fault_pos / 512, 128);
        ASSERT_EQ(raw_write(dd, "/dev/sda1", fault_pos, 4096, 1), 4096);
        simdisk_inject_error(disk, READ, 0, 0);
        break;
      case FILE_IO_ERROR: {
        struct host_file_faults f = {};
        f.enable = HOST_FAULT_EIO_WRITE;
        f.eio_start = 0;
        f.eio_len = 1ll << 40;
        host_file_set_faults(io_files[0].c_str(), &f);
        ASSERT_EQ(raw_write(dd, "/dev/sda1", fault_pos, 4096, 1), 4096);  // written out within 100 ms
        break;
      }
      case DIRECT:  // the held read holds session_work_lock: no request could invalidate it
        invalidate_session(cs, "NO COPY");
        break;
      case STOP:
        break;
    }
    if (how != STOP) {
      ASSERT_TRUE(wait_for([&] { return !is_valid_session(cs); }));
    }
  }
};

TEST_P(held_read, a_read_held_across_the_end_of_the_session_fails) {
  const held_case &c = GetParam();
  dd = m.process("dd");
  int id = start(1, 0, 1);
  ASSERT_GT(id, 0);
  struct cow_session *cs = session(id);
  if (c.preserved) {
    ASSERT_EQ(raw_write(dd, "/dev/sda1", read_pos + 4096, 4096, 1), 4096);
    ASSERT_TRUE(wait_for([&] { return written_out(cs, read_pos / 65536, 0); }));
  }

  struct process *rd = m.process("zel-reader");
  std::vector<unsigned char> got(4096);
  long result = 0;
  ASSERT_EQ(pause_arm(c.point, "zel-reader"), 0);
  struct task_struct *reader = m.thread(rd, [&] {
    agent r;
    result = r.read_snapshot(id, read_pos, got.data(), got.size());
    r.close();
    return 0;
  });
  ASSERT_EQ(pause_wait_parked(c.point, 1, 10000), 0);

  struct task_struct *stopper = nullptr;
  if (c.how == STOP) {
    std::erase(started, id);
    stopper = m.thread(zel, [&] { return a.stop(id); });
    // The stop waits for the held read to leave the device; by then writes pass the session by.
    ASSERT_TRUE(wait_for([&] { return is_shutdown(cs) && session(id) == nullptr; }));
  } else {
    provoke(c.how, id, cs);
  }
  // Written after the session ended: no longer preserved.
  ASSERT_EQ(raw_write(dd, "/dev/sda1", read_pos, 4096, 5), 4096);

  pause_release(c.point);
  EXPECT_EQ(m.join(reader), 0);
  if (result == 4096) {
    EXPECT_NE(block_version(got.data(), read_pos / 4096, 5), 5) << "post-snapshot data read as good";
  }
  EXPECT_EQ(result, -EIO);
  if (stopper) {
    EXPECT_EQ(m.join(stopper), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    steps, held_read,
    testing::Values(held_case{"before_preparation_out_of_memory", "virt:before-prep", false, OUT_OF_MEMORY},
                    held_case{"prepared_copy_chunk_error", "virt:before-handle", false, COPY_CHUNK_ERROR},
                    held_case{"prepared_file_io_error", "virt:before-handle", false, FILE_IO_ERROR},
                    held_case{"between_lookups_of_a_preserved_chunk", "virt:between-lookups", true, DIRECT},
                    held_case{"prepared_across_a_stop", "virt:before-handle", false, STOP}),
    [](const testing::TestParamInfo<held_case> &i) { return std::string(i.param.name); });

}  // namespace

namespace {

using stopping = snapshot_machine;

TEST_F(stopping, a_read_begun_once_the_stop_has_unlisted_the_session_fails) {
  struct process *dd = m.process("dd"), *st = m.process("zel-stopper");
  int id = start(1, 0, 1);
  ASSERT_GT(id, 0);
  std::erase(started, id);
  std::vector<unsigned char> got;
  ASSERT_EQ(snap_read(id, 0, 4096, &got), 4096);  // the agent's descriptor is open before the stop
  ASSERT_EQ(pause_arm("stop:unlisted", "zel-stopper"), 0);
  struct task_struct *stopper = m.thread(st, [&] {
    agent s;
    int r = s.open() || s.stop(id);
    s.close();
    return r;
  });
  ASSERT_EQ(pause_wait_parked("stop:unlisted", 1, 10000), 0);

  // Origin writes now pass the session by; the snapshot device must not serve them.
  ASSERT_EQ(raw_write(dd, "/dev/sda1", read_pos, 4096, 5), 4096);
  long r = snap_read(id, read_pos, 4096, &got);
  if (r == 4096) {
    EXPECT_NE(block_version(got.data(), read_pos / 4096, 5), 5) << "post-snapshot data read as good";
  }
  EXPECT_EQ(r, -EIO);
  pause_release("stop:unlisted");
  EXPECT_EQ(m.join(stopper), 0);
}

}  // namespace
