// The order graph is kept as the classes each class was held while taking; it is only
// consulted when a task takes a semaphore while it holds another, so single takes stay cheap.
// A new order is checked against every path of the graph, not only the reverse pair: a cycle
// through three classes deadlocks three tasks as surely as two classes do two.
//
// A task's list of held semaphores is its own: only the task changes it, without a lock. A
// release by another task (the semaphore's taker being someone else) is posted to the taker's
// mailbox instead, which the taker applies at its next take or release. The mailbox compares
// pointers only, so a semaphore freed meanwhile is never touched.
#include "kernel/lockdep.h"

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kernel/semaphore.h"

static host_lock graph_lock;
static std::map<std::string, std::set<std::string>> *order;  // held -> the classes then taken

// The interrupt state seen of a spin lock class. A place is written before its flag is set, so
// a task that sees the flag reads the place whole. Classes are never freed: spin locks cache
// theirs across boots, and a boot only forgets what was seen.
struct lock_class_irq {
  std::atomic<bool> in_irq{false}, enabled{false};
  const char *irq_file = nullptr, *enabled_file = nullptr;
  int irq_line = 0, enabled_line = 0;
};
static std::map<std::string, lock_class_irq *> *irq_classes;

static const char *class_of(struct semaphore *sem) { return sem->name ? sem->name : "(unnamed semaphore)"; }

void lockdep_reset() {
  graph_lock.lock();
  delete order;
  order = new std::map<std::string, std::set<std::string>>();
  if (!irq_classes) irq_classes = new std::map<std::string, lock_class_irq *>();
  for (auto &c : *irq_classes) {
    c.second->in_irq.store(false);
    c.second->enabled.store(false);
  }
  graph_lock.unlock();
}

static struct lock_class_irq *irq_class_of(struct spinlock *lock) {
  struct lock_class_irq *cls = lock->cls.load(std::memory_order_acquire);
  if (likely(cls)) return cls;
  graph_lock.lock();
  if (!irq_classes) irq_classes = new std::map<std::string, lock_class_irq *>();
  auto &slot = (*irq_classes)[lock->name ? lock->name : "(unnamed spin lock)"];
  if (!slot) slot = new lock_class_irq();
  cls = slot;
  graph_lock.unlock();
  lock->cls.store(cls, std::memory_order_release);
  return cls;
}

// Records one side under graph_lock, the first time it is seen; true when it was new.
static bool mark(std::atomic<bool> &flag, const char *&file_out, int &line_out, const char *file, int line) {
  if (flag.load(std::memory_order_acquire)) return false;
  graph_lock.lock();
  bool fresh = !flag.load(std::memory_order_relaxed);
  if (fresh) {
    file_out = file;
    line_out = line;
    flag.store(true, std::memory_order_release);
  }
  graph_lock.unlock();
  return fresh;
}

void lockdep_irq_state(struct spinlock *lock, bool in_irq, bool irqs_off, const char *file, int line) {
  if (!in_irq && irqs_off) return;  // safe in both directions
  struct lock_class_irq *cls = irq_class_of(lock);
  bool conflict;
  if (in_irq) {
    mark(cls->in_irq, cls->irq_file, cls->irq_line, file, line);
    conflict = cls->enabled.load(std::memory_order_acquire);
  } else {
    mark(cls->enabled, cls->enabled_file, cls->enabled_line, file, line);
    conflict = cls->in_irq.load(std::memory_order_acquire);
  }
  if (likely(!conflict)) return;
  kernel_bug(file, line,
             "inconsistent lock state: spin lock %s taken in interrupt context at %s:%d and held with interrupts "
             "enabled at %s:%d",
             lock->name ? lock->name : "(unnamed spin lock)", cls->irq_file, cls->irq_line, cls->enabled_file,
             cls->enabled_line);
}

// A path of recorded orders from `from` to `to`, as the classes along it (both ends
// included), or empty when there is none. Caller holds graph_lock.
static std::vector<std::string> order_path(const std::string &from, const std::string &to) {
  std::map<std::string, std::string> came_from = {{from, ""}};
  std::vector<std::string> queue = {from};
  for (size_t i = 0; i < queue.size(); i++) {
    auto it = order->find(queue[i]);
    if (it == order->end()) continue;
    for (const std::string &next : it->second) {
      if (!came_from.emplace(next, queue[i]).second) continue;
      if (next == to) {
        std::vector<std::string> path = {to};
        for (std::string c = queue[i]; !c.empty(); c = came_from[c]) path.insert(path.begin(), c);
        return path;
      }
      queue.push_back(next);
    }
  }
  return {};
}

void lockdep_check_order(struct task_struct *t, struct semaphore *sem) {
  std::string taking = class_of(sem);
  int n = t->held_n.load(std::memory_order_relaxed);
  graph_lock.lock();
  for (int i = 0; i < n; i++) {
    std::string holding = class_of(t->held[i].sem);
    if (holding == taking) continue;
    std::set<std::string> &after = (*order)[holding];
    if (after.count(taking)) continue;  // known, and checked when first seen
    std::vector<std::string> path = order_path(taking, holding);
    if (!path.empty()) {
      graph_lock.unlock();
      std::string chain;
      for (const std::string &c : path) chain += (chain.empty() ? "" : " -> ") + c;
      if (path.size() == 2)
        kernel_bug(__FILE__, __LINE__,
                   "possible circular locking dependency: %s taken while holding %s, but %s was held "
                   "while taking %s before",
                   taking.c_str(), holding.c_str(), taking.c_str(), holding.c_str());
      kernel_bug(__FILE__, __LINE__,
                 "possible circular locking dependency: %s taken while holding %s, but earlier takes "
                 "ordered %s",
                 taking.c_str(), holding.c_str(), chain.c_str());
    }
    after.insert(taking);
  }
  graph_lock.unlock();
}

// Drops the newest entry of sem from t's held list; false when t does not hold it. Only t
// itself calls this.
static bool forget(struct task_struct *t, struct semaphore *sem) {
  int n = t->held_n.load(std::memory_order_relaxed);
  for (int i = n - 1; i >= 0; i--) {
    if (t->held[i].sem != sem) continue;
    for (int j = i; j + 1 < n; j++) t->held[j] = t->held[j + 1];
    t->held_n.store(n - 1, std::memory_order_relaxed);
    return true;
  }
  return false;
}

void lockdep_apply_mailbox(struct task_struct *t) {
  t->held_lock.lock();
  int n = t->released_n.load(std::memory_order_relaxed);
  for (int i = 0; i < n; i++) forget(t, t->released[i]);
  t->released_n.store(0, std::memory_order_relaxed);
  t->held_lock.unlock();
}

void lockdep_too_many(struct task_struct *t) {
  kernel_bug(__FILE__, __LINE__, "more than %d semaphores held by %s", LOCKDEP_MAX_HELD, t->comm);
}

// Runs before the token is given back, so nobody can take the semaphore and become its taker
// in between.
void lockdep_release_slow(struct task_struct *t, struct semaphore *sem) {
  struct task_struct *taker = sem->taker.load(std::memory_order_relaxed);
  if (forget(t, sem) || !taker || taker == t) {
    if (taker == t) sem->taker.store(nullptr, std::memory_order_relaxed);
    return;
  }
  sem->taker.store(nullptr, std::memory_order_relaxed);
  taker->held_lock.lock();
  int n = taker->released_n.load(std::memory_order_relaxed);
  if (n < LOCKDEP_MAX_HELD) {
    taker->released[n] = sem;
    taker->released_n.store(n + 1, std::memory_order_release);
  }
  taker->held_lock.unlock();
}

void lockdep_task_exit(struct task_struct *t) {
  lockdep_apply_mailbox(t);
  int n = t->held_n.load(std::memory_order_relaxed);
  for (int i = 0; i < n; i++) {
    struct task_struct *expected = t;
    t->held[i].sem->taker.compare_exchange_strong(expected, nullptr);
  }
  t->held_n.store(0);
}
