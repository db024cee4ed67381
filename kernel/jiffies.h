// Time: HZ 1000, jiffies, sleeps and the wall clock, all on one monotonic clock.
// The time scale (XSN_TIME_SCALE, or time_scale_set before boot) makes every tick shorter by
// that factor, so the driver's real waits of 5,000 or 30,000 ticks pass quickly in tests while
// the driver's constants stay as they are.
#pragma once

#include <ctime>

#include "kernel/types.h"

#define HZ 1000

unsigned long get_jiffies();
#define jiffies (get_jiffies())
#define time_after(a, b) ((long)((b) - (a)) < 0)
#define time_before(a, b) time_after(b, a)
#define time_after_eq(a, b) ((long)((a) - (b)) >= 0)

static inline unsigned long msecs_to_jiffies(unsigned int m) { return m; }
static inline unsigned int jiffies_to_msecs(unsigned long j) { return (unsigned int)j; }

void msleep(unsigned int msecs);
unsigned long msleep_interruptible(unsigned int msecs);  // ms left when a signal ended it

// Wall-clock time, advancing at the scaled rate from the host's wall clock at boot.
struct timespec current_kernel_time();
#define xtime (current_kernel_time())

void time_scale_set(unsigned int scale);  // ticks per host millisecond; 1 is real time
unsigned int time_scale();
void time_init();  // at boot: tick 0 is now
// Host monotonic time at which jiffies reaches j.
int64_t jiffies_to_host_ns(unsigned long j);
