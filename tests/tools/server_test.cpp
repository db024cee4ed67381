// zel-backup over the xsnd server (nbdkit loads the plugin): a full backup while qemu-io writes
// the origin export, more writes, then incremental backups, each byte-identical to the origin
// (qemu-img compare), copying only the chunks written since the previous backup's snapshot.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <link.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <nlohmann/json.hpp>

#include "tests/tools/tool_fixture.h"

namespace {

// A sanitizer build's plugin needs its runtime loaded before nbdkit's own libraries: the
// runtimes this process has loaded, then sanitizer_first.so, which lets the runtime start
// outside glibc's locale lock; for LD_PRELOAD.
[[maybe_unused]] std::string sanitizer_preload() {
  std::string out;
  dl_iterate_phdr(
      [](struct dl_phdr_info *info, size_t, void *data) {
        const char *name = info->dlpi_name;
        if (name && (strstr(name, "/libasan.so") || strstr(name, "/libtsan.so") || strstr(name, "/libubsan.so"))) {
          std::string &o = *(std::string *)data;
          o += (o.empty() ? "" : " ") + std::string(name);
        }
        return 0;
      },
      &out);
#ifdef XSND_SANITIZER_FIRST
  if (!out.empty()) out += " " XSND_SANITIZER_FIRST;
#endif
  return out;
}

class server_test : public tool_test {
 protected:
  pid_t nbdkit = -1;
  std::string nbd, ctl;

  void SetUp() override {
    tool_test::SetUp();
#if !defined(XSND_PLUGIN)
    GTEST_SKIP() << "the xsnd plugin is not built";
#else
    if (system("nbdkit --version >/dev/null 2>&1 && qemu-io --version >/dev/null 2>&1")) GTEST_SKIP() << "no nbdkit or qemu-io";
    nbd = dir + "/nbd.sock", ctl = dir + "/ctl.sock";
    start_server();
#endif
  }
  void TearDown() override {
    stop_server();
    tool_test::TearDown();
  }
#if defined(XSND_PLUGIN)
  // time_scale: the server's kernel ticks (and so its clock) run that many times faster.
  void start_server(const char *time_scale = nullptr) {
    unlink(nbd.c_str());
    nbdkit = fork();
    if (nbdkit == 0) {
      if (time_scale) setenv("XSN_TIME_SCALE", time_scale, 1);
      std::string disk = "disk=" + source, control = "control=" + ctl, preload = sanitizer_preload();
      if (!preload.empty()) {
        setenv("LD_PRELOAD", preload.c_str(), 1);
        // nbdkit may still be closing the last client's connection when the signal ends it, and
        // leaves that connection's records to the exit: not ours to report.
        setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
      }
#if defined(__SANITIZE_THREAD__) && defined(XSND_TSAN_SUPP)
      std::string tsan = std::string(getenv("TSAN_OPTIONS") ? getenv("TSAN_OPTIONS") : "") + " suppressions=" XSND_TSAN_SUPP;
      setenv("TSAN_OPTIONS", tsan.c_str(), 1);
#endif
      execlp("nbdkit", "nbdkit", "-f", "--unix", nbd.c_str(), XSND_PLUGIN, disk.c_str(), control.c_str(), (char *)nullptr);
      _exit(127);
    }
    struct stat st;
    for (int i = 0; i < 500 && (stat(ctl.c_str(), &st) || stat(nbd.c_str(), &st)); i++) usleep(10000);
    ASSERT_EQ(stat(ctl.c_str(), &st), 0) << "the server did not come up";
  }
#endif
  void stop_server() {
    if (nbdkit > 0) {
      // A clean shut-down: no kernel bug, no leak and no sanitizer report inside nbdkit.
      int status = -1;
      kill(nbdkit, SIGTERM);
      waitpid(nbdkit, &status, 0);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "nbdkit ended with status " << status;
      nbdkit = -1;
    }
  }
  std::string export_uri(const char *name) { return std::string("nbd+unix:///") + name + "?socket=" + nbd; }
  // A refused run: exit 1, the cause named, and no image at out.
  void expect_refused(const program_result &r, const char *cause, const std::string &out) {
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.err.find(cause), std::string::npos) << r.err;
    struct stat st;
    EXPECT_NE(stat(out.c_str(), &st), 0) << "an image was written";
  }
  // Once the partial image of a run writing dir/name holds data (its copy has begun, after its
  // snapshot), runs act: act's result, or false when that did not happen within 2.5 s.
  bool once_copying(const std::string &name, const std::function<bool()> &act) {
    for (int i = 0; i < 500; i++) {
      for (const std::string &n : names(dir)) {
        struct stat st;
        if (n.rfind("." + name + ".partial.", 0) == 0 && stat((dir + "/" + n).c_str(), &st) == 0 && st.st_blocks > 0)
          return act();
      }
      usleep(5000);
    }
    return false;
  }
  // A zel-backup command line against this server, with its report in JSON.
  std::vector<std::string> remote(std::vector<std::string> args) {
    args.insert(args.end(), {"--connect", ctl, "--nbd", nbd, "--json"});
    return args;
  }
  // qemu-io writes pattern p at byte pos, len bytes, through the origin export sda1.
  int qemu_write(uint64_t pos, uint64_t len, int p) {
    std::string cmd = "qemu-io -f raw -c 'write -P " + std::to_string(p) + " " + std::to_string(pos) + " " +
                      std::to_string(len) + "' '" + export_uri("sda1") + "' >/dev/null";
    return system(cmd.c_str());
  }
};

TEST_F(server_test, full_writes_incremental_is_byte_identical_to_the_origin) {
  const uint64_t chunk = 65536;
  const std::string full = dir + "/full.img", incr = dir + "/incr.img", changes = dir + "/chain.changes";
  auto with = [&](std::vector<std::string> args) {
    args.insert(args.end(), {"--threads", "2"});
    return remote(args);
  };
  // Writes while the full copy runs (6 MiB at 3 MiB/s), once it has begun: after its snapshot.
  bool wrote_during = false;
  program_result r = run(with({"full", "sda1", "-o", full, "--changes", changes, "--rate", "3"}), [&](pid_t) {
    wrote_during = once_copying("full.img", [&] { return qemu_write(3 * chunk + 4096, 4096, 0x11) == 0; });
  });
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(wrote_during);
  EXPECT_TRUE(nlohmann::json::parse(r.out)["tracking_complete"].get<bool>()) << r.out;
  // Between the runs: inside chunk 40 twice, and across chunks 60 and 61.
  ASSERT_EQ(qemu_write(40 * chunk, 512, 0x22), 0);
  ASSERT_EQ(qemu_write(40 * chunk + 8192, 4096, 0x23), 0);
  ASSERT_EQ(qemu_write(61 * chunk - 2048, 4096, 0x33), 0);

  r = run(with({"incremental", "sda1", "--base", full, "--changes", changes, "-o", incr}));
  ASSERT_EQ(r.status, 0) << r.err;
  nlohmann::json rep = nlohmann::json::parse(r.out);
  EXPECT_EQ(rep["chunks_copied"].get<uint64_t>(), 4u) << r.out;  // chunks 3, 40, 60, 61
  EXPECT_TRUE(rep["tracking_complete"].get<bool>());
  std::string cmp = "qemu-img compare -q -f raw -F raw '" + incr + "' '" + export_uri("sda1") + "'";
  EXPECT_EQ(system(cmp.c_str()), 0) << "the incremental image differs from the origin";
  cmp = "qemu-img compare -q -f raw -F raw '" + full + "' '" + export_uri("sda1") + "'";
  EXPECT_NE(system(cmp.c_str()), 0) << "the writes did not reach the origin";

  // The chain goes on from the incremental image and the changes file it replaced.
  ASSERT_EQ(qemu_write(70 * chunk, 4096, 0x44), 0);
  const std::string next = dir + "/next.img";
  r = run(with({"incremental", "sda1", "--base", incr, "--changes", changes, "-o", next}));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(nlohmann::json::parse(r.out)["chunks_copied"].get<uint64_t>(), 1u) << r.out;
  cmp = "qemu-img compare -q -f raw -F raw '" + next + "' '" + export_uri("sda1") + "'";
  EXPECT_EQ(system(cmp.c_str()), 0) << "the second incremental image differs from the origin";
  EXPECT_EQ(names(tmp), std::vector<std::string>{});
}

// Another client that drains the device's change records between two runs of a chain takes
// records the chain's next incremental run needs: the run must be refused and leave nothing,
// not give an image without those writes. A chain nobody disturbed goes on (above).
TEST_F(server_test, an_incremental_run_after_another_client_drained_the_device_is_refused) {
  const std::string full = dir + "/full.img", incr = dir + "/incr.img", changes = dir + "/chain.changes";
  const std::string other = dir + "/other.img";
  struct {
    const char *name;
    std::function<void()> drain;
  } cases[] = {
      {"a changes request on the control socket",
       [&] {
         std::string cmd = "echo '{\"cmd\":\"changes\",\"device\":\"sda1\"}' | '" XSNCTL_PROGRAM "' -s '" + ctl +
                           "' raw >/dev/null";
         ASSERT_EQ(system(cmd.c_str()), 0);
       }},
      {"a full backup of the device to another file",
       [&] {
         program_result o = run(remote({"full", "sda1", "-o", other}));
         ASSERT_EQ(o.status, 0) << o.err;
         unlink(other.c_str());
         unlink((other + ".changes").c_str());
       }},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    unlink(incr.c_str());  // what the case before may have left
    program_result r = run(remote({"full", "sda1", "-o", full, "--changes", changes}));
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(qemu_write(9 * 65536, 4096, 0x61), 0);
    c.drain();
    ASSERT_EQ(qemu_write(12 * 65536, 4096, 0x62), 0);
    r = run(remote({"incremental", "sda1", "--base", full, "--changes", changes, "-o", incr}));
    expect_refused(r, "taken by another client", incr);
    EXPECT_EQ(names(dir), (std::vector<std::string>{"chain.changes", "ctl.sock", "full.img", "nbd.sock", "src.img", "tmp"}));
    EXPECT_EQ(names(tmp), std::vector<std::string>{});
  }
}

// Records another client takes while a full run copies name writes after its snapshot that
// its changes file then lacks: the image is whole, but the file must say the chain cannot go
// on from it.
TEST_F(server_test, a_drain_by_another_client_during_a_full_run_leaves_its_changes_file_incomplete) {
  const std::string full = dir + "/full.img", incr = dir + "/incr.img", changes = dir + "/chain.changes";
  const std::string drain = "echo '{\"cmd\":\"changes\",\"device\":\"sda1\"}' | '" XSNCTL_PROGRAM "' -s '" + ctl +
                            "' raw | grep -q '\"start\"'";
  bool drained = false;
  program_result r = run(remote({"full", "sda1", "-o", full, "--changes", changes, "--rate", "3"}), [&](pid_t) {
    drained = once_copying("full.img", [&] { return qemu_write(2 * 65536, 4096, 0x71) == 0 && system(drain.c_str()) == 0; });
  });
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(drained) << "no record was drained during the copy";
  nlohmann::json rep = nlohmann::json::parse(r.out);
  EXPECT_FALSE(rep["tracking_complete"].get<bool>()) << r.out;
  EXPECT_NE(rep.value("tracking_why", std::string()).find("taken by another client"), std::string::npos) << r.out;
  r = run(remote({"incremental", "sda1", "--base", full, "--changes", changes, "-o", incr}));
  expect_refused(r, "tracking was not complete", incr);
  EXPECT_EQ(names(tmp), std::vector<std::string>{});
}

#if defined(XSND_PLUGIN)
// A machine of the tool's own on the image the server has attached would snapshot a disk that
// the server's clients write past its driver: refused.
TEST_F(server_test, an_image_the_server_has_attached_is_refused_as_a_source) {
  const std::string out = dir + "/out.img";
  program_result r = run({"full", source + ":1", "-o", out, "--json"});
  expect_refused(r, "in use by another machine", out);
  EXPECT_EQ(names(tmp), std::vector<std::string>{});
}

// An output named as the server's image (as the image or the changes file) would be renamed
// over it: the server would go on with a file no name leads to, and the disk's name would hold
// a copy of one partition. Refused, the image file as it was.
TEST_F(server_test, an_output_over_the_image_the_server_has_attached_is_refused) {
  struct stat before;
  ASSERT_EQ(stat(source.c_str(), &before), 0);
  const std::string contents = slurp(source);
  const std::vector<std::string> cases[] = {
      {"full", "sda1", "-o", source},
      {"full", "sda1", "-o", dir + "/x.img", "--changes", source},
  };
  for (const std::vector<std::string> &args : cases) {
    SCOPED_TRACE(args.back());
    program_result r = run(remote(args));
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.err.find("in use by a machine"), std::string::npos) << r.err;
    struct stat now;
    ASSERT_EQ(stat(source.c_str(), &now), 0);
    EXPECT_EQ(now.st_ino, before.st_ino) << "the server's image was replaced";
    EXPECT_TRUE(slurp(source) == contents);
    EXPECT_EQ(names(dir), (std::vector<std::string>{"ctl.sock", "nbd.sock", "src.img", "tmp"}));
    EXPECT_EQ(names(tmp), std::vector<std::string>{});
  }
}

// A restarted server tracks the device only from its first tracking start on: the writes made
// before it are in no record, so an incremental run on a changes file of the server before
// must be refused rather than give an image without them.
TEST_F(server_test, an_incremental_run_after_a_server_restart_is_refused) {
  const std::string full = dir + "/full.img", incr = dir + "/incr.img", changes = dir + "/chain.changes";
  program_result r = run(remote({"full", "sda1", "-o", full, "--changes", changes}));
  ASSERT_EQ(r.status, 0) << r.err;
  stop_server();
  start_server();  // at once: within the second of the full's snapshot, often
  ASSERT_EQ(qemu_write(5 * 65536, 4096, 0x5a), 0);
  r = run(remote({"incremental", "sda1", "--base", full, "--changes", changes, "-o", incr}));
  expect_refused(r, "was the server restarted?", incr);
  // A full backup on the new server begins a chain the next incremental run may follow.
  r = run(remote({"full", "sda1", "-o", full, "--changes", changes}));
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(qemu_write(7 * 65536, 4096, 0x5b), 0);
  r = run(remote({"incremental", "sda1", "--base", full, "--changes", changes, "-o", incr}));
  ASSERT_EQ(r.status, 0) << r.err;
  std::string cmp = "qemu-img compare -q -f raw -F raw '" + incr + "' '" + export_uri("sda1") + "'";
  EXPECT_EQ(system(cmp.c_str()), 0) << "the incremental image differs from the origin";
  EXPECT_EQ(names(tmp), std::vector<std::string>{});
}

// The server before the restart ran on a clock ahead of the new one's (a faster time scale, or
// a host clock set back since): its snapshot seems later than the new server's tracking start.
// The run must still be refused, not give an image without the writes made in between.
TEST_F(server_test, an_incremental_run_on_a_clock_behind_the_previous_snapshot_is_refused) {
  const std::string full = dir + "/full.img", incr = dir + "/incr.img", changes = dir + "/chain.changes";
  stop_server();
  start_server("1000");
  program_result r = run(remote({"full", "sda1", "-o", full, "--changes", changes}));
  ASSERT_EQ(r.status, 0) << r.err;
  const uint32_t then = nlohmann::json::parse(r.out)["session_time"].get<uint32_t>();
  ASSERT_GT(then, (uint32_t)time(nullptr) + 5) << "the server's clock did not run ahead";
  stop_server();
  start_server();
  ASSERT_EQ(qemu_write(5 * 65536, 4096, 0x5c), 0);
  r = run(remote({"incremental", "sda1", "--base", full, "--changes", changes, "-o", incr}));
  expect_refused(r, "before the previous backup's snapshot", incr);
  EXPECT_EQ(names(tmp), std::vector<std::string>{});
}

// Once the restarted server's clock has caught up with the previous snapshot's, a retry passes
// every check of the clocks: the refused run's start began this server's tracking, after the
// write in between, and both servers' counts of records handed out began at 0. Only the name of
// the server's run tells that its records do not reach back to the previous snapshot.
TEST_F(server_test, an_incremental_run_on_a_restarted_server_is_refused_whatever_its_clock_says) {
  const std::string full = dir + "/full.img", incr = dir + "/incr.img", changes = dir + "/chain.changes";
  stop_server();
  start_server("1000");
  usleep(500000);  // its clock some 500 s ahead: the next server's first start comes before its snapshot
  program_result r = run(remote({"full", "sda1", "-o", full, "--changes", changes}));
  ASSERT_EQ(r.status, 0) << r.err;
  const uint32_t then = nlohmann::json::parse(r.out)["session_time"].get<uint32_t>();
  stop_server();
  const time_t booted = time(nullptr);
  const auto up = std::chrono::steady_clock::now();
  start_server("1000");
  ASSERT_EQ(qemu_write(5 * 65536, 4096, 0x5c), 0);
  r = run(remote({"incremental", "sda1", "--base", full, "--changes", changes, "-o", incr}));
  expect_refused(r, "before the previous backup's snapshot", incr);
  // The new server's clock: its boot's wall time, then a thousand seconds a second.
  auto clock_now = [&] {
    return (double)booted + 1000 * std::chrono::duration<double>(std::chrono::steady_clock::now() - up).count();
  };
  for (int i = 0; i < 400 && clock_now() < (double)then + 3; i++) usleep(50000);
  ASSERT_GE(clock_now(), (double)then + 3) << "the new server's clock did not catch up";
  r = run(remote({"incremental", "sda1", "--base", full, "--changes", changes, "-o", incr}));
  expect_refused(r, "another run of the server", incr);
  EXPECT_EQ(names(tmp), std::vector<std::string>{});
}
#endif

}  // namespace
