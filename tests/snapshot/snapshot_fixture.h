// A whole machine with one disk of two partitions written raw with a known image, the driver
// loaded and an agent process that starts sessions, lends IO threads and reads the snapshot
// devices; helpers for raw process I/O and for looking at a session's in-flight records.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "backupdriver/chunk.h"
#include "backupdriver/cow.h"
#include "backupdriver/cow_module.h"
#include "backupdriver/session.h"
#include "kernel/fs.h"
#include "kernel/module.h"
#include "kernel/pause.h"
#include "kernel/printk.h"
#include "kernel/uaccess.h"
#include "machine/machine.h"

// sda1 and sda2: 4 MiB each, 64 chunks, 1,024 blocks.
const sector_t snap_part1 = 2048, snap_part2 = 2048 + 8192, snap_part_sects = 8192;

// Byte i of 4 KiB block `block` of a partition in version v; version 0 is the frozen image.
inline unsigned char block_byte(size_t block, int v, size_t i) {
  return (unsigned char)(block * 7 + (size_t)v * 31 + i / 64 + 1);
}
inline void fill_block(unsigned char *b, size_t block, int v) {
  for (size_t i = 0; i < 4096; i++) b[i] = block_byte(block, v, i);
}
// The version of a block read back: v when it matches version v of `block` wholly, else -1.
inline int block_version(const unsigned char *b, size_t block, int max_v) {
  for (int v = 0; v <= max_v; v++) {
    size_t i = 0;
    while (i < 4096 && b[i] == block_byte(block, v, i)) i++;
    if (i == 4096) return v;
  }
  return -1;
}

// Raw process I/O on a block device node, len bytes at pos, blocks of version v (a write):
// bytes moved or -errno. Runs in the calling task.
inline long raw_io(const char *dev, int rw, u64 pos, size_t len, int v, std::vector<unsigned char> *out) {
  std::vector<unsigned char> buf(len);
  if (rw == WRITE)
    for (size_t off = 0; off < len; off += 4096) fill_block(buf.data() + off, (size_t)((pos + off) / 4096), v);
  long fd = sys_open(dev, rw == WRITE ? O_RDWR : O_RDONLY, 0);
  if (fd < 0) return fd;
  unsigned long u = mm_map_host(current->mm, buf.data(), len, VM_READ | VM_WRITE);
  long r = rw == WRITE ? sys_pwrite64((unsigned)fd, u, len, (loff_t)pos) : sys_pread64((unsigned)fd, u, len, (loff_t)pos);
  mm_unmap(current->mm, u);
  sys_close((unsigned)fd);
  if (out) *out = buf;
  return r;
}

class snapshot_machine : public testing::Test {
 protected:
  machine m{50};  // the IO threads' 5,000-tick cycles take 100 ms
  struct simdisk *disk = nullptr;
  struct process *zel = nullptr;
  agent a;
  std::vector<std::string> files;
  std::vector<struct task_struct *> io_threads;
  std::vector<std::string> io_files;  // the IO threads' backing files, in start order

  void SetUp() override {
    if (pause_arm("test:probe", "nobody", 0) == -ENOSYS) GTEST_SKIP() << "built without XSN_TEST_SEAMS";
    pause_release("test:probe");
    disk = m.add_disk(sd_disk(0, snap_part2 + snap_part_sects), {{snap_part1, snap_part_sects}, {snap_part2, snap_part_sects}});
    ASSERT_NE(disk, nullptr);
    ASSERT_EQ(m.load(THIS_MODULE), 0);
    zel = m.process("zel-agent");
    struct process *dd = m.process("dd");
    for (const char *dev : {"/dev/sda1", "/dev/sda2"}) {
      for (size_t b = 0; b < snap_part_sects / 8; b += 16)
        ASSERT_EQ(raw_write(dd, dev, b * 4096, 16 * 4096, 0), 16 * 4096);
    }
    // A session needs a mounted device; nothing here writes through the file system.
    ASSERT_EQ(m.mount("/dev/sda1", "/mnt/one"), 0);
    ASSERT_EQ(m.mount("/dev/sda2", "/mnt/two"), 0);
    ASSERT_EQ(m.run(zel, [&] { return a.open(); }), 0);
  }
  void TearDown() override {
    pause_reset();
    mem_fault_clear();
    if (disk) simdisk_inject_error(disk, READ, 0, 0);
    for (auto &f : files) host_file_set_faults(f.c_str(), nullptr);
    for (int id : started)
      m.run(zel, [&] { return a.stop(id); });
    for (struct task_struct *t : io_threads) m.join(t);
    m.run(zel, [&] {
      a.close();
      return 0;
    });
    for (auto &f : files) unlink(f.c_str());
    if (HasFailure()) fprintf(stderr, "%s", klog_dump().c_str());
  }

  std::string file(const std::string &what) {
    files.push_back(testing::TempDir() + "snapshot_test." + std::to_string(getpid()) + "." + what);
    unlink(files.back().c_str());
    return files.back();
  }

  long raw_write(struct process *p, const char *dev, u64 pos, size_t len, int v) {
    return m.run(p, [=] { return (int)raw_io(dev, WRITE, pos, len, v, nullptr); });
  }
  struct task_struct *raw_write_async(struct process *p, const char *dev, u64 pos, size_t len, int v) {
    return m.thread(p, [=] { return (int)raw_io(dev, WRITE, pos, len, v, nullptr) == (int)len ? 0 : 1; });
  }

  // Starts a session of partition n (1 or 2) from the calling task of the agent's process: its
  // id, or 0.
  std::vector<int> started;
  int start_here(int n, int mode) {
    char dev[16];
    snprintf(dev, sizeof dev, "/dev/sda%d", n);
    std::string backing = file("cow" + std::to_string(n));
    struct agent_snapshot snap;
    if (a.start(dev, MKDEV(8, n), backing.c_str(), mode | USER_SPACE_FILE, &snap)) return 0;
    if (a.set_backing_file(snap.id, backing.c_str())) return 0;
    started.push_back(snap.id);
    return snap.id;
  }
  // Lends session id `threads` IO threads: 0, or 1 when one did not join. Their buffers hold
  // one chunk, so each copy reaches the backing file as the thread serves it.
  int lend(int id, int threads) {
    for (int t = 0; t < threads; t++) {
      std::string f = file("cow" + std::to_string(id) + "." + std::to_string(t));
      io_files.push_back(f);
      io_threads.push_back(m.thread(zel, [this, id, t, f] { return a.serve_io_thread(id, t, f.c_str(), 1 << 16); }));
      if (m.run(zel, [&] { return a.wait_io_thread(id); })) return 1;
    }
    return 0;
  }
  // A session of partition n with `threads` IO threads: its id, or 0.
  int start(int n, int mode, int threads) {
    int id = 0;
    m.run(zel, [&] { return id = start_here(n, mode); });
    return id && !lend(id, threads) ? id : 0;
  }
  int stop(int id) {
    std::erase(started, id);
    return m.run(zel, [&] { return a.stop(id); });
  }

  // The snapshot of session id, len bytes at pos, read by the agent: bytes read or -errno.
  long snap_read(int id, u64 pos, size_t len, std::vector<unsigned char> *out) {
    out->assign(len, 0);
    return m.run(zel, [&] { return (int)a.read_snapshot(id, pos, out->data(), len); });
  }

  // The listed session behind snapshot id (the test holds no reference: only while it runs).
  static struct cow_session *session(int id) {
    down(&session_list_lock);
    struct cow_session *cs = get_cow_session_by_id(id);
    up(&session_list_lock);
    return cs;
  }
  // chunk has no in-flight record, or one that an IO thread has written out and only `held`
  // references keep.
  static bool written_out(struct cow_session *cs, sector_t chunk, int held) {
    unsigned long flags;
    spin_lock_irqsave(&cs->if_lock, flags);
    struct if_chunk *ic = get_if_chunk(&cs->if_table, chunk);
    bool r = !ic || (atomic_read(&ic->processed) > 0 && atomic_read(&ic->count) == held);
    spin_unlock_irqrestore(&cs->if_lock, flags);
    return r;
  }
  template <class F>
  static bool wait_for(F cond, long ms = 10000) {
    for (long i = 0; i < ms; i++) {
      if (cond()) return true;
      usleep(1000);
    }
    return cond();
  }
};

template <class P>
class snapshot_machine_with : public snapshot_machine, public testing::WithParamInterface<P> {};
