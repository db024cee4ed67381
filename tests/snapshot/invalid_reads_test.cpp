// Covers the snapshot device's agent reads once the session is no longer valid: a read held at each step of its way (before its preparation, between the preparation's look-ups, after it, before it went to the origin) while the session is invalidated or stopped and the origin is rewritten fails with EIO instead of returning the new data; agent readers racing writers and an invalidation (each cause) or a stop never get a successful read of post-snapshot data.
#include <gtest/gtest.h>

#include "drivers/disk.h"
#include "tests/snapshot/snapshot_fixture.h"

namespace {

// Chunk 3 is read; chunk 63 is where an invalidating fault is provoked.
const u64 read_pos = 3 * 65536, fault_pos = 63 * 65536;

enum trigger { OUT_OF_MEMORY, COPY_CHUNK_ERROR, FILE_IO_ERROR, DIRECT, STOP };

// Sets up the fault of `how` (out of memory, copy error, file error) and, where it takes a
// write to show, writes chunk 63 of sda1 from the calling task: 0, or 1. The fixture clears
// the faults.
int provoke(trigger how, struct simdisk *disk, const std::vector<std::string> &io_files) {
  switch (how) {
    case OUT_OF_MEMORY: {
      struct mem_fault f = {};
      f.nth = 1;
      f.count = 2;  // the allocation and its retry
      f.cache = "zel_chunk_list_cache";
      mem_fault_set(&f);
      break;
    }
    case COPY_CHUNK_ERROR:
      simdisk_inject_error(disk, READ, snap_part1 + fault_pos / 512, 128);
      break;
    case FILE_IO_ERROR: {
      struct host_file_faults f = {};
      f.enable = HOST_FAULT_EIO_WRITE;
      f.eio_len = 1ll << 40;
      for (auto &path : io_files) host_file_set_faults(path.c_str(), &f);
      break;  // its write-out fails, within 100 ms
    }
    default:
      return 1;
  }
  return raw_io("/dev/sda1", WRITE, fault_pos, 4096, 1, nullptr) == 4096 ? 0 : 1;
}

struct held_case {
  const char *name;
  const char *point;
  bool preserved;  // the chunk read was captured (and written out) before the read
  trigger how;
};

void PrintTo(const held_case &c, std::ostream *os) { *os << c.name; }

using held_read = snapshot_machine_with<held_case>;

TEST_P(held_read, a_read_held_across_the_end_of_the_session_fails) {
  const held_case &c = GetParam();
  struct process *dd = m.process("dd");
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
  EXPECT_EQ(pause_wait_parked(c.point, 1, 10000), 0);

  struct task_struct *stopper = nullptr;
  if (c.how == STOP) {
    std::erase(started, id);
    stopper = m.thread(zel, [&] { return a.stop(id); });
    // The stop waits for the held read to leave the device; by then writes pass the session by.
    EXPECT_TRUE(wait_for([&] { return is_shutdown(cs) && session(id) == nullptr; }));
  } else if (c.how == DIRECT) {
    // The held read holds session_work_lock, which a request needs to fail the session.
    invalidate_session(cs, "NO COPY");
  } else {
    EXPECT_EQ(m.run(m.process("trigger"), [&] { return provoke(c.how, disk, io_files); }), 0);
  }
  if (c.how != STOP && !wait_for([&] { return !is_valid_session(cs); })) {
    ADD_FAILURE() << "the session did not end";
    pause_reset();  // the write below would wait for the held read
  }
  // Written after the session ended: no longer preserved.
  EXPECT_EQ(raw_write(dd, "/dev/sda1", read_pos, 4096, 5), 4096);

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
                    held_case{"between_lookups_of_an_unpreserved_chunk", "virt:between-lookups", false, DIRECT},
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
  EXPECT_EQ(pause_wait_parked("stop:unlisted", 1, 10000), 0);

  // Origin writes now pass the session by; the snapshot device must not serve them.
  EXPECT_EQ(raw_write(dd, "/dev/sda1", read_pos, 4096, 5), 4096);
  long r = snap_read(id, read_pos, 4096, &got);
  if (r == 4096) {
    EXPECT_NE(block_version(got.data(), read_pos / 4096, 5), 5) << "post-snapshot data read as good";
  }
  EXPECT_EQ(r, -EIO);
  pause_release("stop:unlisted");
  EXPECT_EQ(m.join(stopper), 0);
}

}  // namespace

namespace {

struct race_case {
  const char *name;
  trigger how;
  const char *reason;  // what the session reports afterwards
};

void PrintTo(const race_case &c, std::ostream *os) { *os << c.name; }

using racing_readers = snapshot_machine_with<race_case>;

// Chunks 0-62 are rewritten over and over; chunk 63 is left to the fault.
const size_t written_blocks = 63 * 16;

TEST_P(racing_readers, no_successful_read_returns_post_snapshot_data) {
  const race_case &c = GetParam();
  int id = start(1, 0, 2);
  ASSERT_GT(id, 0);
  struct cow_session *cs = session(id);
  struct process *dd = m.process("dd"), *rp = m.process("zel-readers"), *tp = m.process("trigger");
  std::atomic<bool> done{false}, stopped{false};
  std::atomic<long> writes{0}, reads{0}, bad{0}, good_after{0}, after{0};

  struct task_struct *writer = m.thread(dd, [&] {
    long fd = sys_open("/dev/sda1", O_RDWR, 0);
    std::vector<unsigned char> b(4096);
    unsigned long u = mm_map_host(current->mm, b.data(), b.size(), VM_READ | VM_WRITE);
    for (int v = 1; !done; v++) {
      for (size_t blk = 0; blk < written_blocks && !done; blk++) {
        fill_block(b.data(), blk, v);
        if (sys_pwrite64((unsigned)fd, u, 4096, (loff_t)(blk * 4096)) != 4096) return 1;
        writes++;
      }
    }
    mm_unmap(current->mm, u);
    sys_close((unsigned)fd);
    return 0;
  });
  std::vector<struct task_struct *> readers;
  for (int r = 0; r < 3; r++) {
    readers.push_back(m.thread(rp, [&, r] {
      agent ag;
      std::vector<unsigned char> b(4096);
      for (size_t i = 0; !done; i++) {
        size_t blk = (i * 97 + (size_t)r * 331) % written_blocks;
        // Reads begun once the session has ended must fail.
        bool ended = c.how == STOP ? stopped.load() : !is_valid_session(cs);
        long n = ag.read_snapshot(id, blk * 4096, b.data(), b.size());
        reads++;
        if (n == 4096 && block_version(b.data(), blk, 0) != 0) bad++;
        if (ended) {
          after++;
          if (n >= 0) good_after++;
        }
      }
      ag.close();
      return 0;
    }));
  }

  EXPECT_TRUE(wait_for([&] { return reads >= 300 && writes >= 100; }));
  struct task_struct *trigger = m.thread(c.how == STOP ? zel : tp, [&] {
    if (c.how != STOP) return provoke(c.how, disk, io_files);
    int r = a.stop(id);
    stopped = true;
    return r;
  });
  EXPECT_EQ(m.join(trigger), 0);
  if (c.how == STOP) {
    std::erase(started, id);
  } else {
    EXPECT_TRUE(wait_for([&] { return !is_valid_session(cs); }));
  }
  long at = reads;
  EXPECT_TRUE(wait_for([&] { return reads >= at + 100; }));
  done = true;
  EXPECT_EQ(m.join(writer), 0);
  for (struct task_struct *t : readers) EXPECT_EQ(m.join(t), 0);

  EXPECT_EQ(bad.load(), 0) << "of " << reads.load() << " reads";
  EXPECT_GT(after.load(), 0);
  EXPECT_EQ(good_after.load(), 0) << "of " << after.load() << " reads begun after the end";
  if (c.how != STOP) {
    std::string reason;
    EXPECT_EQ(m.run(zel, [&] { return a.session_error(id, &reason); }), 0);
    EXPECT_EQ(reason, c.reason);
  }
}

INSTANTIATE_TEST_SUITE_P(ends, racing_readers,
                         testing::Values(race_case{"out_of_memory", OUT_OF_MEMORY, "OUT OF MEMORY"},
                                         race_case{"copy_chunk_error", COPY_CHUNK_ERROR, "COPY CHUNK ERROR"},
                                         race_case{"file_io_error", FILE_IO_ERROR, "FILE IO ERROR"},
                                         race_case{"stop", STOP, ""}),
                         [](const testing::TestParamInfo<race_case> &i) { return std::string(i.param.name); });

}  // namespace
