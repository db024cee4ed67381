// A scratch directory per test, a small source image of random data with one MBR partition,
// and zel-backup run as a program with its own TMPDIR, so that what a run leaves behind shows.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

struct program_result {
  int status = -1;  // exit status, or minus the signal that killed it
  std::string out, err;
  double seconds = 0;
};

class tool_test : public testing::Test {
 protected:
  std::string dir, tmp, source;  // scratch directory, the program's TMPDIR, the image
  static const uint64_t source_bytes = 8u << 20, part_start = 2048, part_sectors = 12288;  // 6 MiB partition

  // Points this process's TMPDIR at tmp until the test ends (for runs of the tool's library).
  void use_tmp();
  void SetUp() override;
  void TearDown() override;
  // Runs argv[0] (the program when empty) with argv; on_start (when given) runs once the child
  // started, with its pid, and may signal it.
  program_result run(const std::vector<std::string> &args, const std::function<void(pid_t)> &on_start = nullptr);
  // The names in directory d (without . and ..).
  static std::vector<std::string> names(const std::string &d);
  static std::string slurp(const std::string &path);
  static void spit(const std::string &path, const std::string &data);

 private:
  std::string old_tmpdir_;
  bool had_tmpdir_ = false, set_tmpdir_ = false;
};
