// zel-backup as a program: refusals and failures exit non-zero at once with their cause and
// leave nothing behind, signals clean up, links planted at the output are replaced rather than
// written through, and verify never calls a wrong image identical.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <iterator>
#include <thread>

#include <nlohmann/json.hpp>

#include "tests/tools/tool_fixture.h"

namespace {

using strings = std::vector<std::string>;

// What the scratch directory holds before a run: the image and the program's TMPDIR.
const strings untouched = {"src.img", "tmp"};

struct failure_case {
  const char *name;
  strings args;  // "@" stands for the scratch directory, "%" for the source image
  int status;
  const char *cause;  // in standard error
};

strings expand(const strings &args, const std::string &dir, const std::string &source) {
  strings out;
  for (std::string a : args) {
    for (size_t at; (at = a.find('@')) != std::string::npos;) a.replace(at, 1, dir);
    for (size_t at; (at = a.find('%')) != std::string::npos;) a.replace(at, 1, source);
    out.push_back(a);
  }
  return out;
}

TEST_F(tool_test, a_refused_or_failed_run_exits_at_once_with_its_cause_and_leaves_nothing) {
  const failure_case cases[] = {
      {"missing output directory", {"full", "%:1", "-o", "@/no/such/dir/x.img"}, 1, "No such file or directory"},
      {"output is a directory", {"full", "%:1", "-o", "@"}, 1, "is a directory"},
      {"output on the machine's /dev/", {"full", "%:1", "-o", "/dev/sda1"}, 1, "under /dev/"},
      {"output where no file can be made", {"full", "%:1", "-o", "/proc/zel-backup.img"}, 1, "/proc"},
      {"output over the source", {"full", "%", "-o", "%"}, 1, "the same file"},
      {"changes file over the image", {"full", "%:1", "-o", "@/x.img", "--changes", "@/x.img"}, 1, "the same file"},
      {"changes file over the source", {"full", "%:1", "-o", "@/x.img", "--changes", "%"}, 1, "the same file"},
      {"missing source", {"full", "@/none.img", "-o", "@/x.img"}, 1, "No such file or directory"},
      {"partition out of range", {"full", "%:7", "-o", "@/x.img"}, 1, "1..4"},
      {"partition not in the table", {"full", "%:2", "-o", "@/x.img"}, 1, "MBR entry 2 holds no partition"},
      {"device smaller than a file-system block", {"full", "@/tiny.img", "-o", "@/x.img"}, 1,
       "it holds 3584 bytes, the file system's block 4096"},
      {"incremental without a server",
       {"incremental", "%:1", "--base", "%", "--changes", "%", "-o", "@/x.img"}, 1, "need --connect"},
      {"server without its NBD socket", {"full", "sda1", "--connect", "@/ctl", "-o", "@/x.img"}, 1, "needs --nbd"},
      {"NBD socket without a server", {"full", "%:1", "--nbd", "@/nbd", "-o", "@/x.img"}, 1, "only with --connect"},
      {"no server at the control socket", {"full", "sda1", "--connect", "@/ctl", "--nbd", "@/nbd", "-o", "@/x.img"}, 1,
       "cannot connect to the server's control socket"},
      {"demo image over its changes file", {"demo", "--size", "1", "--image", "@/x", "--changes", "@/x"}, 1, "the same file"},
      {"demo image on the machine's /dev/", {"demo", "--size", "1", "--image", "/dev/sda1"}, 1, "under /dev/"},
      {"number with trailing junk", {"demo", "--size", "10abc"}, 2, "'10abc' is not a whole number in 1..4096"},
      {"number out of range", {"full", "%:1", "-o", "@/x.img", "--threads", "0"}, 2, "out of range 1..16"},
      {"readers out of range", {"demo", "--readers", "17"}, 2, "out of range 1..16"},
      {"negative number", {"demo", "--size", "-3"}, 2, "1..4096"},
      {"no verb", {}, 2, "subcommand"},
  };
  spit(dir + "/tiny.img", std::string(3584, 'x'));
  for (const failure_case &c : cases) {
    SCOPED_TRACE(c.name);
    program_result r = run(expand(c.args, dir, source));
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.cause), std::string::npos) << r.err;
    EXPECT_LT(r.seconds, 5.0);
    EXPECT_EQ(names(dir), (strings{"src.img", "tiny.img", "tmp"}));
    EXPECT_EQ(names(tmp), strings{});
  }
}

TEST_F(tool_test, help_and_version_exit_zero) {
  for (const strings &args : {strings{"--help"}, strings{"-h"}, strings{"--version"}, strings{"full", "--help"},
                              strings{"incremental", "--help"}, strings{"verify", "-h"}, strings{"demo", "--help"}}) {
    program_result r = run(args);
    EXPECT_EQ(r.status, 0) << args[0];
    EXPECT_NE(r.out.find("zel-backup"), std::string::npos) << r.out;
  }
}

TEST_F(tool_test, a_full_backup_of_a_partition_verifies_against_it_and_leaves_the_source_as_it_was) {
  const std::string before = slurp(source);
  program_result r = run({"full", source + ":1", "-o", dir + "/x.img", "--json"});
  EXPECT_TRUE(slurp(source) == before);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\"bytes_copied\":" + std::to_string(part_sectors * 512)), std::string::npos) << r.out;
  EXPECT_NE(slurp(dir + "/x.img.changes").find("tracking incomplete"), std::string::npos);
  r = run({"verify", dir + "/x.img", "--against", source + ":1"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(names(dir), (strings{"src.img", "tmp", "x.img", "x.img.changes"}));
  EXPECT_EQ(names(tmp), strings{});
}

// A whole image needs no partition table: one whose first sector ends in the MBR signature but
// holds no valid table (the boot sector of a volume) is backed up whole; only its partitions are
// refused.
TEST_F(tool_test, a_whole_image_whose_first_sector_is_no_partition_table_is_backed_up) {
  const std::string vol = dir + "/vol.img", out = dir + "/x.img";
  std::string data = slurp(source).substr(512);
  std::string boot(512, '\x5a');  // its "entries": starts and sizes far past the end
  boot[510] = '\x55', boot[511] = '\xaa';
  spit(vol, boot + data);
  program_result r = run({"full", vol, "-o", out, "--quiet"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(run({"verify", out, "--against", vol}).status, 0);
  r = run({"full", vol + ":1", "-o", dir + "/p.img", "--quiet"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("malformed partition table"), std::string::npos) << r.err;
}

// A correct image with one fault each: verify fails for every one.
TEST_F(tool_test, verify_never_calls_a_wrong_image_identical) {
  const std::string part = source + ":1", img = dir + "/x.img";
  ASSERT_EQ(run({"full", part, "-o", img}).status, 0);
  const std::string good = slurp(img);
  struct {
    const char *name;
    std::string image;  // contents written over x.img; empty: the file is removed
  } cases[] = {
      {"missing", ""},
      {"one byte changed", [&] { std::string s = good; s[s.size() / 2] ^= 1; return s; }()},
      {"last sector missing", good.substr(0, good.size() - 512)},
      {"one sector too many", good + std::string(512, '\0')},
      {"the changes file instead", slurp(img + ".changes")},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    unlink(img.c_str());
    if (!c.image.empty()) spit(img, c.image);
    program_result r = run({"verify", img, "--against", part});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(r.out.find(": identical"), std::string::npos) << r.out;
  }
  spit(img, good);
  EXPECT_EQ(run({"verify", img, "--against", part}).status, 0);
  EXPECT_EQ(run({"verify", img, "--against", source}).status, 1);  // the whole disk is not the partition
}

// An image that differs from the device, or is shorter or longer than it, is named with its first
// differing byte: the first byte that differs in the bytes both hold, else the shorter one's end.
TEST_F(tool_test, verify_names_the_first_byte_that_differs) {
  const std::string part = source + ":1", img = dir + "/x.img";
  const std::string good = slurp(source).substr(part_start * 512, part_sectors * 512);
  const uint64_t size = good.size();
  auto flipped = [&](uint64_t at) { std::string s = good; s[at] ^= 1; return s; };
  struct {
    const char *name;
    std::string image;
    uint64_t first;
  } cases[] = {
      {"one byte changed", flipped(700001), 700001},
      {"two bytes changed in two pieces", flipped(1 << 20).substr(0, 2 << 20) + flipped(3 << 20).substr(2 << 20), 1 << 20},
      {"shorter, off a piece's end", good.substr(0, 2000000), 2000000},
      {"shorter, a byte before changed", flipped(700001).substr(0, 2000000), 700001},
      {"longer", good + "tail", size},
      {"longer, a byte before changed", flipped(513) + "tail", 513},
      {"empty", "", 0},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    spit(img, c.image);
    program_result r = run({"verify", img, "--against", part, "--json"});
    EXPECT_EQ(r.status, 1) << r.out;
    nlohmann::json j = nlohmann::json::parse(r.out, nullptr, false);
    EXPECT_EQ(j.value("first_difference", UINT64_MAX), c.first) << r.out;
    EXPECT_NE(r.err.find("the first difference at byte " + std::to_string(c.first)), std::string::npos) << r.err;
  }
}

// Links planted where the outputs go are replaced by the new files; their targets stay as they were.
TEST_F(tool_test, a_planted_symlink_is_replaced_not_written_through) {
  const std::string victim = dir + "/victim";
  spit(victim, "precious");
  ASSERT_EQ(symlink(victim.c_str(), (dir + "/x.img").c_str()), 0);
  ASSERT_EQ(symlink(victim.c_str(), (dir + "/x.img.changes").c_str()), 0);
  program_result r = run({"full", source + ":1", "-o", dir + "/x.img"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(slurp(victim), "precious");
  struct stat st;
  ASSERT_EQ(lstat((dir + "/x.img").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_size, (off_t)(part_sectors * 512));
}

// The snapshot's backing files are opened by name in the private directory: in a TMPDIR that
// another user owns, that user could swap them for links, and the run is refused.
TEST_F(tool_test, a_private_directory_in_another_users_tmpdir_is_refused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to give the TMPDIR to another user";
  ASSERT_EQ(chown(tmp.c_str(), 65534, (gid_t)-1), 0);
  ASSERT_EQ(chmod(tmp.c_str(), 0755), 0);
  program_result r = run({"full", source + ":1", "-o", dir + "/x.img"});
  ASSERT_EQ(chown(tmp.c_str(), 0, (gid_t)-1), 0);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("owned by another user"), std::string::npos) << r.err;
  struct stat st;
  EXPECT_NE(lstat((dir + "/x.img").c_str(), &st), 0);
  EXPECT_EQ(names(tmp), std::vector<std::string>{});
}

// An output in a directory the user may not write to is refused before the snapshot, with the
// output named: not after a copy (6 s at 1 MiB/s here) whose image or changes file then cannot be
// made. The run is a user's other than root, who may write anywhere.
TEST_F(tool_test, an_output_in_a_directory_the_user_cannot_write_is_refused_before_the_copy) {
  if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK)) GTEST_SKIP() << "needs root and setpriv, to run as another user";
  const std::string open_dir = dir + "/open";
  ASSERT_EQ(mkdir(open_dir.c_str(), 0700), 0);
  for (const std::string &d : {dir, tmp, open_dir}) ASSERT_EQ(chmod(d.c_str(), d == dir ? 0755 : 01777), 0);
  ASSERT_EQ(chmod(source.c_str(), 0666), 0);
  const struct {
    const char *name;
    std::string image, changes, named;
  } cases[] = {
      {"image", dir + "/x.img", open_dir + "/x.changes", dir + "/x.img"},
      {"changes file", open_dir + "/x.img", dir + "/x.changes", dir + "/x.changes"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    program_result r = run({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", ZEL_BACKUP_PROGRAM,
                            "full", source + ":1", "-o", c.image, "--changes", c.changes, "--rate", "1"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find(c.named + ": cannot make a file in " + dir + ": Permission denied"), std::string::npos) << r.err;
    EXPECT_LT(r.seconds, 3.0);
    EXPECT_EQ(names(dir), (strings{"open", "src.img", "tmp"}));
    EXPECT_EQ(names(open_dir), strings{});
    EXPECT_EQ(names(tmp), strings{});
  }
}

// The copy would take 6 s at 1 MiB/s, so the signal lands in the middle of it. The tool exits
// within a second of it; ThreadSanitizer runs the machine about ten times slower (its stops take
// about 0.1 s against 0.02), and on a loaded machine one has taken 2 s, so it gets five.
TEST_F(tool_test, a_stop_signal_mid_copy_stops_the_snapshot_and_removes_the_partial_image) {
#if defined(__SANITIZE_THREAD__)
  const double bound = 5.0;
#else
  const double bound = 1.0;
#endif
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    double signalled = 0;
    auto t0 = std::chrono::steady_clock::now();
    program_result r = run({"full", source + ":1", "-o", dir + "/x.img", "--rate", "1"}, [&](pid_t pid) {
      // Wait until the partial image holds data, then signal.
      for (int i = 0; i < 500; i++) {
        for (const std::string &n : names(dir)) {
          struct stat st;
          if (n.rfind(".x.img.partial.", 0) == 0 && stat((dir + "/" + n).c_str(), &st) == 0 && st.st_blocks > 0) {
            signalled = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            kill(pid, sig);
            return;
          }
        }
        usleep(10000);
      }
    });
    ASSERT_GT(signalled, 0) << "the copy never began";
    EXPECT_EQ(r.status, 128 + sig) << r.err;
    EXPECT_LT(r.seconds - signalled, bound);
    EXPECT_NE(r.err.find(sig == SIGINT ? "SIGINT" : sig == SIGHUP ? "SIGHUP" : "SIGTERM"), std::string::npos) << r.err;
    EXPECT_EQ(names(dir), untouched);
    EXPECT_EQ(names(tmp), strings{});
  }
}

// A server that takes no notice of a request (one whose control socket accepts and never
// answers, for 3 s each time) must not hold a stop signal off: the run ends within a second or
// so of it (the reply gets one), with the signal's status, and leaves nothing.
TEST_F(tool_test, a_stop_signal_while_the_server_does_not_answer_ends_the_run) {
  const std::string ctl = dir + "/ctl";
  int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  memcpy(addr.sun_path, ctl.c_str(), ctl.size());
  ASSERT_EQ(bind(listener, (const struct sockaddr *)&addr, sizeof addr), 0);
  ASSERT_EQ(listen(listener, 2), 0);
  const int sigs[] = {SIGINT, SIGTERM};
  std::thread silent([&] {
    for (size_t i = 0; i < std::size(sigs); i++) {
      int c = accept(listener, nullptr, nullptr);
      std::this_thread::sleep_for(std::chrono::seconds(3));
      if (c >= 0) close(c);
    }
  });
  for (int sig : sigs) {
    SCOPED_TRACE(sig);
    const double signalled = 0.5;
    program_result r = run({"full", "sda1", "--connect", ctl, "--nbd", dir + "/nbd", "-o", dir + "/x.img"}, [&](pid_t pid) {
      std::this_thread::sleep_for(std::chrono::duration<double>(signalled));
      kill(pid, sig);
    });
    EXPECT_EQ(r.status, 128 + sig) << r.err;
    EXPECT_LT(r.seconds - signalled, 2.0);
    EXPECT_EQ(names(dir), (strings{"ctl", "src.img", "tmp"}));
    EXPECT_EQ(names(tmp), strings{});
  }
  silent.join();
  close(listener);
}

// A file system that fills up: a 1 MiB tmpfs in a mount namespace of its own, under the image
// (full mid-copy) or, already full, under the changes file (the image must not appear either).
TEST_F(tool_test, a_full_file_system_fails_the_run_and_leaves_nothing) {
  if (access("/usr/bin/unshare", X_OK)) GTEST_SKIP() << "no unshare";
  const std::string small = dir + "/small";
  ASSERT_EQ(mkdir(small.c_str(), 0700), 0);
  const struct {
    const char *name, *fill, *image, *changes;
    const char *left;  // what the tmpfs holds afterwards
  } cases[] = {
      {"image", "", "/small/x.img", "/small/x.img.changes", "left:\n"},
      {"changes file", "dd if=/dev/zero of=\"$S/fill\" bs=64k 2>/dev/null;", "/x.img", "/small/x.changes", "left:\nfill\n"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string script = "S='" + small + "'; mount -t tmpfs -o size=1m tmpfs \"$S\" || exit 77; " + c.fill + " '" +
                               ZEL_BACKUP_PROGRAM + "' full '" + source + ":1' -o '" + dir + c.image + "' --changes '" +
                               dir + c.changes + "'; rc=$?; echo left:; ls -A \"$S\"; exit $rc";
    program_result r = run({"/usr/bin/unshare", "-m", "sh", "-c", script});
    if (r.status == 77 || r.err.find("unshare failed") != std::string::npos) GTEST_SKIP() << "cannot mount a tmpfs: " << r.err;
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
    EXPECT_LT(r.seconds, 5.0);
    EXPECT_EQ(r.out, c.left);
    EXPECT_EQ(names(dir), (strings{"small", "src.img", "tmp"}));
    EXPECT_EQ(names(tmp), strings{});
  }
}

// An output over the file-size limit (ulimit -f, in 512-byte blocks: 1 MiB here, under the 6 MiB
// image) is a write error like any other: exit 1 with its cause, nothing left behind.
TEST_F(tool_test, an_output_over_the_file_size_limit_fails_the_run_and_leaves_nothing) {
  const std::string script = "ulimit -f 2048 && exec '" + std::string(ZEL_BACKUP_PROGRAM) + "' full '" + source +
                             ":1' -o '" + dir + "/x.img'";
  program_result r = run({"/bin/sh", "-c", script});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("File too large"), std::string::npos) << r.err;
  EXPECT_EQ(names(dir), untouched);
  EXPECT_EQ(names(tmp), strings{});
}

}  // namespace
