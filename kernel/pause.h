// Named pause points: a test seam that stops a task at a chosen place in the driver or the
// stand-in, so that a race whose window is a few instructions wide can be replayed as one
// fixed interleaving.
//
// In the code:
//     PAUSE_POINT("cow:between-lookups");
// In a test (any thread; names are compared as strings):
//     pause_arm("cow:between-lookups", "writer-a");   // the next task named writer-a parks there
//     ...                                             // start the task that will get there
//     ASSERT_EQ(pause_wait_parked("cow:between-lookups", 1, 10000), 0);
//     ...                                             // make the other side of the race happen
//     pause_release("cow:between-lookups");           // it goes on; the point is disarmed
//
// The seam exists only in builds made with XSN_TEST_SEAMS=1 (the CMake option of the same
// name, on by default); otherwise PAUSE_POINT is nothing and pause_arm refuses with -ENOSYS, so
// a test can skip itself. With nothing armed, a pause point costs one relaxed atomic load.
//
// Rules: a task parks only where it may sleep (the parking is checked like any sleep, so a pause
// point reached under a spin lock or in interrupt context is reported as a kernel bug); it may
// hold semaphores while parked, which is the point. A parked task is not runnable for anyone:
// whatever it holds stays held until the test releases it. pause_reset releases every parked
// task and disarms everything (for a test's teardown).
#pragma once

#include <atomic>

#include "kernel/types.h"

extern std::atomic<int> pause_points_armed_;
void pause_point_(const char *name, const char *file, int line);

#if XSN_TEST_SEAMS
#define PAUSE_POINT(name)                                                                       \
  do {                                                                                          \
    if (unlikely(pause_points_armed_.load(std::memory_order_relaxed))) pause_point_((name), __FILE__, __LINE__); \
  } while (0)
#else
#define PAUSE_POINT(name) \
  do {                    \
  } while (0)
#endif

// Arms point name: the next `count` tasks that reach it and whose comm is `comm` (any task when
// null) park there until pause_release. Arming a point again adds to its count and keeps the
// filter given last. 0, -ENOSYS without the seam, -ENOSPC when too many points are armed.
int pause_arm(const char *name, const char *comm = nullptr, int count = 1);
// Waits until at least n tasks are parked at name: 0, or -1 after timeout_ms of host time (the
// wait does not run on the kernel's scaled clock).
int pause_wait_parked(const char *name, int n, long timeout_ms);
// Tasks parked at name now.
int pause_parked(const char *name);
// Lets every task parked at name go on and disarms it.
void pause_release(const char *name);
// Releases every parked task and disarms every point.
void pause_reset();
