// The progress bar of a copy: bytes done of the total, the rate and the time left, redrawn
// on standard error at most ten times a second, only when standard error is a terminal (and
// the run was not asked to be quiet). The rate limit of a copy lives here too.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

class copy_progress {
 public:
  // rate_mib: the most MiB a second the copy may move (0: no limit).
  copy_progress(const std::string &what, uint64_t total, bool show, double rate_mib);
  ~copy_progress();
  // done bytes so far; sleeps (interruptibly) to keep to the rate.
  void update(uint64_t done);
  double seconds() const;

 private:
  void draw(bool last);
  std::string what_;
  uint64_t total_, done_ = 0;
  bool show_, drawn_ = false;
  double rate_;
  std::chrono::steady_clock::time_point t0_, last_draw_;
};

std::string human_bytes(uint64_t bytes);
