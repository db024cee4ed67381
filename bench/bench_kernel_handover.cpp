// A semaphore handed over among many tasks, each holding it for a short section that takes two
// spin locks and signals a shared counter, as the request paths hold session_work_lock, then
// copying 16 KiB outside it: takes per second against a host mutex in the same tasks, the two
// alternating, three rounds. Prints a JSON report.
// Usage: bench_kernel_handover [tasks] [milliseconds a round]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kernel/sched.h"
#include "kernel/semaphore.h"
#include "kernel/spinlock.h"
#include "kernel/slab.h"

namespace {

struct alignas(64) shared_state {
  long a, b;
};

template <class Lock, class Unlock, class Spin>
double run(int tasks, int ms, Lock lock, Unlock unlock, Spin spin) {
  std::atomic<bool> go{false}, stop{false};
  std::atomic<long> total{0};
  std::vector<struct task_struct *> ts;
  struct process *p = process_create("handover");
  auto body = [&](int i) {
    char src[4096], dst[4096];
    memset(src, i, sizeof src);
    while (!go.load()) std::this_thread::yield();
    long n = 0;
    while (!stop.load(std::memory_order_relaxed)) {
      lock();
      spin();
      unlock();
      n++;
      for (int k = 0; k < 4; k++) {
        memcpy(dst, src, sizeof dst);
        asm volatile("" ::"r"(dst) : "memory");
      }
    }
    total.fetch_add(n);
    return 0;
  };
  for (int i = 0; i < tasks; i++) ts.push_back(process_thread(p, [&, i] { return body(i); }));
  auto t0 = std::chrono::steady_clock::now();
  go = true;
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  stop = true;
  for (auto *t : ts) task_join(t);
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  process_put(p);
  return total.load() / s;
}

}  // namespace

int main(int argc, char **argv) {
  int tasks = argc > 1 ? atoi(argv[1]) : 16;
  int ms = argc > 2 ? atoi(argv[2]) : 1000;
  if (tasks < 1 || tasks > 64 || ms < 1) {
    fprintf(stderr, "usage: bench_kernel_handover [tasks 1..64] [milliseconds a round, at least 1]\n");
    return 2;
  }
  sched_init();
  mem_init();
  alignas(64) static struct semaphore sem;  // as the module's own are
  sema_init(&sem, 1);
  static DEFINE_SPINLOCK(la);
  static DEFINE_SPINLOCK(lb);
  static shared_state st;
  static std::atomic<int> signal_count{0};  // read by all, written when it changes
  auto spin = [&] {
    unsigned long flags;
    spin_lock_irqsave(&la, flags);
    st.a++;
    spin_unlock_irqrestore(&la, flags);
    spin_lock_irqsave(&lb, flags);
    st.b++;
    spin_unlock_irqrestore(&lb, flags);
    if (!signal_count.load(std::memory_order_relaxed)) signal_count.store(1);
  };
  std::mutex m;
  std::vector<double> sem_rate, host_rate, ratio;
  for (int r = 0; r < 3; r++) {
    sem_rate.push_back(run(tasks, ms, [&] { down(&sem); }, [&] { up(&sem); }, spin));
    host_rate.push_back(run(tasks, ms, [&] { m.lock(); }, [&] { m.unlock(); }, spin));
    ratio.push_back(sem_rate.back() / host_rate.back());
  }
  auto mmm = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    char b[128];
    snprintf(b, sizeof b, "{\"min\": %.2f, \"median\": %.2f, \"max\": %.2f}", v[0], v[1], v[2]);
    return std::string(b);
  };
  printf("{\n  \"benchmark\": \"semaphore hand-over\",\n  \"tasks\": %d,\n", tasks);
  printf("  \"semaphore_takes_per_s\": %s,\n", mmm(sem_rate).c_str());
  printf("  \"host_mutex_takes_per_s\": %s,\n", mmm(host_rate).c_str());
  printf("  \"ratio\": %s\n}\n", mmm(ratio).c_str());
  return 0;
}
