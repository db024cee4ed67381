// One clock for jiffies, sleeps and wall time. A change of the time scale rebases the clock
// so that jiffies never jumps or runs backwards. The base is three values changed together: a
// reader takes them, and the host time, between two equal even counts of a sequence that a
// change makes odd while it writes, so it never mixes an old base with a new one.
#include <cstdlib>

#include "kernel/host.h"
#include "kernel/sched.h"

static host_lock clock_lock;
static std::atomic<int64_t> base_ns;         // host time of base_jiffies
static std::atomic<int64_t> base_jiffies;
static std::atomic<int64_t> wall_at_base_ns;  // kernel wall time at base_ns
static std::atomic<unsigned> scale{0};       // 0: not yet read from the environment
static std::atomic<unsigned> clock_seq{0};    // odd while a change writes the base

struct clock_base {
  int64_t ns, ticks, wall_ns, now_ns;  // base_ns, base_jiffies, wall_at_base_ns; the host time read with them
  unsigned scale;
};

static struct clock_base clock_read() {
  struct clock_base b;
  for (;;) {
    unsigned seq = clock_seq.load();
    if (seq & 1) {
      host_cpu_relax();
      continue;
    }
    b.ns = base_ns.load();
    b.ticks = base_jiffies.load();
    b.wall_ns = wall_at_base_ns.load();
    b.scale = scale.load();
    b.now_ns = host_now_ns();
    if (clock_seq.load() == seq) return b;
  }
}

static unsigned scale_from_env() {
  const char *v = host_getenv("XSN_TIME_SCALE");
  long s = v ? strtol(v, nullptr, 10) : 1;
  return s >= 1 ? (unsigned)s : 1;
}

// A tick is one scaled millisecond: at scale 10, 5000000 ns of host time give 50 ticks.
static int64_t ns_to_ticks(int64_t ns, unsigned s) { return ns * s / 1000000; }

void time_init() {
  clock_lock.lock();
  clock_seq.fetch_add(1);
  if (!scale.load()) scale.store(scale_from_env());
  base_ns.store(host_now_ns());
  base_jiffies.store(0);
  wall_at_base_ns.store(host_wall_ns());
  clock_seq.fetch_add(1);
  clock_lock.unlock();
}

unsigned long get_jiffies() {
  struct clock_base b = clock_read();
  return (unsigned long)(b.ticks + ns_to_ticks(b.now_ns - b.ns, b.scale));
}

int64_t jiffies_to_host_ns(unsigned long j) {
  struct clock_base b = clock_read();
  int64_t ticks = (int64_t)j - b.ticks;
  return b.ns + ticks * 1000000 / b.scale;
}

void time_scale_set(unsigned int s) {
  BUG_ON(s == 0);
  clock_lock.lock();
  clock_seq.fetch_add(1);
  if (scale.load()) {
    int64_t now = host_now_ns(), elapsed = now - base_ns.load();
    base_jiffies.store(base_jiffies.load() + ns_to_ticks(elapsed, scale.load()));
    wall_at_base_ns.store(wall_at_base_ns.load() + elapsed * scale.load());
    base_ns.store(now);
  }
  scale.store(s);
  clock_seq.fetch_add(1);
  clock_lock.unlock();
}

unsigned int time_scale() { return scale.load() ? scale.load() : scale_from_env(); }

struct timespec current_kernel_time() {
  struct clock_base b = clock_read();
  int64_t ns = b.wall_ns + (b.now_ns - b.ns) * b.scale;
  struct timespec ts = {(time_t)(ns / 1000000000), (long)(ns % 1000000000)};
  return ts;
}

void msleep(unsigned int msecs) {
  // The extra tick covers the current one, which may be partly over already.
  long left = (long)msecs_to_jiffies(msecs) + 1;
  while (left) {
    set_current_state(TASK_UNINTERRUPTIBLE);
    left = schedule_timeout(left);
  }
}

unsigned long msleep_interruptible(unsigned int msecs) {
  long left = (long)msecs_to_jiffies(msecs) + 1;
  while (left && !signal_pending(get_current())) {
    set_current_state(TASK_INTERRUPTIBLE);
    left = schedule_timeout(left);
  }
  return jiffies_to_msecs(left);
}
