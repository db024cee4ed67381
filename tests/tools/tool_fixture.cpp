/*
 * Gives each test a fresh scratch directory holding a partitioned image of repeatable
 * pseudo-random data, runs a program as a child with its output captured, and deletes the
 * directory afterwards. SetUp fills in dir, tmp and source, which the other steps rely on, so a
 * derived fixture calls it before its own work. A child gets tmp as its TMPDIR; use_tmp does the
 * same for the test's own process, and TearDown undoes that.
 */
#include "tests/tools/tool_fixture.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

#include "tools/zel_backup/image.h"

void tool_test::SetUp() {
  std::string t = testing::TempDir() + "zel_tool.XXXXXX";
  std::vector<char> name(t.begin(), t.end());
  name.push_back('\0');
  ASSERT_NE(mkdtemp(name.data()), nullptr);
  dir = name.data();
  tmp = dir + "/tmp";
  ASSERT_EQ(mkdir(tmp.c_str(), 0700), 0);
  source = dir + "/src.img";
  make_mbr_image(source, source_bytes, {{part_start, part_sectors}});
  std::mt19937_64 rnd(42);
  std::vector<uint64_t> data(source_bytes / 8 - 64);  // all but the MBR's sector
  for (auto &w : data) w = rnd();
  int fd = open(source.c_str(), O_WRONLY);
  // 1048512 words of 8 bytes, written from byte 512, end exactly at 8 MiB: the partition table
  // stays and the image keeps its size.
  ASSERT_EQ(pwrite(fd, data.data(), data.size() * 8, 512), (ssize_t)(data.size() * 8));
  close(fd);
}

void tool_test::use_tmp() {
  const char *t = getenv("TMPDIR");
  // Unset and empty are told apart, so that TearDown can restore either.
  had_tmpdir_ = t != nullptr;
  old_tmpdir_ = t ? t : "";
  set_tmpdir_ = true;
  setenv("TMPDIR", tmp.c_str(), 1);
}

void tool_test::TearDown() {
  if (set_tmpdir_) {
    if (had_tmpdir_)
      setenv("TMPDIR", old_tmpdir_.c_str(), 1);
    else
      unsetenv("TMPDIR");
  } (void)!system(("rm -rf '" + dir + "'").c_str()); }

program_result tool_test::run(const std::vector<std::string> &args, const std::function<void(pid_t)> &on_start) {
  program_result r;
  std::string out = dir + "/.stdout", err = dir + "/.stderr";
  auto t0 = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(o, 1), dup2(e, 2);
    setenv("TMPDIR", tmp.c_str(), 1);
    std::vector<char *> argv;
    std::vector<std::string> all = args;
    // {"full", "sda1"} gets the program put in front; a first argument with a slash is run as it
    // stands.
    if (all.empty() || all[0].empty() || all[0][0] == '-' || all[0].find('/') == std::string::npos)
      all.insert(all.begin(), ZEL_BACKUP_PROGRAM);
    for (auto &a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  // Called before waitpid, so the pid still belongs to the child when the callback signals it.
  if (on_start) on_start(pid);
  int status = 0;
  waitpid(pid, &status, 0);
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // A child killed by SIGTERM (15) gives -15.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  r.out = slurp(out);
  r.err = slurp(err);
  // Removed so that names(dir) does not list the captures.
  unlink(out.c_str());
  unlink(err.c_str());
  return r;
}

std::vector<std::string> tool_test::names(const std::string &d) {
  std::vector<std::string> out;
  DIR *dp = opendir(d.c_str());
  if (!dp) return out;
  while (struct dirent *e = readdir(dp))
    if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) out.push_back(e->d_name);
  closedir(dp);
  std::sort(out.begin(), out.end());
  return out;
}

std::string tool_test::slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void tool_test::spit(const std::string &path, const std::string &data) {
  std::ofstream(path, std::ios::binary) << data;
}
