// Cost of the stand-in kernel's primitives against their plain host counterparts, measured in
// the same run, with every check of the kernel's rules on. Prints a JSON report.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>

#include "bench/bench.h"
#include "kernel/semaphore.h"
#include "kernel/slab.h"
#include "kernel/spinlock.h"
#include "kernel/wait.h"

namespace {

// Being volatile, it forces each allocated pointer to be stored and then read back for the free,
// so the compiler cannot drop an allocate/free pair as unused work.
void *volatile sink;

double host_mutex(long n) {
  std::mutex m;
  return ns_per_op(n, [&] {
    for (long i = 0; i < n; i++) {
      m.lock();
      m.unlock();
    }
  });
}

// Two threads pass turn back and forth by its parity: side 0 moves on even values, side 1 on odd.
// Each side takes rounds turns, so turn ends at 2 * rounds and one counted operation is two
// hand-overs. Creating and joining the threads falls inside the timed run.
double host_pingpong(long rounds) {
  return ns_per_op(rounds, [&] {
    std::mutex m;
    std::condition_variable cv;
    int turn = 0;
    auto side = [&](int me) {
      for (long i = 0; i < rounds; i++) {
        std::unique_lock<std::mutex> g(m);
        cv.wait(g, [&] { return turn % 2 == me; });
        turn++;
        cv.notify_one();
      }
    };
    std::thread a(side, 0), b(side, 1);
    a.join();
    b.join();
  });
}

double kernel_pingpong(long rounds) {
  return ns_per_op(rounds, [&] {
    std::atomic<int> turn{0};
    std::atomic<struct task_struct *> task[2] = {nullptr, nullptr};
    struct process *p = process_create("pingpong");
    auto side = [&](int me) {
      // Each side publishes its own task and yields until the other has done so, because the loop
      // below hands the peer's pointer to wake_up_process.
      task[me].store(current);
      while (!task[1 - me].load()) yield();
      for (long i = 0; i < rounds; i++) {
        for (;;) {
          // The state is set before turn is tested. A wake-up arriving between the test and
          // schedule() then makes the task runnable again; with the test first, that wake-up would
          // be lost and both sides could sleep forever.
          set_current_state(TASK_UNINTERRUPTIBLE);
          if (turn.load() % 2 == me) break;
          schedule();
        }
        __set_current_state(TASK_RUNNING);
        turn.fetch_add(1);
        wake_up_process(task[1 - me].load());
      }
      return 0;
    };
    struct task_struct *a = process_thread(p, [&] { return side(0); });
    struct task_struct *b = process_thread(p, [&] { return side(1); });
    // The last wake-up can go to a side that has already left its loop: with rounds = 1, side 0
    // raises turn to 1 and may return before side 1 raises it to 2 and wakes it. These references
    // last until both joins are done.
    get_task_struct(a);
    get_task_struct(b);
    task_join(a);
    task_join(b);
    put_task_struct(a);
    put_task_struct(b);
    process_put(p);
  });
}

struct result {
  const char *name;
  double ns, host_ns, limit;  // pass when ns <= limit * host_ns
};

void report(const result *r, int n) {
  int pass = 1;
  printf("{\n  \"benchmark\": \"kernel primitives\",\n  \"results\": [\n");
  for (int i = 0; i < n; i++) {
    double ratio = r[i].ns / r[i].host_ns;
    int ok = ratio <= r[i].limit;
    // One missed limit makes the overall verdict false: 50 ns against 20 ns is a ratio of 2.50 and
    // fails a limit of 2.0.
    pass &= ok;
    printf("    {\"name\": \"%s\", \"ns_per_op\": %.2f, \"host_ns_per_op\": %.2f, \"ratio\": %.2f, "
           "\"target_max_ratio\": %.1f, \"pass\": %s}%s\n",
           r[i].name, r[i].ns, r[i].host_ns, ratio, r[i].limit, ok ? "true" : "false", i + 1 < n ? "," : "");
  }
  printf("  ],\n  \"pass\": %s\n}\n", pass ? "true" : "false");
}

}  // namespace

int main(int argc, char **argv) {
  long n = argc > 1 ? atol(argv[1]) : 2000000;
  // The default of 2000000 gives 100000 rounds; n must be at least 20 for there to be any round to
  // time.
  long rounds = n / 20;
  sched_init();
  mem_init();

  struct semaphore sem;
  sema_init(&sem, 1);
  double down_up = ns_per_op(n, [&] {
    for (long i = 0; i < n; i++) {
      down(&sem);
      up(&sem);
    }
  });
  DEFINE_SPINLOCK(lock);
  double spin = ns_per_op(n, [&] {
    unsigned long flags;
    for (long i = 0; i < n; i++) {
      spin_lock_irqsave(&lock, flags);
      spin_unlock_irqrestore(&lock, flags);
    }
  });
  kmem_cache_t *cache = kmem_cache_create("bench_cache", 64, 0, SLAB_HWCACHE_ALIGN, nullptr, nullptr);
  double cache_ns = ns_per_op(n, [&] {
    for (long i = 0; i < n; i++) {
      // At most one object is out at a time, so this times the alloc/free pair itself, not a
      // growing cache.
      sink = kmem_cache_alloc(cache, GFP_ATOMIC);
      kmem_cache_free(cache, sink);
    }
  });
  double kmalloc_ns = ns_per_op(n, [&] {
    for (long i = 0; i < n; i++) {
      sink = kmalloc(64, GFP_KERNEL);
      kfree(sink);
    }
  });
  double malloc_ns = ns_per_op(n, [&] {
    for (long i = 0; i < n; i++) {
      sink = malloc(64);
      free(sink);
    }
  });
  double mutex_ns = host_mutex(n);
  double kpp = kernel_pingpong(rounds);
  double hpp = host_pingpong(rounds);

  result r[] = {
      {"down/up uncontended vs std::mutex", down_up, mutex_ns, 2.0},
      {"spin_lock_irqsave/unlock vs std::mutex", spin, mutex_ns, 2.0},
      {"wake-up ping-pong vs std::condition_variable", kpp, hpp, 2.0},
      {"kmem_cache_alloc/free 64 B vs malloc/free", cache_ns, malloc_ns, 2.0},
      {"kmalloc/kfree 64 B vs malloc/free", kmalloc_ns, malloc_ns, 2.0},
  };
  report(r, ARRAY_SIZE(r));
  kmem_cache_destroy(cache);
  mem_exit();
  sched_exit();
  return 0;
}
