// Timing for the benchmarks: the best of several runs, so a busy machine only ever makes a
// result look worse, never better.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>

inline double ns_per_op_once(long ops, const std::function<void()> &run) {
  auto t0 = std::chrono::steady_clock::now();
  run();
  auto t1 = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::nano>(t1 - t0).count() / ops;
}

// Nanoseconds per operation of run, which performs ops operations.
inline double ns_per_op(long ops, const std::function<void()> &run) {
  double best = 1e30;
  for (int i = 0; i < 5; i++) best = std::min(best, ns_per_op_once(ops, run));
  return best;
}

// The same for run and for the baseline it is compared with, in rounds that time the two one
// after the other, so that a busy spell of the machine weighs on both alike.
struct ns_pair {
  double run, baseline;
};
inline ns_pair ns_per_op_paired(long ops, const std::function<void()> &run, const std::function<void()> &baseline) {
  ns_pair best = {1e30, 1e30};
  for (int i = 0; i < 5; i++) {
    best.baseline = std::min(best.baseline, ns_per_op_once(ops, baseline));
    best.run = std::min(best.run, ns_per_op_once(ops, run));
  }
  return best;
}
