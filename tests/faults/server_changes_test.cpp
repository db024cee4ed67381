// The xsnd daemon's change records around losses and starts. The driver's "tracking" answer is
// one flag for all tracked devices and says nothing about which one lost records, so a drain
// for a device must pass a loss on even when no record of that device came with it: the lost
// write left no record at all, or only other devices' records were queued. And a write whose
// record went to the backup before a start must be in the snapshot.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "drivers/disk.h"
#include "kernel/printk.h"
#include "kernel/sched.h"
#include "kernel/slab.h"
#include "tests/faults/server_fixture.h"
#include "tools/zel_backup/remote.h"

namespace {

using json = nlohmann::json;

class server_changes : public xsnd_server_test {
 protected:
  json changes(const char *device, int max = 4096) {
    return command({{"cmd", "changes"}, {"device", device}, {"max", max}, {"wait", false}});
  }
  // One page written and flushed through the origin export, in a client thread of its own.
  void write_page(const char *device, uint64_t offset) {
    std::thread([&] {
      std::vector<char> page(4096, 'w');
      auto e = xsnd_find(d, device);
      ASSERT_TRUE(e);
      EXPECT_EQ(xsnd_pwrite(d, *e, page.data(), (uint32_t)page.size(), offset), 0);
      EXPECT_EQ(xsnd_flush(d, *e), 0);
    }).join();
  }
  // The write's change record cannot be had: the driver suspends the device's tracking.
  void write_page_losing_its_record(const char *device, uint64_t offset) {
    struct mem_fault f = {};
    f.nth = 1;
    f.count = 2;  // the allocation and its retry
    f.cache = "zel_record_cache";
    mem_fault_set(&f);
    write_page(device, offset);
    EXPECT_EQ(mem_fault_hits(), 2) << "the write's record was not refused";
    mem_fault_clear();
  }
};

TEST_F(server_changes, a_lost_record_is_reported_whatever_else_the_drain_brings) {
  struct {
    const char *name;
    bool other_device_written;  // a record of sda2 is queued behind the lost one of sda1
  } cases[] = {{"nothing else queued", false}, {"only another device's record queued", true}};
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    int id1 = start("sda1"), id2 = start("sda2");
    ASSERT_GT(id1, 0);
    ASSERT_GT(id2, 0);
    // The starts cleared any earlier loss; what is queued now goes.
    changes("sda1");
    changes("sda2");
    EXPECT_EQ(changes("sda1").value("tracking", -1), 1);

    write_page_losing_its_record("sda1", 64 << 10);
    if (c.other_device_written) write_page("sda2", 128 << 10);

    json r = changes("sda1");
    ASSERT_TRUE(r.value("ok", false)) << r.dump();
    EXPECT_EQ(r["records"].size(), 0u) << r.dump();
    EXPECT_EQ(r.value("tracking", -1), 0) << "sda1's write went unrecorded, yet its tracking is reported complete";
    // sda2's record, if any, was kept for sda2; whether sda2 lost one the driver cannot say.
    r = changes("sda2");
    EXPECT_EQ(r["records"].size(), c.other_device_written ? 1u : 0u) << r.dump();
    EXPECT_EQ(r.value("tracking", -1), 0) << r.dump();

    EXPECT_TRUE(command({{"cmd", "stop"}, {"id", id1}}).value("ok", false));
    EXPECT_TRUE(command({{"cmd", "stop"}, {"id", id2}}).value("ok", false));
  }
}

// Records kept for a device from an earlier drain may fill a reply alone; the driver's queue
// must still be counted in inqueue, or a client that drains until it reads 0 stops with records
// of the device left in the driver.
TEST_F(server_changes, a_reply_filled_by_kept_records_still_counts_the_drivers_queue) {
  int id1 = start("sda1"), id2 = start("sda2");
  ASSERT_GT(id1, 0);
  ASSERT_GT(id2, 0);
  changes("sda1");
  changes("sda2");
  write_page("sda2", 0);
  EXPECT_EQ(changes("sda1")["records"].size(), 0u);  // sda2's record is kept for it
  write_page("sda2", 128 << 10);

  json r = changes("sda2", 1);
  ASSERT_TRUE(r.value("ok", false)) << r.dump();
  ASSERT_EQ(r["records"].size(), 1u) << r.dump();
  EXPECT_EQ(r["records"][0].value("start", 1ull), 0ull) << "the kept record goes first: " << r.dump();
  EXPECT_GE(r.value("inqueue", 0), 1) << "the second write's record went uncounted: " << r.dump();
  r = changes("sda2");
  ASSERT_EQ(r["records"].size(), 1u) << r.dump();
  EXPECT_EQ(r["records"][0].value("start", 0ull), 256ull) << r.dump();
  EXPECT_EQ(r.value("inqueue", -1), 0) << r.dump();

  EXPECT_TRUE(command({{"cmd", "stop"}, {"id", id1}}).value("ok", false));
  EXPECT_TRUE(command({{"cmd", "stop"}, {"id", id2}}).value("ok", false));
}

// A start on the device clears the driver's record of the loss: the daemon must have taken
// it in before, and tell the next drain all the same, with the records queued before the start.
TEST_F(server_changes, a_loss_before_a_start_is_still_reported_after_it) {
  int id = start("sda1");
  ASSERT_GT(id, 0);
  changes("sda1");
  write_page("sda1", 0);
  write_page_losing_its_record("sda1", 64 << 10);
  EXPECT_TRUE(command({{"cmd", "stop"}, {"id", id}}).value("ok", false));
  id = start("sda1");
  ASSERT_GT(id, 0);
  json r = changes("sda1", 65536);  // the most a client may ask for
  ASSERT_TRUE(r.value("ok", false)) << r.dump();
  EXPECT_EQ(r["records"].size(), 1u) << r.dump();
  EXPECT_EQ(r.value("tracking", -1), 0) << "the write lost before the start went unreported";
  r = changes("sda1");
  EXPECT_EQ(r.value("tracking", -1), 1) << "the loss was reported once; tracking goes on complete: " << r.dump();
  EXPECT_TRUE(command({{"cmd", "stop"}, {"id", id}}).value("ok", false));
}

// The drain before a start may fail (here the driver has no memory for its answer): the start
// still clears the driver's record of an earlier loss, which must then be reported all the same.
TEST_F(server_changes, a_loss_before_a_start_whose_drain_failed_is_still_reported) {
  int id = start("sda1");
  ASSERT_GT(id, 0);
  EXPECT_TRUE(command({{"cmd", "stop"}, {"id", id}}).value("ok", false));
  changes("sda1");
  write_page_losing_its_record("sda1", 64 << 10);

  klog_clear();
  struct mem_fault f = {};
  f.nth = 1;
  f.count = 1;
  f.gfp_any = __GFP_FS;  // the first sleeping allocation: the driver's answer to the drain
  mem_fault_set(&f);
  id = start("sda1");
  EXPECT_EQ(mem_fault_hits(), 1);
  mem_fault_clear();
  ASSERT_GT(id, 0);
  ASSERT_TRUE(klog_contains("Could not allocate cru.")) << "the start's drain did not fail";
  json r = changes("sda1");
  ASSERT_TRUE(r.value("ok", false)) << r.dump();
  EXPECT_EQ(r.value("tracking", -1), 0) << "the write lost before the start went unreported: " << r.dump();
  EXPECT_TRUE(command({{"cmd", "stop"}, {"id", id}}).value("ok", false));
}

// A backup chain follows a device from drain to drain: the next one goes on from the last one
// when it says tracking is complete and its count of records handed out begins where the last
// one ended. A loss the start of another client took in, and another client's drain then
// reported, is gone from the daemon: the chain's next drain must not go on as if nothing was
// lost, so the report counts as handed out like a record.
TEST_F(server_changes, a_loss_reported_to_another_client_breaks_a_chain_that_did_not_see_it) {
  struct {
    const char *name;
    bool other_written;  // the other client's drain also takes a record of sda1
  } cases[] = {{"the loss alone", false}, {"the loss and a record", true}};
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    int id = start("sda1");
    ASSERT_GT(id, 0);
    EXPECT_TRUE(command({{"cmd", "stop"}, {"id", id}}).value("ok", false));
    json r = changes("sda1");  // the chain's last drain
    ASSERT_EQ(r.value("tracking", -1), 1) << r.dump();
    const uint64_t at = r.value("taken_before", 0ull) + r["records"].size();

    write_page_losing_its_record("sda1", 64 << 10);
    id = start("sda1");  // another client's: the daemon takes the loss in
    ASSERT_GT(id, 0);
    EXPECT_TRUE(command({{"cmd", "stop"}, {"id", id}}).value("ok", false));
    if (c.other_written) write_page("sda1", 0);
    r = changes("sda1");  // and another client's drain reports it
    EXPECT_EQ(r.value("tracking", -1), 0) << r.dump();

    r = changes("sda1");  // the chain's next drain
    ASSERT_TRUE(r.value("ok", false)) << r.dump();
    const bool goes_on = r.value("tracking", -1) == 1 && r.value("taken_before", ~0ull) == at;
    EXPECT_FALSE(goes_on) << "the chain's next drain hides the loss another client was told of: " << r.dump();
  }
}

// A backup's drain over the control socket ends its count of the records handed out where the
// daemon's next reply begins, also when it was told of lost records (which count as one): a
// full backup after such a report must be able to carry the chain on.
class server_changes_socket : public server_changes {
 protected:
  void SetUp() override {
    with_control = true;
    server_changes::SetUp();
  }
};

TEST_F(server_changes_socket, a_backup_drain_told_of_a_loss_ends_its_count_where_the_next_begins) {
  int id = start("sda1");
  ASSERT_GT(id, 0);
  EXPECT_TRUE(command({{"cmd", "stop"}, {"id", id}}).value("ok", false));
  write_page_losing_its_record("sda1", 64 << 10);
  id = start("sda1");  // the daemon takes the loss in; the driver forgets it
  ASSERT_GT(id, 0);
  EXPECT_TRUE(command({{"cmd", "stop"}, {"id", id}}).value("ok", false));

  remote_source src(dir + "/ctl", dir + "/nbd", "sda1");
  uint64_t records = 0;
  drain_result told = src.drain([&](uint64_t, uint64_t) { records++; });
  EXPECT_FALSE(told.complete);
  write_page("sda1", 0);
  drain_result next = src.drain([&](uint64_t, uint64_t) { records++; });
  EXPECT_TRUE(next.complete);
  EXPECT_EQ(records, 1u);
  EXPECT_EQ(next.taken_before, told.taken_after) << "the drains' counts do not follow on";
  EXPECT_EQ(next.taken_after, next.taken_before + 1);
}

// A client waiting for records holds the daemon's drain; a tracking start, which drains first,
// must not wait behind it for records that may never come.
TEST_F(server_changes, a_tracking_start_is_not_held_up_by_a_client_waiting_for_records) {
  std::thread waiter([&] {
    json r = command({{"cmd", "changes"}, {"device", "sda2"}, {"max", 10}, {"wait", true}});
    EXPECT_TRUE(r.value("ok", false)) << r.dump();
  });
  usleep(100 * 1000);  // the waiter is in the driver by now, or soon: either way it is released
  auto started = std::async(std::launch::async, [&] { return start("sda1"); });
  bool returned = started.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  EXPECT_TRUE(returned) << "the start waited behind the waiting client";
  while (started.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready)
    command({{"cmd", "unblock"}});  // lets a held-up start finish
  waiter.join();
  int id = started.get();
  EXPECT_GT(id, 0);
  EXPECT_TRUE(command({{"cmd", "stop"}, {"id", id}}).value("ok", false));
}

// A client waiting for records (for as many as it asks, which may take for ever) must not hold
// up another client's drain that does not wait, such as a backup's just before its start; and
// the waiter goes on waiting for what it asked once that drain is through.
TEST_F(server_changes, a_drain_without_wait_is_not_held_up_by_a_client_waiting_for_records) {
  const int id = start("sda1");
  ASSERT_GT(id, 0);
  write_page("sda1", 0);
  std::atomic<bool> waiting{true};
  json waited;
  std::thread waiter([&] {
    waited = command({{"cmd", "changes"}, {"device", "sda2"}, {"max", 10}, {"wait", true}});
    waiting = false;
  });
  usleep(100 * 1000);  // the waiter is in the driver by now, or soon
  auto drained = std::async(std::launch::async, [&] { return changes("sda1"); });
  bool returned = drained.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  EXPECT_TRUE(returned) << "the drain waited behind the waiting client";
  while (drained.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready)
    command({{"cmd", "unblock"}});  // lets a held-up drain finish
  json r = drained.get();
  EXPECT_TRUE(r.value("ok", false)) << r.dump();
  ASSERT_EQ(r["records"].size(), 1u) << r.dump();
  EXPECT_EQ(r["records"][0].value("start", -1), 0);
  usleep(100 * 1000);
  EXPECT_TRUE(waiting) << "the waiter was let go without records: " << waited.dump();
  command({{"cmd", "unblock"}});  // what the waiter waits for: an unblock, or its records
  waiter.join();
  EXPECT_TRUE(waited.value("ok", false)) << waited.dump();
  EXPECT_TRUE(command({{"cmd", "stop"}, {"id", id}}).value("ok", false));
}

// Each reply says how many records of its device had been handed out before its own: a backup
// chain tells by it whether anyone else took records between its drains. A reply whose client
// is gone counts too (its records are kept, but the client may have read them), and so does
// every reply of drains that run at once, each counted as one whole.
TEST_F(server_changes, each_reply_counts_the_records_of_its_device_handed_out_before_it) {
  int id1 = start("sda1"), id2 = start("sda2");
  ASSERT_GT(id1, 0);
  ASSERT_GT(id2, 0);
  json r = changes("sda1");
  const uint64_t a = r.value("taken_before", 0ull) + r["records"].size();
  r = changes("sda2");
  const uint64_t b = r.value("taken_before", 0ull) + r["records"].size();
  for (int k = 0; k < 3; k++) write_page("sda1", (uint64_t)k << 16);
  write_page("sda2", 0);

  r = changes("sda1", 2);
  ASSERT_EQ(r["records"].size(), 2u) << r.dump();
  EXPECT_EQ(r.value("taken_before", ~0ull), a) << r.dump();
  r = changes("sda1");
  ASSERT_EQ(r["records"].size(), 1u) << r.dump();
  EXPECT_EQ(r.value("taken_before", ~0ull), a + 2) << r.dump();
  r = changes("sda2");
  ASSERT_EQ(r["records"].size(), 1u) << r.dump();
  EXPECT_EQ(r.value("taken_before", ~0ull), b) << "another device's drains counted for sda2: " << r.dump();

  write_page("sda1", 5 << 16);
  bool offered = false;
  xsnd_command(d, json{{"cmd", "changes"}, {"device", "sda1"}}.dump(), [&](const std::string &line) {
    offered = json::parse(line)["records"].size() == 1;
    return false;  // the client went away
  });
  EXPECT_TRUE(offered);
  r = changes("sda1");
  ASSERT_EQ(r["records"].size(), 1u) << "the undelivered record was not kept: " << r.dump();
  EXPECT_EQ(r.value("taken_before", ~0ull), a + 4) << "the undelivered reply went uncounted: " << r.dump();
  const uint64_t start = a + 5;

  // Drains at once while a writer writes: their replies' ranges of the count neither overlap
  // nor leave a gap, and they add up to the records handed out.
  std::atomic<bool> writing{true};
  std::thread writer([&] {
    for (int k = 0; k < 200; k++) write_page("sda1", (uint64_t)(k % 32) << 16);
    writing = false;
  });
  std::mutex lock;
  std::vector<std::pair<uint64_t, uint64_t>> ranges;  // taken_before, records
  std::vector<std::thread> drainers;
  for (int t = 0; t < 4; t++)
    drainers.emplace_back([&] {
      for (bool last = false; !last;) {
        last = !writing;
        json x = changes("sda1", 3);
        ASSERT_TRUE(x.value("ok", false)) << x.dump();
        std::lock_guard<std::mutex> g(lock);
        ranges.push_back({x.value("taken_before", ~0ull), x["records"].size()});
      }
    });
  writer.join();
  for (std::thread &t : drainers) t.join();
  r = changes("sda1", 65536);
  ranges.push_back({r.value("taken_before", ~0ull), r["records"].size()});
  std::sort(ranges.begin(), ranges.end());
  uint64_t at = start, records = 0;
  for (auto &[before, n] : ranges) {
    if (!n) {
      EXPECT_LE(before, at);
      continue;
    }
    EXPECT_EQ(before, at) << "the count of the records handed out has a gap or an overlap";
    at = before + n;
    records += n;
  }
  EXPECT_GE(records, 1u);
  r = changes("sda1");
  EXPECT_EQ(r.value("taken_before", ~0ull), start + records) << r.dump();

  EXPECT_TRUE(command({{"cmd", "stop"}, {"id", id1}}).value("ok", false));
  EXPECT_TRUE(command({{"cmd", "stop"}, {"id", id2}}).value("ok", false));
}

// A disk of four completion threads: a task's bios go to the thread its pid falls to, in its
// order, and other tasks' bios may pass them, as on a disk that takes several commands at once.
class server_start_writes : public server_changes {
 protected:
  static constexpr int lanes = 4;
  void SetUp() override {
    disk_threads = lanes;
    server_changes::SetUp();
  }
  // fn in a client thread whose pid falls to another disk thread than `other_pid`'s (pids are
  // handed out in turn, so one of a few threads does).
  void in_other_lane(int other_pid, const std::function<void()> &fn) {
    bool done = false;
    for (int tries = 0; !done && tries < 2 * lanes; tries++)
      std::thread([&] {
        auto e = xsnd_find(d, "sda1");
        if (xsnd_pread(d, *e, nullptr, 0, 0)) return;  // makes this thread a client task
        if (current->pid % lanes == other_pid % lanes) return;
        fn();
        done = true;
      }).join();
    EXPECT_TRUE(done) << "no client thread fell to another disk thread";
  }
};

// A client write whose record the drain before a start took in, but which had not reached the
// medium yet, belongs to the backup before: the snapshot must hold it, or no later increment
// copies it. A second write to the same chunk after the start preserves the chunk; its read of
// the chunk, on another disk thread, overtakes the held write unless the start waited for it.
TEST_F(server_start_writes, a_write_recorded_before_a_start_is_in_the_snapshot) {
  int id = start("sda1");
  ASSERT_GT(id, 0);
  EXPECT_TRUE(command({{"cmd", "stop"}, {"id", id}}).value("ok", false));
  changes("sda1");

  const uint64_t offset = 64 << 10;  // chunk 1 of sda1
  std::atomic<int> first_pid{0};
  std::thread first;
  // However the test ends, the held write goes and its thread is joined before the shutdown.
  struct let_go {
    struct simdisk *disk;
    std::thread &t;
    ~let_go() {
      simdisk_hold_writes(disk, false);
      if (t.joinable()) t.join();
    }
  } guard{d->disks[0], first};
  simdisk_hold_writes(d->disks[0], true);
  first = std::thread([&] {
    std::vector<char> page(4096, 'A');
    auto e = xsnd_find(d, "sda1");
    ASSERT_EQ(xsnd_pread(d, *e, nullptr, 0, 0), 0);
    first_pid = current->pid;
    EXPECT_EQ(xsnd_pwrite(d, *e, page.data(), (uint32_t)page.size(), offset), 0);
  });
  json r;
  for (int tries = 0; tries < 2000 && r["records"].empty(); tries++) {
    usleep(1000);
    r = changes("sda1");  // the backup before takes the held write's record in
  }
  ASSERT_EQ(r["records"].size(), 1u) << r.dump();

  auto started = std::async(std::launch::async, [&] { return start("sda1"); });
  bool start_waited = started.wait_for(std::chrono::milliseconds(300)) != std::future_status::ready;
  auto second_write = [&] {
    in_other_lane(first_pid, [&] {
      std::vector<char> page(4096, 'B');  // same chunk, another page
      auto e = xsnd_find(d, "sda1");
      EXPECT_EQ(xsnd_pwrite(d, *e, page.data(), (uint32_t)page.size(), offset + 4096), 0);
    });
  };
  std::thread second;
  if (!start_waited) {
    second = std::thread(second_write);  // its chunk read passes; the write itself is held
    usleep(300 * 1000);
  }
  simdisk_hold_writes(d->disks[0], false);
  first.join();
  if (second.joinable()) second.join();
  id = started.get();
  ASSERT_GT(id, 0);
  if (start_waited) second_write();

  std::string snap = "xsn" + std::to_string(id);
  std::thread([&] {
    std::vector<char> page(4096);
    auto e = xsnd_find(d, snap);
    ASSERT_TRUE(e);
    EXPECT_EQ(xsnd_pread(d, *e, page.data(), (uint32_t)page.size(), offset), 0);
    EXPECT_EQ(page[0], 'A') << "the snapshot lacks a write whose record went to the backup before it";
  }).join();
  EXPECT_TRUE(command({{"cmd", "stop"}, {"id", id}}).value("ok", false));
}

}  // namespace
