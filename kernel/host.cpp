// Host side of the stand-in kernel: POSIX threads, futex-backed waits, clocks and files.
#include "kernel/host.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/uio.h>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>
#include <unistd.h>

// Implements the kernel's host services on POSIX and C++ library calls: locking and waiting,
// clocks, threads, file I/O and aborting. A contended lock tries briefly to change its state from
// 0 to 1, then sleeps with the state marked 2. Deadlines for host_cond::wait and host_sleep_until
// are absolute times on the host_now_ns clock, not the wall clock. File calls that return a result
// give a negative errno on failure.
void host_lock::lock_slow() {
  for (int spin = 0; spin < 100; spin++) {
    int c = 0;
    if (state.compare_exchange_weak(c, 1, std::memory_order_acquire)) return;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  // Mark contended so the holder wakes us; whoever takes it from here keeps the mark.
  while (state.exchange(2, std::memory_order_acquire) != 0) state.wait(2);
}

// A deadline of 0 waits without limit. True does not prove the awaited condition holds, as wakeups
// can be spurious, so callers must recheck it under the lock.
bool host_cond::wait(host_lock &l, int64_t deadline_ns) {
  if (deadline_ns == 0) {
    cv.wait(l);
    return true;
  }
  // The monotonic clock of host_now_ns is steady_clock's on Linux.
  auto when = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(deadline_ns));
  return cv.wait_until(l, when) == std::cv_status::no_timeout;
}

int64_t host_now_ns() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

int64_t host_wall_ns() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

void host_sleep_until(int64_t deadline_ns) {
  struct timespec ts = {(time_t)(deadline_ns / 1000000000), (long)(deadline_ns % 1000000000)};
  // The deadline is absolute, so retrying after a signal does not lengthen the sleep, and a time
  // already past returns at once.
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

void host_yield() { sched_yield(); }

struct host_thread {
  std::thread t;
};

host_thread *host_thread_start(const char *name, host_thread_fn fn, void *arg) {
  auto *ht = new host_thread;
  // Linux limits thread names to 15 characters plus the terminator and rejects longer ones, so the
  // name is truncated first.
  char n[16];
  snprintf(n, sizeof n, "%s", name);
  ht->t = std::thread([fn, arg] { fn(arg); });
  pthread_setname_np(ht->t.native_handle(), n);
  return ht;
}

// Call once per handle: it waits for the thread function to return, then frees the handle.
void host_thread_join(host_thread *t) {
  t->t.join();
  delete t;
}

int host_file_open(const char *path, bool create, bool truncate) {
  int flags = O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0) | (truncate ? O_TRUNC : 0);
  int fd = ::open(path, flags, 0600);
  return fd < 0 ? -errno : fd;
}

// May return fewer bytes than asked, and 0 at end of file. The descriptor's own offset is neither
// used nor moved.
long host_file_pread(int fd, void *buf, size_t count, int64_t pos) {
  ssize_t n = ::pread(fd, buf, count, pos);
  return n < 0 ? -errno : n;
}

long host_file_pwrite(int fd, const void *buf, size_t count, int64_t pos) {
  ssize_t n = ::pwrite(fd, buf, count, pos);
  return n < 0 ? -errno : n;
}

// The vector calls below cast the array instead of copying it, so they depend on this layout.
static_assert(sizeof(host_iov) == sizeof(iovec) && offsetof(host_iov, base) == offsetof(iovec, iov_base) &&
                  offsetof(host_iov, len) == offsetof(iovec, iov_len),
              "host_iov is laid out as iovec");

long host_file_preadv(int fd, const struct host_iov *iov, int count, int64_t pos) {
  ssize_t n = ::preadv(fd, reinterpret_cast<const iovec *>(iov), count, pos);
  return n < 0 ? -errno : n;
}

long host_file_pwritev(int fd, const struct host_iov *iov, int count, int64_t pos) {
  ssize_t n = ::pwritev(fd, reinterpret_cast<const iovec *>(iov), count, pos);
  return n < 0 ? -errno : n;
}

// Steps past bytes already transferred so a short transfer can resume, editing the caller's array.
// With lengths 4 and 8 and 6 bytes done, the first entry is skipped and the second moves on by 2,
// leaving 6.
void host_iov_advance(struct host_iov **iov, int *count, size_t bytes) {
  while (*count && bytes >= (*iov)->len) {
    bytes -= (*iov)->len;
    (*iov)++;
    (*count)--;
  }
  if (*count && bytes) {
    (*iov)->base = (char *)(*iov)->base + bytes;
    (*iov)->len -= bytes;
  }
}

int64_t host_file_size(int fd) {
  off_t end = ::lseek(fd, 0, SEEK_END);
  return end < 0 ? -errno : end;
}

int host_file_truncate(int fd, int64_t size) { return ::ftruncate(fd, size) < 0 ? -errno : 0; }

int host_file_sync(int fd) { return ::fdatasync(fd) < 0 ? -errno : 0; }

void host_file_close(int fd) { ::close(fd); }

void host_log(const char *text) { fputs(text, stderr); }

void host_panic(const char *text) {
  fputs(text, stderr);
  fflush(stderr);
  abort();
}

const char *host_getenv(const char *name) { return getenv(name); }
