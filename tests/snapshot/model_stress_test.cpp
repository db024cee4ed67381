// Covers snapshot images under load against a model: origin writers on the whole disk and on its
// partitions, agent and other readers of every snapshot device, and writers to the snapshot
// devices, all racing one another and the IO threads, on partitions that start off a page and end
// inside a chunk; every sector a snapshot read returns is checked to be the frozen one or one a
// snapshot writer put there, then every image is read whole at the end. Cases: one session, two
// on one partition, one on each partition, IO threads that join while the load runs, small,
// large and odd agent buffers; the stop of one of two sessions while reads and writes are under
// way, after which no read returns wrong data, none hangs and the other stays whole; and faults
// of the backing file or the origin, after which the snapshot is whole or reported failed.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "backupdriver/clone.h"
#include "tests/snapshot/snapshot_fixture.h"

namespace {

// sdb: two partitions, each starting off a page boundary and ending 43 sectors into a chunk.
const sector_t sdb_part1 = 63, sdb_part_sects = 100 * 128 + 43, sdb_part2 = sdb_part1 + sdb_part_sects;
const sector_t sdb_sects = sdb_part2 + sdb_part_sects + 37;

const uint32_t stamp_magic = 0x504d5453u;
const uint32_t frozen_stamp = 0, origin_stamp = 1, snapshot_stamp = 100;

// Every 512-byte sector carries its stamp 32 times: (magic, writer, sequence, sector).
void stamp(unsigned char *sect, uint32_t writer, uint32_t seq, uint32_t sector) {
  uint32_t w[4] = {stamp_magic, writer, seq, sector};
  for (int i = 0; i < 32; i++) memcpy(sect + 16 * i, w, 16);
}

// The stamp of a sector read back; false when the sector is not one whole stamp.
bool read_stamp(const unsigned char *sect, uint32_t *writer, uint32_t *seq, uint32_t *sector) {
  uint32_t w[4];
  memcpy(w, sect, 16);
  for (int i = 1; i < 32; i++)
    if (memcmp(sect + 16 * i, w, 16)) return false;
  if (w[0] != stamp_magic) return false;
  *writer = w[1];
  *seq = w[2];
  *sector = w[3];
  return true;
}

// Raw I/O of the calling task on an open descriptor, whole sectors: bytes moved or -errno.
long fd_io(long fd, int rw, sector_t sector, unsigned char *buf, size_t nsect) {
  size_t len = nsect * 512;
  unsigned long u = mm_map_host(current->mm, buf, len, VM_READ | VM_WRITE);
  if (!u) return -ENOMEM;
  long r = rw == WRITE ? sys_pwrite64((unsigned)fd, u, len, (loff_t)sector * 512)
                       : sys_pread64((unsigned)fd, u, len, (loff_t)sector * 512);
  mm_unmap(current->mm, u);
  return r;
}

// One snapshot device and what its writers did: per sector the latest sequence begun and the
// latest completed (each sector has one writer, so both only grow).
struct snap_model {
  int id = 0;
  uint32_t round = 0;  // the sequence of the frozen stamps
  std::string node;
  std::unique_ptr<std::atomic<uint32_t>[]> begun, completed;
  std::atomic<long> checked{0};
  std::atomic<bool> stopping{false};  // errors are expected from now on, wrong data never
  snap_model()
      : begun(new std::atomic<uint32_t>[sdb_part_sects]()), completed(new std::atomic<uint32_t>[sdb_part_sects]()) {}
};

// The first fault any thread found; "" while there is none.
struct fault_log {
  std::mutex m;
  std::string first;
  void add(const std::string &f) {
    std::lock_guard<std::mutex> l(m);
    if (first.empty()) first = f;
  }
  bool any() {
    std::lock_guard<std::mutex> l(m);
    return !first.empty();
  }
};

// Checks sectors [sector, sector + n) of snapshot s as read into buf, given the writers' state
// sampled before (done) and after (begun) the read: "" or the fault.
std::string check_read(const snap_model &s, sector_t sector, size_t n, const unsigned char *buf,
                       const std::vector<uint32_t> &done, const std::vector<uint32_t> &begun) {
  for (size_t i = 0; i < n; i++) {
    uint32_t writer, seq, at;
    sector_t want = sector + i;
    char what[200];
    if (!read_stamp(buf + 512 * i, &writer, &seq, &at)) {
      snprintf(what, sizeof what, "xsn%d sector %llu is no stamp", s.id, (unsigned long long)want);
      return what;
    }
    bool ok = at == want && ((writer == frozen_stamp && seq == s.round && done[i] == 0) ||
                             (writer == snapshot_stamp && seq >= done[i] && seq <= begun[i] && seq > 0));
    if (!ok) {
      snprintf(what, sizeof what,
               "xsn%d sector %llu shows writer %u seq %u of sector %u (completed snapshot write %u, begun %u)", s.id,
               (unsigned long long)want, writer, seq, at, done[i], begun[i]);
      return what;
    }
  }
  return "";
}

class model_machine : public snapshot_machine {
 protected:
  struct simdisk *sdb = nullptr;
  struct process *dd = nullptr;
  std::vector<std::unique_ptr<snap_model>> snaps;
  std::atomic<bool> halt{false};
  std::atomic<long> refused{0};  // snapshot requests that failed with EIO once their session was stopping
  fault_log faults;
  std::vector<struct task_struct *> load;

  void SetUp() override {
    snapshot_machine::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    sdb = m.add_disk(sd_disk(1, sdb_sects), {{sdb_part1, sdb_part_sects}, {sdb_part2, sdb_part_sects}});
    ASSERT_NE(sdb, nullptr);
    dd = m.process("dd");
    ASSERT_EQ(m.mount("/dev/sdb1", "/mnt/b1"), 0);
    ASSERT_EQ(m.mount("/dev/sdb2", "/mnt/b2"), 0);
  }
  // Both partitions written whole with the frozen stamps of `round`, with no session running.
  int freeze_image(uint32_t round) {
    return m.run(dd, [&] {
      std::vector<unsigned char> buf(128 * 512);
      int bad = 0;
      for (const char *node : {"/dev/sdb1", "/dev/sdb2"}) {
        long fd = sys_open(node, O_RDWR, 0);
        if (fd < 0) return 1;
        for (sector_t s = 0; s < sdb_part_sects && !bad; s += 128) {
          size_t n = (size_t)std::min<sector_t>(128, sdb_part_sects - s);
          for (size_t i = 0; i < n; i++) stamp(buf.data() + 512 * i, frozen_stamp, round, (uint32_t)(s + i));
          bad = fd_io(fd, WRITE, s, buf.data(), n) != (long)(n * 512);
        }
        sys_close((unsigned)fd);
      }
      return bad;
    });
  }
  void TearDown() override {
    halt = true;
    for (struct task_struct *t : load) m.join(t);
    snapshot_machine::TearDown();
  }

  // A session of sdb partition p: its model, or null.
  snap_model *start_sdb(int p, uint32_t round) {
    auto s = std::make_unique<snap_model>();
    s->round = round;
    char dev[16];
    snprintf(dev, sizeof dev, "/dev/sdb%d", p);
    std::string backing = file("cow.b" + std::to_string(p) + "." + std::to_string(files.size()));
    struct agent_snapshot snap;
    if (m.run(zel, [&] {
          if (a.start(dev, MKDEV(8, 16 + p), backing.c_str(), USER_SPACE_FILE, &snap)) return 1;
          return a.set_backing_file(snap.id, backing.c_str());
        }))
      return nullptr;
    started.push_back(snap.id);
    s->id = snap.id;
    s->node = "/dev/xsn" + std::to_string(snap.id);
    long made = sys_mknod(s->node.c_str(), S_IFBLK, MKDEV(CLONE_MAJOR, (unsigned)snap.id));
    if (made && made != -EEXIST) return nullptr;
    snaps.push_back(std::move(s));
    return snaps.back().get();
  }
  // One more IO thread for session id with a buffer of `buffer` bytes: 0 once it serves.
  int lend_one(int id, int buffer) {
    std::string f = file("cow" + std::to_string(id) + "." + std::to_string(io_files.size()));
    io_files.push_back(f);
    io_threads.push_back(m.thread(
        zel, [this, id, f, buffer] { return a.serve_io_thread(id, (int)io_files.size(), f.c_str(), buffer); }));
    return m.run(zel, [&] { return a.wait_io_thread(id); });
  }

  // Origin writes of random runs of sectors through sdb, sdb1 or sdb2 until halted.
  void origin_writer(int n, uint32_t seed) {
    struct process *p = m.process(("writer-" + std::to_string(n)).c_str());
    load.push_back(m.thread(p, [this, n, seed] {
      static const char *const nodes[] = {"/dev/sdb", "/dev/sdb1", "/dev/sdb2"};
      static const sector_t sizes[] = {sdb_sects, sdb_part_sects, sdb_part_sects};
      std::mt19937 r(seed);
      std::vector<unsigned char> buf(320 * 512);
      long fds[3];
      for (int i = 0; i < 3; i++) fds[i] = sys_open(nodes[i], O_RDWR, 0);
      for (uint32_t seq = 1; !halt; seq++) {
        int d = (int)(r() % 3);
        size_t len = 1 + r() % 320;
        sector_t at = r() % sizes[d];
        if (at + len > sizes[d]) len = (size_t)(sizes[d] - at);
        for (size_t i = 0; i < len; i++)
          stamp(buf.data() + 512 * i, origin_stamp + (uint32_t)n, seq, (uint32_t)(at + i));
        if (fd_io(fds[d], WRITE, at, buf.data(), len) != (long)(len * 512)) faults.add("an origin write failed");
        // Paced, so that first writes to chunks go on for the whole round.
        usleep(r() % 2000);
      }
      for (long fd : fds) sys_close((unsigned)fd);
      return 0;
    }));
  }

  // Writes to snapshot s of random runs inside the 96-sector bands the writer owns (band b
  // belongs to writer b % writers), each sector's model updated around the write.
  void snapshot_writer(snap_model *s, int n, int writers, uint32_t seed, const char *comm) {
    struct process *p = m.process((std::string(comm) + std::to_string(n)).c_str());
    load.push_back(m.thread(p, [this, s, n, writers, seed] {
      std::mt19937 r(seed);
      std::vector<unsigned char> buf(96 * 512);
      long fd = sys_open(s->node.c_str(), O_RDWR, 0);
      if (fd < 0) {
        faults.add("could not open " + s->node + " for writing");
        return 1;
      }
      sector_t bands = (sdb_part_sects + 95) / 96;
      for (uint32_t seq = 1; !halt; seq++) {
        sector_t band =
            (r() % ((bands - (sector_t)n + (sector_t)writers - 1) / (sector_t)writers)) * (sector_t)writers +
            (sector_t)n;
        sector_t first = band * 96, end = std::min<sector_t>(first + 96, sdb_part_sects);
        sector_t at = first + r() % (end - first);
        size_t len = 1 + r() % (size_t)(end - at);
        for (size_t i = 0; i < len; i++) {
          stamp(buf.data() + 512 * i, snapshot_stamp, seq, (uint32_t)(at + i));
          s->begun[at + i].store(seq);
        }
        if (ends_load(s, fd_io(fd, WRITE, at, buf.data(), len), len, "a write to ")) break;
        for (size_t i = 0; i < len; i++) s->completed[at + i].store(seq);
      }
      sys_close((unsigned)fd);
      return 0;
    }));
  }

  // Whether a request of snapshot s for sectors that returned got ends its thread's load: when
  // it moved less, a refusal of a stopping session is counted and anything else is a fault.
  bool ends_load(snap_model *s, long got, size_t sectors, const char *what) {
    if (got == (long)(sectors * 512)) return false;
    if (s->stopping && got == -EIO)
      refused++;
    else
      faults.add(what + s->node + " returned " + std::to_string(got));
    return true;
  }

  // Reads of random runs of snapshot s (across chunk boundaries and up to its end) until halted,
  // each checked against the model.
  void snapshot_reader(snap_model *s, int n, uint32_t seed, const char *comm) {
    struct process *p = m.process((std::string(comm) + std::to_string(n)).c_str());
    load.push_back(m.thread(p, [this, s, seed] {
      std::mt19937 r(seed);
      std::vector<unsigned char> buf(48 * 512);
      std::vector<uint32_t> done(48), begun(48);
      long fd = sys_open(s->node.c_str(), O_RDONLY, 0);
      if (fd < 0) {
        faults.add("could not open " + s->node + " for reading");
        return 1;
      }
      while (!halt && !faults.any()) {
        size_t len = 1 + r() % 48;
        // One read in four ends at the device's end, in its last partial chunk.
        sector_t at = r() % 4 ? r() % sdb_part_sects : sdb_part_sects - len;
        if (at + len > sdb_part_sects) len = (size_t)(sdb_part_sects - at);
        for (size_t i = 0; i < len; i++) done[i] = s->completed[at + i].load();
        memset(buf.data(), 0, len * 512);
        long got = fd_io(fd, READ, at, buf.data(), len);
        for (size_t i = 0; i < len; i++) begun[i] = s->begun[at + i].load();
        if (ends_load(s, got, len, "a read of ")) break;
        std::string f = check_read(*s, at, len, buf.data(), done, begun);
        if (!f.empty()) faults.add(f);
        s->checked++;
      }
      sys_close((unsigned)fd);
      return 0;
    }));
  }

  void stop_load() {
    halt = true;
    for (struct task_struct *t : load) m.join(t);
    load.clear();
  }

  // Snapshot s read whole by the agent once nothing writes it: "" or the first fault.
  std::string check_whole(snap_model *s) {
    std::vector<unsigned char> buf(sdb_part_sects * 512);
    long got = m.run(zel, [&] {
      long fd = sys_open(s->node.c_str(), O_RDONLY, 0);
      if (fd < 0) return (int)fd;
      long r = fd_io(fd, READ, 0, buf.data(), sdb_part_sects);
      sys_close((unsigned)fd);
      return (int)r;
    });
    if (got != (long)(sdb_part_sects * 512)) return "the whole read of " + s->node + " returned " + std::to_string(got);
    std::vector<uint32_t> last(sdb_part_sects);
    for (sector_t i = 0; i < sdb_part_sects; i++) last[i] = s->completed[i].load();
    return check_read(*s, 0, sdb_part_sects, buf.data(), last, last);
  }
};

struct load_case {
  const char *name;
  std::vector<int> parts;  // the sdb partition of each session
  int threads_at_start;    // IO threads lent before the load
  int threads_joining;     // IO threads lent while it runs
  int buffer;              // each IO thread's buffer
};

void PrintTo(const load_case &c, std::ostream *os) { *os << c.name; }

class model_stress : public model_machine, public testing::WithParamInterface<load_case> {};

// Rounds of a few tenths of a second, each on a fresh frozen image, so that first writes to
// chunks, and the reads racing them, go on throughout.
TEST_P(model_stress, every_sector_a_snapshot_returns_is_frozen_or_written_to_the_snapshot) {
  const load_case &c = GetParam();
  uint32_t seed = 1;
  for (uint32_t round = 1; round <= 4 && !HasFailure(); round++) {
    ASSERT_EQ(freeze_image(round), 0);
    std::vector<snap_model *> live;
    for (int p : c.parts) {
      snap_model *s = start_sdb(p, round);
      ASSERT_NE(s, nullptr);
      for (int t = 0; t < c.threads_at_start; t++) ASSERT_EQ(lend_one(s->id, c.buffer), 0);
      live.push_back(s);
    }
    halt = false;
    for (int w = 0; w < 3; w++) origin_writer(w, seed++);
    for (snap_model *s : live) {
      for (int w = 0; w < 2; w++) snapshot_writer(s, w, 2, seed++, "zel-w");
      for (int r = 0; r < 2; r++) snapshot_reader(s, r, seed++, "zel-r");
      snapshot_reader(s, 9, seed++, "cat");
    }
    for (int t = 0; t < c.threads_joining; t++) {
      usleep(50000);
      for (snap_model *s : live) ASSERT_EQ(lend_one(s->id, c.buffer), 0);
    }
    usleep(200000);
    stop_load();
    EXPECT_EQ(faults.first, "") << "round " << round;
    for (snap_model *s : live) {
      EXPECT_GT(s->checked.load(), 0) << s->node << " was never read";
      EXPECT_EQ(check_whole(s), "") << "round " << round;
      struct cow_session *cs = session(s->id);
      ASSERT_NE(cs, nullptr);
      char why[SESSION_ERROR_LEN];
      get_session_error_msg(cs, why);
      EXPECT_TRUE(is_valid_session(cs)) << s->node << " failed: " << why;
      EXPECT_EQ(stop(s->id), 0);
    }
    snaps.clear();
  }
}

INSTANTIATE_TEST_SUITE_P(loads, model_stress,
                         testing::Values(load_case{"one_session", {1}, 2, 0, 1 << 16},
                                         load_case{"one_session_large_buffer", {1}, 1, 0, 1 << 20},
                                         load_case{"two_sessions_of_one_partition", {1, 1}, 1, 0, 1 << 16},
                                         load_case{"a_session_on_each_partition", {1, 2}, 1, 0, 3 << 16},
                                         load_case{"threads_joining_under_load", {1}, 0, 3, 1 << 16},
                                         load_case{"buffers_of_odd_sizes", {1, 2}, 2, 0, 5 * 4096 + 1000}),
                         [](const testing::TestParamInfo<load_case> &i) { return std::string(i.param.name); });

// Until a read of s has been checked (at most 5 s): the load is under way, however slow the
// machine, before a test acts on it.
void wait_checked(snap_model *s) {
  for (int i = 0; i < 5000 && !s->checked.load(); i++) usleep(1000);
}

// The stop of one of two sessions on one disk while agent readers and writers of both and origin
// writers are under way: it ends, every read that succeeded returned its snapshot's data, those
// of the stopped one fail from some moment on, none hangs, and the other session stays whole.
TEST_F(model_machine, a_stop_under_load_ends_and_no_read_returns_wrong_data) {
  for (uint32_t round = 1; round <= 4 && !HasFailure(); round++) {
    ASSERT_EQ(freeze_image(round), 0);
    snap_model *gone = start_sdb(1, round), *kept = start_sdb(round % 2 ? 1 : 2, round);
    ASSERT_NE(gone, nullptr);
    ASSERT_NE(kept, nullptr);
    for (snap_model *s : {gone, kept})
      for (int t = 0; t < 2; t++) ASSERT_EQ(lend_one(s->id, 1 << 16), 0);
    halt = false;
    for (int w = 0; w < 2; w++) origin_writer(w, round * 10 + (uint32_t)w);
    for (int w = 0; w < 2; w++) snapshot_writer(kept, w, 2, round * 20 + (uint32_t)w, "zel-w");
    snapshot_reader(kept, 0, round * 30, "zel-r");
    size_t first_gone = load.size();
    for (int w = 0; w < 2; w++) snapshot_writer(gone, w, 2, round * 40 + (uint32_t)w, "zel-v");
    for (int r = 0; r < 3; r++) snapshot_reader(gone, r, round * 50 + (uint32_t)r, "zel-q");
    wait_checked(gone);
    usleep(20000 * round);
    gone->stopping = true;
    EXPECT_EQ(stop(gone->id), 0);
    // Every request of the stopped snapshot fails from now on: its readers and writers end.
    for (size_t i = first_gone; i < load.size(); i++) EXPECT_EQ(m.join(load[i]), 0);
    load.resize(first_gone);
    usleep(100000);
    stop_load();
    EXPECT_EQ(faults.first, "") << "round " << round;
    EXPECT_GT(gone->checked.load(), 0);
    EXPECT_EQ(check_whole(kept), "") << "round " << round;
    EXPECT_TRUE(is_valid_session(session(kept->id)));
    EXPECT_EQ(stop(kept->id), 0);
    snaps.clear();
  }
  EXPECT_GT(refused.load(), 0);
}

// A fault under load that the snapshot cannot survive: the agent's reads and writes of the
// snapshot fail from some moment on, every one that succeeded was right, and the session says
// it failed.
enum load_fault { FILE_WRITES_FAIL, FILE_READS_FAIL, FILE_FULL, FILE_READS_SHORT, ORIGIN_READS_FAIL };

struct fault_case {
  const char *name;
  load_fault fault;
  useconds_t after;  // of load, before the fault: captures fail only while chunks are left to capture
};

void PrintTo(const fault_case &c, std::ostream *os) { *os << c.name; }

class model_fault : public model_machine, public testing::WithParamInterface<fault_case> {
 protected:
  void inject(load_fault f) {
    struct host_file_faults hf = {};
    switch (f) {
      case FILE_WRITES_FAIL:
        hf.enable = HOST_FAULT_EIO_WRITE;
        hf.eio_len = 1ll << 40;
        break;
      case FILE_READS_FAIL:
        hf.enable = HOST_FAULT_EIO_READ;
        hf.eio_len = 1ll << 40;
        break;
      case FILE_FULL:
        hf.enable = HOST_FAULT_ENOSPC;
        hf.space = 3 * 4096;
        break;
      case FILE_READS_SHORT:
        hf.enable = HOST_FAULT_SHORT_READ;
        hf.read_max = 1024;
        break;
      case ORIGIN_READS_FAIL:
        simdisk_inject_error(sdb, READ, 0, sdb_sects);
        return;
    }
    for (auto &path : io_files) host_file_set_faults(path.c_str(), &hf);
  }
};

TEST_P(model_fault, a_fault_under_load_fails_the_session_and_no_read_returns_wrong_data) {
  ASSERT_EQ(freeze_image(1), 0);
  snap_model *s = start_sdb(1, 1);
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(lend_one(s->id, 1 << 16), 0);
  ASSERT_EQ(lend_one(s->id, 1 << 16), 0);
  for (int w = 0; w < 2; w++) origin_writer(w, 1 + (uint32_t)w);
  for (int w = 0; w < 2; w++) snapshot_writer(s, w, 2, 10 + (uint32_t)w, "zel-w");
  for (int r = 0; r < 3; r++) snapshot_reader(s, r, 20 + (uint32_t)r, "zel-r");
  wait_checked(s);
  usleep(GetParam().after);
  s->stopping = true;
  inject(GetParam().fault);
  usleep(200000);
  stop_load();
  simdisk_inject_error(sdb, READ, 0, 0);
  EXPECT_EQ(faults.first, "");
  EXPECT_GT(s->checked.load(), 0);
  struct cow_session *cs = session(s->id);
  ASSERT_NE(cs, nullptr);
  // Either the snapshot is whole still, or it says it failed and the agent is refused.
  if (is_valid_session(cs)) {
    // A failed origin read fails the agent's read alone; a failed backing file fails the session.
    if (GetParam().fault != ORIGIN_READS_FAIL) {
      EXPECT_EQ(refused.load(), 0) << "the agent's requests failed on a session that reports no failure";
    }
    for (auto &path : io_files) host_file_set_faults(path.c_str(), nullptr);
    EXPECT_EQ(check_whole(s), "");
  } else {
    std::vector<unsigned char> got;
    EXPECT_EQ(snap_read(s->id, 0, 4096, &got), -EIO);
  }
}

INSTANTIATE_TEST_SUITE_P(faults, model_fault,
                         testing::Values(fault_case{"file_writes_fail", FILE_WRITES_FAIL, 100000},
                                         fault_case{"file_reads_fail", FILE_READS_FAIL, 100000},
                                         fault_case{"file_full", FILE_FULL, 100000},
                                         fault_case{"file_reads_short", FILE_READS_SHORT, 100000},
                                         fault_case{"origin_reads_fail", ORIGIN_READS_FAIL, 100000},
                                         fault_case{"origin_reads_fail_early", ORIGIN_READS_FAIL, 3000}),
                         [](const testing::TestParamInfo<fault_case> &i) { return std::string(i.param.name); });

}  // namespace
