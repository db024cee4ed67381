// The host interface: the only place where the stand-in kernel touches the machine it runs on.
// Every kernel service is built from these few pieces, so their contract is the whole contract:
//  - host_lock: a small sleeping mutex (atomic fast path, futex-style wait); no kernel checks.
//  - host_cond: a condition variable over host_lock with waits to absolute monotonic deadlines.
//  - host_rwlock: a sleeping reader/writer lock, for look-ups that many threads make at once.
//  - host threads with names, joined explicitly.
//  - a monotonic clock (nanoseconds) and the wall clock.
//  - host files by path (open, pread, pwrite, size, sync, close).
//  - a log sink and panic (print, then abort the run).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstddef>
#include <shared_mutex>

struct host_lock {
  std::atomic<int> state{0};  // 0 free, 1 held, 2 held with waiters
  void lock() {
    int c = 0;
    if (state.compare_exchange_strong(c, 1, std::memory_order_acquire)) return;
    lock_slow();
  }
  bool try_lock() {
    int c = 0;
    return state.compare_exchange_strong(c, 1, std::memory_order_acquire);
  }
  void unlock() {
    if (state.exchange(0, std::memory_order_release) == 2) state.notify_one();
  }
  void lock_slow();
};

struct host_cond {
  std::condition_variable_any cv;
  // Releases l, sleeps until notified or the monotonic deadline (0: none), retakes l.
  // Returns false when the deadline passed. Spurious returns are possible.
  bool wait(host_lock &l, int64_t deadline_ns);
  void notify_one() { cv.notify_one(); }
  void notify_all() { cv.notify_all(); }
};

struct host_rwlock {
  std::shared_mutex m;
  void lock() { m.lock(); }
  void unlock() { m.unlock(); }
  void lock_shared() { m.lock_shared(); }
  void unlock_shared() { m.unlock_shared(); }
};

int64_t host_now_ns();       // monotonic
int64_t host_wall_ns();      // wall clock, nanoseconds since the epoch
void host_sleep_until(int64_t deadline_ns);
void host_yield();
// The processor's hint inside a busy-wait loop.
static inline void host_cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

typedef void (*host_thread_fn)(void *arg);
struct host_thread;
host_thread *host_thread_start(const char *name, host_thread_fn fn, void *arg);
void host_thread_join(host_thread *t);

// Host files; results are byte counts or -errno.
int host_file_open(const char *path, bool create, bool truncate);
long host_file_pread(int fd, void *buf, size_t count, int64_t pos);
long host_file_pwrite(int fd, const void *buf, size_t count, int64_t pos);
// Scatter-gather, as preadv/pwritev: one call for the pieces in order from pos. A call may move
// fewer bytes than asked (host_iov_advance steps past what it moved).
struct host_iov {
  void *base;
  size_t len;
};
long host_file_preadv(int fd, const struct host_iov *iov, int count, int64_t pos);
long host_file_pwritev(int fd, const struct host_iov *iov, int count, int64_t pos);
// Drops the first bytes of the pieces [*iov, *iov + *count), the first piece shortened in place.
void host_iov_advance(struct host_iov **iov, int *count, size_t bytes);
int64_t host_file_size(int fd);
int host_file_truncate(int fd, int64_t size);
int host_file_sync(int fd);  // fdatasync: 0 or -errno
void host_file_close(int fd);

void host_log(const char *text);
[[noreturn]] void host_panic(const char *text);
const char *host_getenv(const char *name);
