// The log keeps the most recent lines only: a long stress run must not grow it without bound.
#include "kernel/printk.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>

#include "kernel/host.h"

// printk formats into a fixed buffer and cuts the text at newlines; a tail without one waits in a
// per-thread string for that thread's next call. Finished lines go through klog_push into one
// deque under klog_lock, where a full log loses its oldest line. klog_next counts the lines pushed
// since the last clear, so the oldest line kept has number klog_next minus the deque's size.
static const size_t klog_capacity = 16384;
static host_lock klog_lock;
static std::deque<klog_line> klog;
static unsigned long klog_next;  // number of the next line
static thread_local std::string partial;
static thread_local int partial_level = 4;

static bool klog_echo() {
  static const bool echo = [] {
    const char *v = host_getenv("XSN_KLOG");
    return v && *v && strcmp(v, "0") != 0;
  }();
  return echo;
}

static void klog_push(int level, std::string text) {
  if (klog_echo()) {
    std::string out = "<" + std::to_string(level) + ">" + text + "\n";
    host_log(out.c_str());
  }
  klog_lock.lock();
  if (klog.size() == klog_capacity) klog.pop_front();
  klog.push_back({level, std::move(text)});
  klog_next++;
  klog_lock.unlock();
}

int printk(const char *fmt, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  const char *p = buf;
  // A marker is recognised only when no unfinished text is waiting, so a continuation keeps the
  // level its line began with.
  if (partial.empty() && p[0] == '<' && p[1] >= '0' && p[1] <= '7' && p[2] == '>') {
    partial_level = p[1] - '0';
    p += 3;
  }
  while (*p) {
    const char *nl = strchr(p, '\n');
    if (!nl) {
      partial += p;
      break;
    }
    partial.append(p, nl - p);
    klog_push(partial_level, std::move(partial));
    // A moved-from string has no specified content; the clear makes it empty for the next line.
    partial.clear();
    partial_level = 4;
    p = nl + 1;
  }
  return n;
}

std::vector<klog_line> klog_lines() {
  klog_lock.lock();
  std::vector<klog_line> v(klog.begin(), klog.end());
  klog_lock.unlock();
  return v;
}

std::vector<klog_line> klog_lines_since(unsigned long since, unsigned long *next) {
  klog_lock.lock();
  unsigned long first = klog_next - klog.size();
  // With klog_next 20000 and 16384 lines kept, first is 3616: since 3700 skips 84 lines, since 100
  // skips none, and since 20000 skips them all.
  size_t skip = since > first ? (size_t)std::min<unsigned long>(since - first, klog.size()) : 0;
  std::vector<klog_line> v(klog.begin() + (long)skip, klog.end());
  *next = klog_next;
  klog_lock.unlock();
  return v;
}

int klog_count(const char *needle) {
  int n = 0;
  klog_lock.lock();
  for (auto &l : klog) n += l.text.find(needle) != std::string::npos;
  klog_lock.unlock();
  return n;
}

bool klog_contains(const char *needle) { return klog_count(needle) > 0; }

void klog_clear() {
  klog_lock.lock();
  klog.clear();
  klog_next = 0;
  klog_lock.unlock();
}

std::string klog_dump() {
  std::string out;
  for (auto &l : klog_lines()) out += "<" + std::to_string(l.level) + ">" + l.text + "\n";
  return out;
}
