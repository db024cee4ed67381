// The agent tests' machine: disk sda with one partition, mounted at /mnt/data, the driver
// loaded, the agent's process "zel-agent" and a writer "dd"; temporary files that go with the
// test; the kernel log printed when a case fails. And the few agent steps every case repeats:
// start a session, serve it with one IO thread, stop it, unload through the control device.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "backupdriver/cow_module.h"
#include "kernel/fs.h"
#include "kernel/genhd.h"
#include "kernel/mm.h"
#include "kernel/module.h"
#include "kernel/printk.h"
#include "kernel/super.h"
#include "kernel/uaccess.h"
#include "machine/machine.h"

class agent_machine : public testing::Test {
 protected:
  machine m{50};  // 50 ticks a millisecond: the IO threads' 5,000-tick cycles take 100 ms
  struct simdisk *sda = nullptr;
  struct process *zel = nullptr, *dd = nullptr;
  std::vector<std::string> files;

  // sda with its partition 1 at [start, start + sects), mounted; the driver; the processes.
  void boot(sector_t start, sector_t sects) {
    sda = m.add_disk(sd_disk(0, start + sects), {{start, sects}});
    ASSERT_NE(sda, nullptr);
    ASSERT_EQ(m.mount("/dev/sda1", "/mnt/data"), 0);  // a snapshot is of a mounted device
    ASSERT_EQ(m.load(THIS_MODULE), 0);
    zel = m.process("zel-agent");
    dd = m.process("dd");
  }
  void TearDown() override {
    for (auto &f : files) unlink(f.c_str());
    if (HasFailure()) fprintf(stderr, "%s", klog_dump().c_str());
  }
  // A host path for this test, removed with it (and absent now).
  std::string file(const char *what) {
    files.push_back(testing::TempDir() + "agent." + std::to_string(getpid()) + "." + what);
    unlink(files.back().c_str());
    return files.back();
  }

  // Writes len bytes at byte pos of node in the calling task, through its node (raw device
  // I/O, not cached): bytes written or -errno.
  static long raw_pwrite(const char *node, loff_t pos, const void *buf, size_t len) {
    long fd = sys_open(node, O_RDWR, 0);
    if (fd < 0) return fd;
    unsigned long u = mm_map(current->mm, len, VM_READ | VM_WRITE);
    memcpy(mm_host_addr(current->mm, u, len), buf, len);
    long r = sys_pwrite64((unsigned)fd, u, len, pos);
    mm_unmap(current->mm, u);
    sys_close((unsigned)fd);
    return r;
  }
  // raw_pwrite in a thread of process p.
  long raw_write(struct process *p, const char *node, loff_t pos, const void *buf, size_t len) {
    return m.run(p, [=] { return (int)raw_pwrite(node, pos, buf, len); });
  }

  // Opens the control device and starts a session of sda1 in mode naming backing as its file:
  // the session's id, or 0.
  int start_session(agent &a, int mode, const std::string &backing) {
    int id = 0;
    m.run(zel, [&] {
      struct agent_snapshot snap;
      if (a.open() || a.start("/dev/sda1", MKDEV(8, 1), backing.c_str(), mode, &snap)) return 1;
      id = snap.id;
      return 0;
    });
    return id;
  }
  // start_session with a fresh backing file, handed to the session, and one IO thread of zel
  // lent on a file of its own, waited for until it has joined: the session's id, or 0; *io is
  // the thread.
  int start_served(agent &a, int mode, struct task_struct **io) {
    std::string backing = file("cow"), io_file = file("cow.0");
    int id = start_session(a, mode, backing);
    *io = nullptr;
    if (!id || m.run(zel, [&] { return a.set_backing_file(id, backing.c_str()); })) return 0;
    *io = m.thread(zel, [&a, id, io_file] { return a.serve_io_thread(id, 0, io_file.c_str()); });
    return m.run(zel, [&] { return a.wait_io_thread(id); }) ? 0 : id;
  }
  // Stops session id, waits for its IO thread and closes the agent: the stop's result.
  int stop_served(agent &a, int id, struct task_struct *io) {
    int r = m.run(zel, [&] { return a.stop(id); });
    EXPECT_EQ(m.join(io), 0);
    m.run(zel, [&] {
      a.close();
      return 0;
    });
    return r;
  }
  // How many sessions the driver lists to agent a, or -1.
  int listed(agent &a) {
    return m.run(zel, [&] {
      std::vector<struct session_list> list;
      return a.sessions(&list) ? -1 : (int)list.size();
    });
  }
  // The Unload command, from a control descriptor of its own: its result.
  int unload_ioctl() {
    return m.run(zel, [] {
      long fd = sys_open(XSN_CONTROL_NODE, O_RDWR, 0);
      long r = sys_ioctl((unsigned)fd, Unload, 0);
      sys_close((unsigned)fd);
      return (int)r;
    });
  }
};
