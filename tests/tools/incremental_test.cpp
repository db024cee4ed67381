// Full and incremental backups on one embedded source kept across the runs: the incremental
// image equals the device at its snapshot (qemu-img compare judges), and copies only the
// chunks written since the full one; runs whose tracking broke are refused. Also the changes
// file's format.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <optional>

#include "backupdriver/xsndriver.h"
#include "kernel/fs.h"
#include "kernel/genhd.h"
#include "kernel/super.h"
#include "machine/machine.h"
#include "tests/tools/tool_fixture.h"
#include "tools/zel_backup/changes.h"
#include "tools/zel_backup/embedded.h"
#include "tools/zel_backup/files.h"
#include "tools/zel_backup/jobs.h"

namespace {

const uint32_t chunk = 65536;

// Writes len bytes of pattern v at byte pos of the mounted source, through its file system, and
// pushes them to the disk; in a thread of the machine.
int write_now(uint64_t pos, size_t len, int v) {
  std::string data(len, (char)v);
  if (fs_write(embedded_source::mount_point, (loff_t)pos, data.data(), len) != (ssize_t)len) return 1;
  struct block_device *b = bdget(MKDEV(8, 1));
  int r = fsync_bdev(b);
  bdput(b);
  return r;
}

// The same from the test's own thread, in the machine's writer process.
int write_source(embedded_source &src, uint64_t pos, size_t len, int v) {
  return src.host().run(src.writer_process(), [=] { return write_now(pos, len, v); });
}

// qemu-img compare of image against the source's partition: its exit status (0: identical).
int compare_with_partition(const std::string &image, const std::string &source, uint64_t offset, uint64_t bytes) {
  std::string part = "json:{\"driver\":\"raw\",\"offset\":" + std::to_string(offset) + ",\"size\":" +
                     std::to_string(bytes) + ",\"file\":{\"driver\":\"file\",\"filename\":\"" + source + "\"}}";
  std::string cmd = "qemu-img compare -q -f raw '" + image + "' '" + part + "'";
  int st = system(cmd.c_str());
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

class incremental_test : public tool_test {
 protected:
  job_options quiet() {
    job_options o;
    o.progress = false;
    return o;
  }
};

TEST_F(incremental_test, full_writes_incremental_give_the_device_at_the_second_snapshot) {
  if (system("qemu-img --version >/dev/null 2>&1")) GTEST_SKIP() << "no qemu-img";
  const std::string full = dir + "/full.img", incr = dir + "/incr.img", changes = dir + "/changes";
  const uint64_t part_bytes = part_sectors * 512;
  use_tmp();
  nlohmann::json r1, r2;
  {
    private_dir work;
    embedded_source src(resolve_image(source + ":1"), work, true);
    // Writes during the full copy, once it has begun (the partial image holds data) and well
    // before it ends (it moves 6 MiB at 6 MiB/s): only its changes file can carry them.
    std::atomic<int> written{0};
    struct task_struct *w = src.host().thread(src.writer_process(), [&] {
      for (int i = 0; i < 500 && !written; i++) {
        for (const std::string &n : names(dir)) {
          struct stat st;
          if (n.rfind(".full.img.partial.", 0) == 0 && stat((dir + "/" + n).c_str(), &st) == 0 && st.st_blocks > 0) {
            for (int k = 0; k < 8; k++) written += !write_now(4 * chunk + 4096 * k, 4096, 0x11);
            return 0;
          }
        }
        usleep(2000);
      }
      return 1;
    });
    job_options slow = quiet();
    slow.rate_mib = 6;
    r1 = run_full(src, full, changes, slow);
    ASSERT_EQ(src.host().join(w), 0);
    ASSERT_EQ(written.load(), 8);
    ASSERT_TRUE(r1["tracking_complete"].get<bool>());
    // Writes between the runs: one inside chunk 10, one across chunks 20 and 21, one rewritten.
    ASSERT_EQ(write_source(src, 10 * chunk + 512, 1000, 0x22), 0);
    ASSERT_EQ(write_source(src, 21 * chunk - 4096, 8192, 0x33), 0);
    ASSERT_EQ(write_source(src, 10 * chunk + 512, 1000, 0x44), 0);
    r2 = run_incremental(src, full, changes, incr, changes, quiet());
  }
  EXPECT_EQ(compare_with_partition(incr, source, part_start * 512, part_bytes), 0);
  EXPECT_NE(compare_with_partition(full, source, part_start * 512, part_bytes), 0);  // the writes matter
  // Chunk 4 (written during the full copy), 10, 20 and 21: no more.
  EXPECT_EQ(r2["chunks_copied"].get<uint64_t>(), 4u) << r2.dump();
  EXPECT_EQ(r2["bytes_copied"].get<uint64_t>(), 4u * chunk);
  changes_file c = parse_changes(tool_test::slurp(changes), changes);
  EXPECT_TRUE(c.tracking_complete);
  EXPECT_TRUE(c.runs.empty());  // nothing was written after the second snapshot
  EXPECT_EQ(names(tmp), std::vector<std::string>{});
}

// Each case breaks the chain between the runs in one way; the incremental run is refused and
// writes nothing.
TEST_F(incremental_test, an_incremental_run_on_a_broken_chain_is_refused) {
  const std::string full = dir + "/full.img", incr = dir + "/incr.img", changes = dir + "/changes";
  use_tmp();
  struct breakage {
    const char *name;
    std::function<void(embedded_source &)> act;
    const char *cause;
  } cases[] = {
      {"records lost since the full run",
       [](embedded_source &src) {
         src.host().run(src.writer_process(), [] {
           long fd = sys_open("/dev/xsndriver", O_RDWR, 0);
           long r = sys_ioctl((unsigned)fd, ErrorCTS, 0);
           sys_close((unsigned)fd);
           return (int)r;
         });
       },
       "were lost since the previous backup"},
      {"changes file says tracking was incomplete",
       [&](embedded_source &) {
         changes_file c = parse_changes(tool_test::slurp(changes), changes);
         c.tracking_complete = false;
         c.incomplete_why = "records were lost";
         tool_test::spit(changes, format_changes(c));
       },
       "tracking was not complete"},
      {"changes file of another device",
       [&](embedded_source &) {
         changes_file c = parse_changes(tool_test::slurp(changes), changes);
         c.device = "sdb1";
         tool_test::spit(changes, format_changes(c));
       },
       "describes device sdb1"},
      {"base of another size", [&](embedded_source &) { ASSERT_EQ(truncate(full.c_str(), 1 << 20), 0); }, "bytes, but"},
  };
  for (auto &k : cases) {
    SCOPED_TRACE(k.name);
    private_dir work;
    embedded_source src(resolve_image(source + ":1"), work, true);
    ASSERT_NO_THROW(run_full(src, full, changes, quiet()));
    ASSERT_EQ(write_source(src, 3 * chunk, 4096, 0x55), 0);
    k.act(src);
    try {
      run_incremental(src, full, changes, incr, changes, quiet());
      ADD_FAILURE() << "not refused";
    } catch (const zb_error &e) {
      EXPECT_NE(std::string(e.what()).find(k.cause), std::string::npos) << e.what();
    }
    EXPECT_EQ(names(dir), (std::vector<std::string>{"changes", "full.img", "src.img", "tmp"}));
  }
}

// A loss is the previous chain's end, not this one's: the full run after it starts a chain that
// the next incremental run carries on.
TEST_F(incremental_test, a_full_run_after_a_loss_begins_a_complete_chain) {
  if (system("qemu-img --version >/dev/null 2>&1")) GTEST_SKIP() << "no qemu-img";
  const std::string full = dir + "/full.img", incr = dir + "/incr.img", changes = dir + "/changes";
  use_tmp();
  nlohmann::json r;
  {
    private_dir work;
    embedded_source src(resolve_image(source + ":1"), work, true);
    ASSERT_NO_THROW(run_full(src, full, changes, quiet()));
    ASSERT_EQ(write_source(src, 3 * chunk, 4096, 0x55), 0);
    ASSERT_EQ(src.host().run(src.writer_process(), [] {
      long fd = sys_open("/dev/xsndriver", O_RDWR, 0);
      long r = sys_ioctl((unsigned)fd, ErrorCTS, 0);
      sys_close((unsigned)fd);
      return (int)r;
    }), 0);
    r = run_full(src, full, changes, quiet());
    EXPECT_TRUE(r["tracking_complete"].get<bool>()) << r.dump();
    ASSERT_EQ(write_source(src, 7 * chunk, 4096, 0x66), 0);
    ASSERT_NO_THROW(run_incremental(src, full, changes, incr, changes, quiet()));
  }
  EXPECT_EQ(compare_with_partition(incr, source, part_start * 512, part_sectors * 512), 0);
}

// A changes file of an earlier zel-backup (version 1, no count) still carries the chain on, as
// it did: the run's own drains are followed, and its changes file is of version 2.
TEST_F(incremental_test, a_version_1_changes_file_still_carries_the_chain_on) {
  if (system("qemu-img --version >/dev/null 2>&1")) GTEST_SKIP() << "no qemu-img";
  const std::string full = dir + "/full.img", incr = dir + "/incr.img", changes = dir + "/changes";
  use_tmp();
  {
    private_dir work;
    embedded_source src(resolve_image(source + ":1"), work, true);
    ASSERT_NO_THROW(run_full(src, full, changes, quiet()));
    changes_file c = parse_changes(tool_test::slurp(changes), changes);
    ASSERT_TRUE(c.records_taken);
    c.records_taken.reset();
    tool_test::spit(changes, format_changes(c));
    ASSERT_EQ(tool_test::slurp(changes).rfind("zel-backup changes 1\n", 0), 0u);
    ASSERT_EQ(write_source(src, 7 * chunk, 4096, 0x66), 0);
    ASSERT_NO_THROW(run_incremental(src, full, changes, incr, changes, quiet()));
  }
  EXPECT_EQ(compare_with_partition(incr, source, part_start * 512, part_sectors * 512), 0);
  changes_file c = parse_changes(tool_test::slurp(changes), changes);
  EXPECT_TRUE(c.tracking_complete);
  EXPECT_TRUE(c.records_taken);
  EXPECT_EQ(names(tmp), std::vector<std::string>{});
}

TEST(changes_file_format, a_written_file_reads_back_and_a_damaged_one_is_refused) {
  chunk_set set(10 * chunk + 512, chunk);  // 11 chunks, the last partial
  set.add_sectors(0, 1);
  set.add_sectors(127, 2);   // chunks 0 and 1
  set.add_sectors(640, 1);   // chunk 5
  set.add_sectors(1280, 8);  // chunk 10, past whose end the record does not go
  set.add_sectors(5000, 8);  // past the device: ignored
  EXPECT_EQ(set.count(), 4u);
  changes_file c{"sda1", 10 * chunk + 512, chunk, 1234, true, "", set.runs(), 77, "00ff9a"};
  const std::string text = format_changes(c);
  EXPECT_EQ(text.rfind("zel-backup changes 3\n", 0), 0u) << text;
  changes_file back = parse_changes(text, "f");
  EXPECT_EQ(back.device, "sda1");
  EXPECT_EQ(back.session_time, 1234u);
  EXPECT_TRUE(back.tracking_complete);
  EXPECT_EQ(back.runs, (std::vector<std::pair<uint64_t, uint64_t>>{{0, 2}, {5, 1}, {10, 1}}));
  EXPECT_EQ(back.records_taken, std::optional<uint64_t>(77));
  EXPECT_EQ(back.server, "00ff9a");

  // Without a server (an embedded machine's run): version 2, read back without one.
  c.server.clear();
  const std::string v2 = format_changes(c);
  EXPECT_EQ(v2.rfind("zel-backup changes 2\n", 0), 0u) << v2;
  back = parse_changes(v2, "f");
  EXPECT_EQ(back.records_taken, std::optional<uint64_t>(77));
  EXPECT_EQ(back.server, "");

  // A version-1 file, as earlier versions wrote it, reads back without a count.
  const std::string v1 =
      "zel-backup changes 1\ndevice sda1\ndevice_bytes 655872\nchunk_bytes 65536\nsession_time 1234\n"
      "tracking complete\nchunks 1\n5 1\nend\n";
  back = parse_changes(v1, "f");
  EXPECT_TRUE(back.tracking_complete);
  EXPECT_EQ(back.runs, (std::vector<std::pair<uint64_t, uint64_t>>{{5, 1}}));
  EXPECT_EQ(back.records_taken, std::nullopt);
  EXPECT_EQ(format_changes(back), v1);

  auto replaced = [&](const std::string &from, const std::string &to) {
    std::string t = text;
    return t.replace(t.find(from), from.size(), to);
  };
  const std::pair<const char *, std::string> damaged[] = {
      {"cut short", text.substr(0, text.size() - 4)},
      {"another version", replaced("changes 3", "changes 4")},
      {"version 3 without its server", replaced("server 00ff9a\n", "")},
      {"a server not in hex", replaced("server 00ff9a", "server 00ff9z")},
      {"version 2 with a server", replaced("changes 3", "changes 2")},
      {"version 3 without its count", replaced("records_taken 77\n", "")},
      {"version 1 with a count", replaced("changes 3", "changes 1")},
      {"a count that is no number", replaced("records_taken 77", "records_taken -1")},
      {"runs out of order", replaced("0 2\n5 1", "5 1\n0 2")},
      {"run past the device", replaced("10 1", "10 2")},
      {"junk after a number", replaced("chunk_bytes 65536", "chunk_bytes 65536x")},
      {"no tracking state", replaced("tracking complete", "tracking maybe")},
  };
  for (auto &[why, t] : damaged) EXPECT_THROW(parse_changes(t, "f"), zb_error) << why;
}

}  // namespace
