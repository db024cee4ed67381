// printk and the kernel log: a ring buffer of lines with their level, callable from any
// context. Tests search it; XSN_KLOG=1 echoes every line to standard error as it is logged.
#pragma once

#include <string>
#include <vector>

#define KERN_ERR "<3>"
#define KERN_WARNING "<4>"
#define KERN_INFO "<6>"
#define KERN_DEBUG "<7>"

// The level marker "<N>" at the start of the text is taken off and kept with the line
// (default 4). Text without a final newline is continued by the next printk of the same task.
int printk(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

struct klog_line {
  int level;
  std::string text;  // without the marker and the newline
};

std::vector<klog_line> klog_lines();
// The lines logged since line number `since` (lines are numbered from 0 at boot or the last
// clear; those the ring dropped are skipped), and in *next the number the next line will get.
std::vector<klog_line> klog_lines_since(unsigned long since, unsigned long *next);
// Number of lines (since the last clear) whose text contains needle.
int klog_count(const char *needle);
bool klog_contains(const char *needle);
void klog_clear();
// The whole log, one "<level>text" per line, for failure reports and the log viewer.
std::string klog_dump();
