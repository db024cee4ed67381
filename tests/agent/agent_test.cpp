// Covers agent/ end to end on a whole machine: a snapshot of a mounted, written device taken through the control device, IO threads lent by the agent, the frozen image read back while the origin changes, the change records of those writes, the session's listing, the stop, and a session that no thread joined.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "backupdriver/cow.h"
#include "backupdriver/cow_module.h"
#include "kernel/genhd.h"
#include "kernel/module.h"
#include "kernel/jiffies.h"
#include "kernel/pause.h"
#include "kernel/printk.h"
#include "kernel/slab.h"
#include "kernel/super.h"
#include "kernel/uaccess.h"
#include "machine/machine.h"
#include "tests/agent/agent_machine.h"

namespace {

const sector_t part_start = 2048, part_sects = 8192;  // 4 MiB: 64 chunks, 1024 blocks
const size_t blocks = part_sects / 8;

void fill(std::vector<unsigned char> &b, size_t block, int version) {
  for (size_t i = 0; i < b.size(); i++) b[i] = (unsigned char)(block * 7 + (size_t)version * 31 + i / 64);
}

class agent_test : public agent_machine {
 protected:
  void SetUp() override {
    boot(part_start, part_sects);
    if (HasFatalFailure()) return;
    ASSERT_EQ(write_all(0), 0);
  }
  // Version v of every block, written through the file system and flushed.
  int write_all(int v) {
    return m.run(dd, [=] {
      std::vector<unsigned char> b(4096);
      for (size_t i = 0; i < blocks; i++) {
        fill(b, i, v);
        if (fs_write("/mnt/data", (loff_t)(i * 4096), b.data(), b.size()) != 4096) return 1;
      }
      return 0;
    });
  }
  int flush() {
    return m.run(dd, [] {
      struct block_device *b = bdget(MKDEV(8, 1));
      int r = fsync_bdev(b);
      bdput(b);
      return r;
    });
  }
  // Rewrites every other block of [first, first + n) as version v through the file system.
  int rewrite(size_t first, size_t n, int v) {
    return m.run(dd, [=] {
      std::vector<unsigned char> b(4096);
      for (size_t i = first; i < first + n; i += 2) {
        fill(b, i, v);
        if (fs_write("/mnt/data", (loff_t)(i * 4096), b.data(), b.size()) != 4096) return 1;
      }
      return 0;
    });
  }
};

TEST_F(agent_test, a_backup_reads_the_frozen_image_while_the_device_is_written) {
  std::string backing = file("cow"), t0 = file("cow.0"), t1 = file("cow.1");
  std::atomic<int> id{0};
  agent a;
  ASSERT_EQ(m.run(zel, [&] {
    struct agent_snapshot snap;
    if (a.open() || a.start("/dev/sda1", MKDEV(8, 1), backing.c_str(), CHANGE_TRACKING | USER_SPACE_FILE, &snap))
      return 1;
    id = snap.id;
    EXPECT_EQ(snap.id, 1);
    EXPECT_EQ(snap.mode & 0x2, 0x2);
    EXPECT_EQ(snap.active_sessions, 1);
    return a.set_backing_file(snap.id, backing.c_str());
  }), 0);
  struct task_struct *io0 = m.thread(zel, [&] { return a.serve_io_thread(id, 0, t0.c_str()); });
  struct task_struct *io1 = m.thread(zel, [&] { return a.serve_io_thread(id, 1, t1.c_str()); });
  ASSERT_EQ(m.run(zel, [&] { return a.wait_io_thread(id) || a.wait_io_thread(id); }), 0);

  // The origin changes after the snapshot: half the blocks of the first 2 MiB, flushed.
  ASSERT_EQ(rewrite(0, blocks / 2, 1), 0);
  ASSERT_EQ(flush(), 0);

  ASSERT_EQ(m.run(zel, [&] {
    std::vector<unsigned char> got(4096), want(4096);
    for (size_t i = 0; i < blocks; i++) {
      if (a.read_snapshot(id, i * 4096, got.data(), got.size()) != 4096) return 1;
      fill(want, i, 0);
      if (got != want) {
        ADD_FAILURE() << "block " << i << " of the snapshot is not the one frozen";
        return 1;
      }
    }
    std::vector<struct session_list> list;
    EXPECT_EQ(a.sessions(&list), 0);
    EXPECT_EQ(list.size(), 1u);
    if (!list.empty()) {
      EXPECT_EQ((u64)list[0].changed_blocks, 32u);  // the chunks of the first 2 MiB
    }

    // Every rewrite is a change record of sda1, with tracking intact.
    std::vector<struct change_record_usr> records;
    int tracking = 0, inqueue = 0;
    a.unblock_changed_records();
    EXPECT_GT(a.changed_records(&records, 4096, &tracking, &inqueue), 0);
    EXPECT_EQ(tracking, 1);
    u64 sectors = 0;
    for (auto &r : records) {
      EXPECT_EQ(r.minor, 1);
      EXPECT_LT((u64)r.start_sector, part_sects / 2);
      sectors += r.num_sectors;
    }
    EXPECT_EQ(sectors, blocks / 4 * 8);

    std::string name;
    EXPECT_EQ(a.stop(id, &name), 0);
    EXPECT_EQ(name, backing);
    return 0;
  }), 0);
  EXPECT_EQ(m.join(io0), 0);
  EXPECT_EQ(m.join(io1), 0);
  EXPECT_TRUE(klog_contains("xsn: INFO: xsn session xsn1 stopped."));
}

TEST_F(agent_test, a_session_without_io_threads_is_given_up) {
  std::string backing = file("cow");
  agent a;
  int id = start_session(a, USER_SPACE_FILE, backing);
  ASSERT_EQ(id, 1);
  ASSERT_EQ(rewrite(0, 64, 2), 0);  // captured chunks queue for a thread that never comes
  ASSERT_EQ(flush(), 0);
  ASSERT_EQ(m.run(zel, [&] {
    EXPECT_EQ(a.no_thread_shutdown(id), -1);
    std::string reason;
    EXPECT_EQ(a.session_error(id, &reason), 0);
    EXPECT_EQ(reason, "NO ERROR");  // stopped: no such session any more
    std::vector<struct session_list> list;
    EXPECT_EQ(a.sessions(&list), 0);
    EXPECT_TRUE(list.empty());
    a.close();
    return 0;
  }), 0);
  EXPECT_TRUE(klog_contains("xsn: ERROR: xsnap session xsn1 had no threads running, shutting down!"));
}

TEST_F(agent_test, a_mounted_snapshot_device_holds_off_stop_and_unload_until_it_is_unmounted) {
  agent a;
  struct task_struct *io;
  int id = start_served(a, USER_SPACE_FILE, &io);
  ASSERT_EQ(id, 1);
  ASSERT_EQ(sys_mknod("/dev/xsn1", S_IFBLK, MKDEV(121, 1)), 0);
  ASSERT_EQ(m.mount("/dev/xsn1", "/mnt/snap", MS_RDONLY), 0);  // by a process that is not the agent

  unsigned long start = jiffies;
  ASSERT_EQ(m.run(zel, [&] { return a.stop(id); }), -1);
  EXPECT_GE(jiffies - start, 1000ul * 5);  // 1,000 tries 5 ms apart
  EXPECT_TRUE(klog_contains("xsn: ERROR: Can not stop mounted xsn session xsn1, please unmount and try again."));
  ASSERT_EQ(unload_ioctl(), -1);
  EXPECT_TRUE(klog_contains("xsn: ERROR: could not stop all xsn sessions!"));
  ASSERT_EQ(m.run(zel, [&] {
    struct agent_snapshot snap;
    return a.start("/dev/sda1", MKDEV(8, 1), file("cow2").c_str(), USER_SPACE_FILE, &snap);
  }), -1);
  EXPECT_TRUE(klog_contains("xsn: ERROR: Driver is currently not accepting new Xsnap sessions request."));

  ASSERT_EQ(m.umount("/mnt/snap"), 0);
  EXPECT_EQ(stop_served(a, id, io), 0);
}

TEST_F(agent_test, the_origin_and_its_change_records_answer_at_once_while_a_stop_waits_for_its_snapshot_device) {
  agent a;
  struct task_struct *io;
  int id = start_served(a, CHANGE_TRACKING | USER_SPACE_FILE, &io);
  ASSERT_EQ(id, 1);
  ASSERT_EQ(rewrite(0, 8, 3), 0);
  ASSERT_EQ(flush(), 0);
  ASSERT_EQ(sys_mknod("/dev/xsn1", S_IFBLK, MKDEV(121, 1)), 0);
  ASSERT_EQ(m.mount("/dev/xsn1", "/mnt/snap", MS_RDONLY), 0);

  // The stop waits 5,000 ticks for the mounted device; a reader asking for no record comes
  // in 1,000 ticks into that wait, then the origin's writers, raw and through the file system.
  std::atomic<unsigned long> stop_began{0};
  struct task_struct *stopper = m.thread(zel, [&] {
    stop_began = jiffies;
    return a.stop(id);
  });
  unsigned long asked = 0, answered = 0;
  int n = -2, tracking = -1;
  ASSERT_EQ(m.run(zel, [&] {
    while (!stop_began.load()) msleep(1);
    msleep(1000);
    std::vector<struct change_record_usr> none;
    asked = jiffies;
    n = a.changed_records(&none, 0, &tracking);
    answered = jiffies;
    return 0;
  }), 0);
  std::vector<unsigned char> b(4096);
  fill(b, 40, 4);
  EXPECT_EQ(raw_write(dd, "/dev/sda1", 40 * 4096, b.data(), b.size()), 4096);
  EXPECT_EQ(rewrite(48, 2, 4), 0);
  EXPECT_EQ(flush(), 0);
  unsigned long written = jiffies;
  EXPECT_EQ(m.join(stopper), -1);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(tracking, 1);
  // Far below the 3,000 ticks and more the stop still waits when the reader comes.
  EXPECT_LT(answered - asked, 1000ul) << "the reader waited behind the stop";
  EXPECT_LT(written - stop_began.load(), 5000ul) << "the writers waited behind the stop";

  ASSERT_EQ(m.umount("/mnt/snap"), 0);
  EXPECT_EQ(stop_served(a, id, io), 0);
}

// Writers keep the origin busy through every start and stop, so copies are made while the IO
// threads decide to leave: every stop returns and leaves no copied page behind.
TEST_F(agent_test, stop_cycles_under_writers_always_return) {
  std::atomic<int> done{0};
  std::vector<struct task_struct *> writers;
  for (int w = 0; w < 3; w++)
    writers.push_back(m.thread(dd, [&, w] {
      std::vector<unsigned char> b(4096);
      for (int v = 10; !done.load(); v++) {
        for (size_t i = (size_t)w; i < blocks && !done.load(); i += 37) {
          fill(b, i, v);
          if (fs_write("/mnt/data", (loff_t)(i * 4096), b.data(), b.size()) != 4096) return 1;
        }
        struct block_device *bd = bdget(MKDEV(8, 1));
        fsync_bdev(bd);
        bdput(bd);
      }
      return 0;
    }));
  agent a;
  ASSERT_EQ(m.run(zel, [&] { return a.open(); }), 0);
  for (int cycle = 0; cycle < 12; cycle++) {
    SCOPED_TRACE(cycle);
    std::string backing = file("cow"), t0 = file("cow.0"), t1 = file("cow.1");
    int id = 0;
    ASSERT_EQ(m.run(zel, [&] {
      struct agent_snapshot snap;
      if (a.start("/dev/sda1", MKDEV(8, 1), backing.c_str(), USER_SPACE_FILE, &snap)) return 1;
      id = snap.id;
      return a.set_backing_file(id, backing.c_str());
    }), 0);
    struct task_struct *io0 = m.thread(zel, [&, id] { return a.serve_io_thread(id, 0, t0.c_str()); });
    struct task_struct *io1 = m.thread(zel, [&, id] { return a.serve_io_thread(id, 1, t1.c_str()); });
    ASSERT_EQ(m.run(zel, [&] { return a.wait_io_thread(id) || a.wait_io_thread(id); }), 0);
    msleep((unsigned)(cycle % 4) * 3);
    ASSERT_EQ(m.run(zel, [&] { return a.stop(id); }), 0);
    EXPECT_EQ(m.join(io0), 0);
    EXPECT_EQ(m.join(io1), 0);
    EXPECT_EQ(atomic_read(&total_cow_pages), 0);
  }
  done = 1;
  for (struct task_struct *t : writers) EXPECT_EQ(m.join(t), 0);
  m.run(zel, [&] {
    a.close();
    return 0;
  });
}

// The freeze of a start that cannot write out the acknowledged writes fails the start as a
// freeze does, leaving nothing behind; the next start has those writes in its snapshot.
TEST_F(agent_test, a_start_whose_freeze_cannot_write_out_fails_and_the_next_one_holds_the_writes) {
  if (pause_arm("start:before-freeze", "zel-agent") == -ENOSYS) GTEST_SKIP() << "built without test seams";
  make_request_fn *own = simdisk_queue(sda)->make_request_fn;
  std::string backing = file("cow");
  agent a;
  struct task_struct *starter = m.thread(zel, [&] {
    struct agent_snapshot snap;
    return a.open() ? 1 : a.start("/dev/sda1", MKDEV(8, 1), backing.c_str(), USER_SPACE_FILE, &snap);
  });
  ASSERT_EQ(pause_wait_parked("start:before-freeze", 1, 10000), 0);
  struct mem_fault no_bio = {};
  no_bio.cache = "bio-1";  // one dirty block: the write-out's only bio
  mem_fault_set(&no_bio);
  ASSERT_EQ(rewrite(0, 1, 1), 0);  // acknowledged before the snapshot is taken
  pause_release("start:before-freeze");
  int started = m.join(starter);
  mem_fault_clear();
  EXPECT_EQ(started, -1);
  EXPECT_TRUE(klog_contains("xsn: ERROR: could not freeze block device (8,1)."));
  EXPECT_EQ(simdisk_queue(sda)->make_request_fn, own);
  EXPECT_EQ(listed(a), 0);
  m.run(zel, [&] {
    a.close();
    return 0;
  });

  agent b;
  struct task_struct *io;
  int id = start_served(b, USER_SPACE_FILE, &io);
  ASSERT_GT(id, 0);
  ASSERT_EQ(rewrite(0, 1, 2), 0);
  ASSERT_EQ(flush(), 0);
  EXPECT_EQ(m.run(zel, [&] {
    std::vector<unsigned char> got(4096), want(4096);
    fill(want, 0, 1);
    return b.read_snapshot(id, 0, got.data(), got.size()) == 4096 && got == want ? 0 : 1;
  }), 0) << "the snapshot misses a write acknowledged before its start";
  EXPECT_EQ(stop_served(b, id, io), 0);
}

// A partition whose size is no multiple of the chunk size and that ends where the disk ends:
// its last chunk holds 100 sectors, the last of them half a page.
class odd_partition_test : public agent_machine {
 protected:
  static const sector_t start = 2048, sects = 4096 + 100;

  static unsigned char byte(u64 pos, int version) { return (unsigned char)((pos >> 9) * 11 + pos % 251 + version * 97); }

  void SetUp() override {
    boot(start, sects);
    if (HasFatalFailure()) return;
    ASSERT_EQ(write(0, sects, 0), 0);
  }
  // Sectors [first, first + n) of sda1 as version v, written through its node (raw device
  // I/O, not cached).
  int write(sector_t first, sector_t n, int v) {
    std::vector<unsigned char> b(n * 512);
    for (size_t i = 0; i < b.size(); i++) b[i] = byte(first * 512 + i, v);
    return raw_write(dd, "/dev/sda1", (loff_t)(first * 512), b.data(), b.size()) == (long)b.size() ? 0 : 1;
  }
};

TEST_F(odd_partition_test, a_partition_of_odd_size_at_the_end_of_the_disk_snapshots_whole) {
  agent a;
  struct task_struct *io;
  int id = start_served(a, USER_SPACE_FILE, &io);
  ASSERT_EQ(id, 1);

  // The first write to the last chunk captures it; the second goes to its last sector.
  ASSERT_EQ(write(4096 + 8, 16, 1), 0);
  ASSERT_EQ(write(sects - 1, 1, 2), 0);
  ASSERT_EQ(write(0, 8, 3), 0);

  ASSERT_EQ(m.run(zel, [&] {
    std::vector<unsigned char> got(sects * 512);
    if (a.read_snapshot(id, 0, got.data(), got.size()) != (long)got.size()) return 1;
    for (size_t i = 0; i < got.size(); i++)
      if (got[i] != byte(i, 0)) {
        ADD_FAILURE() << "byte " << i << " of the snapshot is not the one frozen";
        return 1;
      }
    std::string reason = "?";
    EXPECT_EQ(a.session_error(id, &reason), 0);
    EXPECT_EQ(reason, "");
    return 0;
  }), 0);
  EXPECT_EQ(stop_served(a, id, io), 0);
  EXPECT_FALSE(klog_contains("beyond end of device"));
  EXPECT_FALSE(klog_contains("could not copy chunk"));
}

TEST_F(agent_test, the_drivers_own_devices_are_refused_as_backing_files) {
  std::string backing = file("cow"), t0 = file("cow.0");
  agent a;
  int id = start_session(a, USER_SPACE_FILE, backing);
  ASSERT_EQ(id, 1);
  ASSERT_EQ(sys_mknod("/dev/xsn1", S_IFBLK, MKDEV(121, 1)), 0);

  // The session's own snapshot device and its hooked origin, for the session and for a thread.
  for (const char *dev : {"/dev/xsn1", "/dev/sda1"}) {
    SCOPED_TRACE(dev);
    klog_clear();
    EXPECT_EQ(m.run(zel, [&] { return a.set_backing_file(id, dev); }), -EIO);
    EXPECT_TRUE(klog_contains("xsn: ERROR: cow file for xsn session with id: 1 is a device of this driver, refused."));
    EXPECT_EQ(m.run(zel, [&] { return a.serve_io_thread(id, 0, dev); }), 1);
    EXPECT_TRUE(klog_contains("xsn: ERROR: IO thread (0) file is a device of this driver, thread exiting."));
  }
  ASSERT_EQ(m.run(zel, [&] { return a.set_backing_file(id, backing.c_str()); }), 0);
  struct task_struct *io = m.thread(zel, [&] { return a.serve_io_thread(id, 0, t0.c_str()); });
  ASSERT_EQ(m.run(zel, [&] { return a.wait_io_thread(id); }), 0);

  ASSERT_EQ(rewrite(0, 64, 4), 0);
  ASSERT_EQ(flush(), 0);
  ASSERT_EQ(m.run(zel, [&] {
    std::vector<unsigned char> got(4096), want(4096);
    for (size_t i = 0; i < 64; i++) {
      if (a.read_snapshot(id, i * 4096, got.data(), got.size()) != 4096) return 1;
      fill(want, i, 0);
      if (got != want) return 1;
    }
    std::string reason = "?";
    EXPECT_EQ(a.session_error(id, &reason), 0);
    EXPECT_EQ(reason, "");
    return 0;
  }), 0);
  EXPECT_EQ(stop_served(a, id, io), 0);
}

// A disk that holds a live session's backing store cannot be snapshotted: the session's IO
// threads write there past the hook. Here sdb's whole-disk node serves session 1, as its
// backing file or as its IO thread's file, and a start on sdb1 is refused until that ends.
TEST_F(agent_test, a_disk_holding_a_live_sessions_backing_store_is_refused_for_a_snapshot) {
  ASSERT_NE(m.add_disk(sd_disk(1, part_start + part_sects), {{part_start, part_sects}}), nullptr);
  ASSERT_EQ(m.mount("/dev/sdb1", "/mnt/b"), 0);
  const struct {
    const char *what;
    bool cow_file_on_sdb, thread_file_on_sdb;
  } cases[] = {{"backing file", true, false}, {"IO thread file", false, true}};
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    klog_clear();
    std::string backing = file("cow"), t0 = file("cow.0");
    agent a, b;
    int id = start_session(a, USER_SPACE_FILE, backing);
    ASSERT_GT(id, 0);
    ASSERT_EQ(m.run(zel, [&] { return a.set_backing_file(id, c.cow_file_on_sdb ? "/dev/sdb" : backing.c_str()); }), 0);
    const char *io_file = c.thread_file_on_sdb ? "/dev/sdb" : t0.c_str();
    struct task_struct *io = m.thread(zel, [&a, id, io_file] { return a.serve_io_thread(id, 0, io_file); });
    ASSERT_EQ(m.run(zel, [&] { return a.wait_io_thread(id); }), 0);

    ASSERT_EQ(m.run(zel, [&] { return b.open(); }), 0);
    auto start_sdb1 = [&] {
      return m.run(zel, [&] {
        struct agent_snapshot snap;
        int r = b.start("/dev/sdb1", MKDEV(8, 17), file("cow.b").c_str(), USER_SPACE_FILE, &snap);
        return r ? r : snap.id;
      });
    };
    EXPECT_EQ(start_sdb1(), -1);
    EXPECT_TRUE(klog_contains("xsn: ERROR: device (8,17) holds the backing file of an active session, refused."));
    EXPECT_EQ(stop_served(a, id, io), 0);
    int other = start_sdb1();
    EXPECT_GT(other, 0) << "refused after the session ended";
    EXPECT_EQ(m.run(zel, [&] {
      int r = b.stop(other);
      b.close();
      return r;
    }), 0);
  }
}

// The other order: an IO thread that joins while a start of its file's disk is under way. Its
// file is looked at before that start has hooked the disk, and the start, holding workLock,
// has looked at the threads' files before this one is among them: the join must look at the
// listed sessions itself once it has workLock. Here session 1 snapshots sdb1 and its thread
// brings an sda node while a start of sda1 is parked past its own check; the chunks sdb1's
// writes capture would otherwise go into sda1 past the hook, under that snapshot.
TEST_F(agent_test, an_io_thread_joining_with_a_file_on_a_disk_a_start_snapshots_is_refused) {
  // Session 1 is another agent's, whose start does not stop where the one of sda1 is parked.
  if (pause_arm("start:before-freeze", "zel-agent") == -ENOSYS) GTEST_SKIP() << "built without test seams";
  pause_release("start:before-freeze");
  struct process *zel_b = m.process("zel-b");
  ASSERT_NE(m.add_disk(sd_disk(1, part_start + part_sects), {{part_start, part_sects}}), nullptr);
  ASSERT_EQ(m.mount("/dev/sdb1", "/mnt/b"), 0);
  for (const char *node : {"/dev/sda1", "/dev/sda"}) {
    SCOPED_TRACE(node);
    klog_clear();
    ASSERT_EQ(write_all(0), 0);
    std::string backing_a = file("cow.a"), backing_b = file("cow.b"), t0 = file("cow.a0");
    agent a, b;
    int id_b = m.run(zel_b, [&] {
      struct agent_snapshot snap;
      if (b.open() || b.start("/dev/sdb1", MKDEV(8, 17), backing_b.c_str(), USER_SPACE_FILE, &snap)) return 0;
      return b.set_backing_file(snap.id, backing_b.c_str()) ? 0 : snap.id;
    });
    ASSERT_GT(id_b, 0);

    ASSERT_EQ(pause_arm("start:before-freeze", "zel-agent"), 0);
    struct task_struct *starter = m.thread(zel, [&] {
      struct agent_snapshot snap;
      if (a.open() || a.start("/dev/sda1", MKDEV(8, 1), backing_a.c_str(), USER_SPACE_FILE, &snap)) return 0;
      return snap.id;
    });
    ASSERT_EQ(pause_wait_parked("start:before-freeze", 1, 10000), 0);
    struct task_struct *io_b = m.thread(zel_b, [&b, id_b, node] { return b.serve_io_thread(id_b, 0, node); });
    for (int ms = 0; workLock.waiters.load() == 0 && ms < 10000; ms++) usleep(1000);
    EXPECT_EQ(workLock.waiters.load(), 1) << "the join waits for the start";
    pause_release("start:before-freeze");
    int id_a = m.join(starter);
    ASSERT_GT(id_a, 0);
    ASSERT_EQ(m.run(zel, [&] { return a.set_backing_file(id_a, backing_a.c_str()); }), 0);
    struct task_struct *io_a = m.thread(zel, [&a, id_a, t0] { return a.serve_io_thread(id_a, 0, t0.c_str()); });
    ASSERT_EQ(m.run(zel, [&] { return a.wait_io_thread(id_a); }), 0);
    ASSERT_EQ(m.run(zel_b, [&] { return b.wait_io_thread(id_b); }), 0);

    // Every chunk of sdb1 is captured: 4 MiB for session 1's thread to write into its file.
    ASSERT_EQ(m.run(dd, [] {
      std::vector<unsigned char> w(4096, 0xee);
      for (size_t i = 0; i < blocks; i += 16)
        if (raw_pwrite("/dev/sdb1", (loff_t)(i * 4096), w.data(), w.size()) != 4096) return 1;
      return 0;
    }), 0);
    int shut = m.run(zel_b, [&] { return b.no_thread_shutdown(id_b); });
    EXPECT_EQ(shut, -1) << "session 1 got a thread";
    if (!shut) {
      EXPECT_EQ(m.run(zel_b, [&] { return b.stop(id_b); }), 0);
    }
    EXPECT_EQ(m.join(io_b), 1);
    char refused[128];
    snprintf(refused, sizeof refused, "xsn: ERROR: IO thread (0) file is on the disk of xsn session xsn%d, thread exiting.",
             id_a);
    EXPECT_TRUE(klog_contains(refused));

    EXPECT_EQ(m.run(zel, [&] {
      std::vector<unsigned char> got(4096), want(4096);
      size_t changed = 0;
      for (size_t i = 0; i < blocks; i++) {
        if (a.read_snapshot(id_a, i * 4096, got.data(), got.size()) != 4096) return -1;
        fill(want, i, 0);
        if (got != want) changed++;
      }
      return (int)changed;
    }), 0) << "blocks of the snapshot of sda1 changed";
    EXPECT_EQ(stop_served(a, id_a, io_a), 0);
    m.run(zel_b, [&] {
      b.close();
      return 0;
    });
  }
}

// The IO threads serve until a stop succeeds: a stop refused for want of memory is tried again
// for 2 s. One refusal is not seen by the caller; refusals for longer fail the stop, and the
// session goes on as it was, to be stopped later.
TEST_F(agent_test, a_stop_refused_for_want_of_memory_is_retried_for_2_s) {
  const struct {
    const char *what;
    long fail;  // the stop's records refused, from the next (0: all of them)
    int result;
  } cases[] = {{"one refusal", 1, 0}, {"refused throughout", 0, -1}};
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    klog_clear();
    agent a;
    struct task_struct *io;
    int id = start_served(a, USER_SPACE_FILE, &io);
    ASSERT_GT(id, 0);
    struct mem_fault f = {};
    f.nth = c.fail;
    f.gfp_any = __GFP_FS;  // the control records; the request paths ask without it
    mem_fault_set(&f);
    std::string name = "unchanged";
    unsigned long began = jiffies;
    EXPECT_EQ(m.run(zel, [&] { return a.stop(id, &name); }), c.result);
    unsigned long took = jiffies - began;
    mem_fault_clear();
    EXPECT_TRUE(klog_contains("xsn: ERROR: Could not allocate kernel snapshot request."));
    if (c.result == 0) {
      EXPECT_NE(name, "unchanged");
      EXPECT_EQ(m.join(io), 0);
      m.run(zel, [&] {
        a.close();
        return 0;
      });
      continue;
    }
    EXPECT_GE(took, 2000ul);
    EXPECT_LT(took, 5000ul);
    EXPECT_EQ(name, "unchanged");
    EXPECT_FALSE(klog_contains("stopping xsn session"));
    // Still listed, still serving the frozen image.
    ASSERT_EQ(rewrite(0, 2, 5), 0);
    ASSERT_EQ(flush(), 0);
    EXPECT_EQ(listed(a), 1);
    EXPECT_EQ(m.run(zel, [&] {
      std::vector<unsigned char> got(4096), want(4096);
      fill(want, 0, 0);
      return a.read_snapshot(id, 0, got.data(), got.size()) == 4096 && got == want ? 0 : 1;
    }), 0);
    EXPECT_EQ(stop_served(a, id, io), 0);
  }
}

}  // namespace
