// Timing for the benchmarks: the best of several runs, so a busy machine only ever makes a
// result look worse, never better.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>

// Nanoseconds per operation of run, which performs ops operations.
inline double ns_per_op(long ops, const std::function<void()> &run) {
  double best = 1e30;
  for (int i = 0; i < 5; i++) {
    auto t0 = std::chrono::steady_clock::now();
    run();
    auto t1 = std::chrono::steady_clock::now();
    best = std::min(best, std::chrono::duration<double, std::nano>(t1 - t0).count() / ops);
  }
  return best;
}
