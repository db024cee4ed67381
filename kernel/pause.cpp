// Named pause points. The points armed are few and short-lived (a test's), so a small table
// under one host lock serves them; the hot path only ever reads pause_points_armed_.
#include "kernel/pause.h"

#include <cstring>

#include "kernel/host.h"
#include "kernel/sched.h"

#define PAUSE_MAX_POINTS 16
#define PAUSE_NAME_LEN 64

struct pause_slot {
  char name[PAUSE_NAME_LEN];  // empty: free
  char comm[16];              // empty: any task
  int to_park;                // tasks still to be parked
  int parked;
  unsigned long generation;  // raised by each release; a parked task waits for a change
};

std::atomic<int> pause_points_armed_{0};

static host_lock pause_lock;
static host_cond pause_cond;
static struct pause_slot pause_slots[PAUSE_MAX_POINTS];

static struct pause_slot *find_slot(const char *name) {
  for (auto &s : pause_slots)
    if (s.name[0] && strncmp(s.name, name, PAUSE_NAME_LEN) == 0) return &s;
  return nullptr;
}

// A slot whose tasks are all gone and that parks nobody any more is free again. pause_lock held.
static void maybe_free(struct pause_slot *s) {
  if (s->to_park > 0 || s->parked > 0) return;
  s->name[0] = 0;
  pause_points_armed_.fetch_sub(1, std::memory_order_relaxed);
}

void pause_point_(const char *name, const char *file, int line) {
  struct task_struct *tsk = current;
  struct pause_slot *s;
  unsigned long gen;

  if (!tsk) return;  // a host thread outside the kernel never parks
  pause_lock.lock();
  s = find_slot(name);
  if (!s || s->to_park <= 0 || (s->comm[0] && strncmp(s->comm, tsk->comm, sizeof(s->comm)) != 0)) {
    pause_lock.unlock();
    return;
  }
  pause_lock.unlock();
  might_sleep_(file, line);  // parking is a sleep: it must be allowed here
  pause_lock.lock();
  s = find_slot(name);
  if (!s || s->to_park <= 0) {  // released meanwhile
    pause_lock.unlock();
    return;
  }
  s->to_park--;
  s->parked++;
  gen = s->generation;
  pause_cond.notify_all();
  while (s->generation == gen) pause_cond.wait(pause_lock, 0);
  s->parked--;
  maybe_free(s);
  pause_cond.notify_all();
  pause_lock.unlock();
}

int pause_arm(const char *name, const char *comm, int count) {
  struct pause_slot *s;

  if (!XSN_TEST_SEAMS) return -ENOSYS;
  pause_lock.lock();
  s = find_slot(name);
  if (!s) {
    for (auto &f : pause_slots) {
      if (!f.name[0]) {
        s = &f;
        break;
      }
    }
    if (!s) {
      pause_lock.unlock();
      return -ENOSPC;
    }
    strncpy(s->name, name, PAUSE_NAME_LEN - 1);
    s->name[PAUSE_NAME_LEN - 1] = 0;
    s->to_park = 0;
    s->parked = 0;
    pause_points_armed_.fetch_add(1, std::memory_order_relaxed);
  }
  memset(s->comm, 0, sizeof(s->comm));
  if (comm) strncpy(s->comm, comm, sizeof(s->comm) - 1);
  s->to_park += count;
  pause_lock.unlock();
  return 0;
}

int pause_parked(const char *name) {
  struct pause_slot *s;
  int n;

  pause_lock.lock();
  s = find_slot(name);
  n = s ? s->parked : 0;
  pause_lock.unlock();
  return n;
}

int pause_wait_parked(const char *name, int n, long timeout_ms) {
  int64_t deadline = host_now_ns() + (int64_t)timeout_ms * 1000000;
  struct pause_slot *s;
  int ret = -1;

  pause_lock.lock();
  for (;;) {
    s = find_slot(name);
    if (s && s->parked >= n) {
      ret = 0;
      break;
    }
    if (host_now_ns() >= deadline) break;
    pause_cond.wait(pause_lock, deadline);
  }
  pause_lock.unlock();
  return ret;
}

// pause_lock held.
static void release_slot(struct pause_slot *s) {
  s->to_park = 0;
  s->generation++;
  if (!s->parked) maybe_free(s);
  // Otherwise the last parked task to leave frees it.
}

void pause_release(const char *name) {
  struct pause_slot *s;

  pause_lock.lock();
  s = find_slot(name);
  if (s) release_slot(s);
  pause_cond.notify_all();
  pause_lock.unlock();
}

void pause_reset() {
  pause_lock.lock();
  for (auto &s : pause_slots)
    if (s.name[0]) release_slot(&s);
  pause_cond.notify_all();
  pause_lock.unlock();
}
