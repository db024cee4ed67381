// The copy of a snapshot by several readers at once: every byte is read once and lands where it
// belongs whatever the number of readers and the size of their reads; the first failure ends
// every reader and the run, leaving nothing; and the demo's image, copied by many readers while
// its writer goes on, is the device at one moment.
#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "tests/tools/tool_fixture.h"
#include "tools/zel_backup/files.h"
#include "tools/zel_backup/jobs.h"

namespace {

// A snapshot of bytes that name their position (zeros in [zeros_from, zeros_to)), read by real
// threads, one per reader. The read that covers byte fail_at fails. With await_overlap the
// first read waits (up to 2 s) until another one is in flight.
class pattern_source : public snapshot_source {
 public:
  uint64_t bytes, zeros_from = 0, zeros_to = 0, fail_at = UINT64_MAX;
  std::atomic<uint64_t> bytes_read{0};
  std::atomic<int> in_flight{0}, most_in_flight{0};
  std::atomic<bool> first_read{true};
  bool await_overlap = false;

  explicit pattern_source(uint64_t b) : bytes(b) {}
  unsigned char byte_at(uint64_t pos) const {
    return pos >= zeros_from && pos < zeros_to ? 0 : (unsigned char)(pos * 131 + (pos >> 12) + 1);
  }
  std::string device() const override { return "sdz1"; }
  bool tracking_outlives_run() const override { return false; }
  drain_result drain(const record_sink &) override { return {}; }
  snapshot_info start(int) override { return {1, bytes, 65536, 0, -1, -1}; }
  void check_valid() override {}
  void stop() override {}
  void readers(int n, const reader_body &body) override {
    std::vector<std::thread> threads;
    for (int k = 0; k < n; k++)
      threads.emplace_back([this, k, &body] {
        body(k, [this](uint64_t pos, void *buf, size_t len) { read(pos, buf, len); });
      });
    for (std::thread &t : threads) t.join();
  }

 private:
  void read(uint64_t pos, void *buf, size_t len) {
    int now = ++in_flight;
    for (int m = most_in_flight; now > m && !most_in_flight.compare_exchange_weak(m, now);) {
    }
    if (await_overlap && first_read.exchange(false))
      for (int i = 0; i < 20000 && most_in_flight < 2; i++) std::this_thread::sleep_for(std::chrono::microseconds(100));
    std::this_thread::sleep_for(std::chrono::microseconds(50));  // a read takes a while
    --in_flight;
    if (fail_at >= pos && fail_at < pos + len) throw zb_error("planted read failure");
    if (pos + len > bytes) throw zb_error("read past the end");
    for (size_t i = 0; i < len; i++) ((unsigned char *)buf)[i] = byte_at(pos + i);
    bytes_read += len;
  }
};

class copy_test : public tool_test {
 protected:
  job_options options(int readers, size_t read_bytes) {
    job_options o;
    o.readers = readers;
    o.read_bytes = read_bytes;
    o.progress = false;
    return o;
  }
};

TEST_F(copy_test, every_byte_is_read_once_and_lands_where_it_belongs) {
  struct copy_case {
    int readers;
    size_t read_bytes;
    uint64_t bytes, zeros_from, zeros_to;
  };
  const copy_case cases[] = {
      {1, 1 << 20, (3 << 20) + 512, 0, 0},
      {3, 20 << 10, (1 << 20) + 4096, 0, 0},                // pieces across chunks, a short last one
      {8, 64 << 10, 2 << 20, 256 << 10, 1 << 20},           // zeros skipped, not written
      {16, 256 << 10, 1 << 20, 0, 0},                        // more readers than pieces
  };
  for (const copy_case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.readers << " readers of " << c.read_bytes << " bytes");
    pattern_source src(c.bytes);
    src.zeros_from = c.zeros_from, src.zeros_to = c.zeros_to;
    src.await_overlap = c.readers > 1;
    const std::string image = dir + "/x.img", changes = dir + "/x.changes";
    nlohmann::json r = run_full(src, image, changes, options(c.readers, c.read_bytes));
    EXPECT_EQ(r["bytes_copied"].get<uint64_t>(), c.bytes);
    EXPECT_EQ(src.bytes_read.load(), c.bytes);
    if (c.readers > 1) {
      EXPECT_GT(src.most_in_flight.load(), 1);
    }
    std::string got = slurp(image);
    ASSERT_EQ(got.size(), c.bytes);
    uint64_t wrong = 0, first = 0;
    for (uint64_t i = 0; i < c.bytes; i++)
      if ((unsigned char)got[i] != src.byte_at(i) && !wrong++) first = i;
    EXPECT_EQ(wrong, 0u) << "first wrong byte " << first;
  }
}

TEST_F(copy_test, the_first_failed_read_ends_every_reader_and_the_run) {
  use_tmp();
  pattern_source src(64 << 20);
  src.fail_at = 10 * 4096;
  const std::string image = dir + "/x.img", changes = dir + "/x.changes";
  try {
    run_full(src, image, changes, options(8, 4096));
    FAIL() << "the run went on";
  } catch (const zb_error &e) {
    EXPECT_STREQ(e.what(), "planted read failure");
  }
  EXPECT_LT(src.bytes_read.load(), src.bytes / 2);  // the readers stopped, far from the end
  EXPECT_EQ(names(dir), (std::vector<std::string>{"src.img", "tmp"}));  // no image, no changes file
}

// The demo checks its own image: every block as the writer left it after one of its writes.
// The rate keeps the copy going while the writer writes.
TEST_F(copy_test, many_readers_copy_the_frozen_demo_disk_under_writes) {
  for (const char *readers : {"3", "16"}) {
    SCOPED_TRACE(readers);
    program_result r = run({"demo", "--size", "16", "--readers", readers, "--rate", "64", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    nlohmann::json j = nlohmann::json::parse(r.out);
    EXPECT_TRUE(j["consistent"].get<bool>()) << r.out;
    EXPECT_GT(j["writes_during"].get<uint64_t>(), 0u) << r.out;
  }
}

}  // namespace
