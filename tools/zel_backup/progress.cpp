// The progress bar and rate limit.
#include "tools/zel_backup/progress.h"

#include <unistd.h>

#include <cstdio>

#include "tools/zel_backup/files.h"

// Units change at 1 MiB and 1 GiB, and smaller values stay in KiB: 1536 gives "1.5 KiB" and 0
// gives "0.0 KiB".
std::string human_bytes(uint64_t bytes) {
  char buf[32];
  if (bytes < 1024 * 1024)
    snprintf(buf, sizeof buf, "%.1f KiB", bytes / 1024.0);
  else if (bytes < 1024ull * 1024 * 1024)
    snprintf(buf, sizeof buf, "%.1f MiB", bytes / 1048576.0);
  else
    snprintf(buf, sizeof buf, "%.2f GiB", bytes / 1073741824.0);
  return buf;
}

copy_progress::copy_progress(const std::string &what, uint64_t total, bool show, double rate_mib)
    : what_(what), total_(total), show_(show && isatty(2)), rate_(rate_mib),
      t0_(std::chrono::steady_clock::now()) {}

copy_progress::~copy_progress() {
  // Each redraw returns to the start of its line, so a newline is owed only if a bar was drawn.
  if (drawn_) fputc('\n', stderr);
}

double copy_progress::seconds() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0_).count();
}

void copy_progress::update(uint64_t done) {
  done_ = done;
  // Sleeps until the time at which done bytes are due, counted from the start: at 10 MiB/s, 20 MiB
  // are due at 2 s, so at 1.5 s it waits 0.5 s.
  if (rate_ > 0) sleep_interruptibly(done / (rate_ * 1048576.0) - seconds());
  check_interrupted();
  if (!show_) return;
  auto now = std::chrono::steady_clock::now();
  // The finished state skips the throttle, so the last bar shows the full total.
  if (done < total_ && drawn_ && now - last_draw_ < std::chrono::milliseconds(100)) return;
  last_draw_ = now;
  draw(done >= total_);
}

void copy_progress::draw(bool last) {
  const int width = 30;
  double s = seconds(), rate = s > 0 ? done_ / s : 0;
  // An empty copy shows a full bar instead of dividing by zero.
  int filled = total_ ? (int)(width * done_ / total_) : width;
  char left[32] = "--:--";
  if (rate > 0 && !last) {
    unsigned t = (unsigned)((total_ - done_) / rate);
    snprintf(left, sizeof left, "%u:%02u", t / 60, t % 60);
  }
  fprintf(stderr, "\r%s [%.*s%*s] %s / %s  %s/s  %s left ", what_.c_str(), filled,
          "##############################", width - filled, "", human_bytes(done_).c_str(),
          human_bytes(total_).c_str(), human_bytes((uint64_t)rate).c_str(), last ? "0:00" : left);
  drawn_ = true;
}
