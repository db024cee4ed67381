// Change tracking: change records made from writes, GetChangedRecords waiting and draining, UnblockChangeRecords, ErrorCTS, the flushes, tracking records, and concurrent writers and readers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "backupdriver/cow.h"
#include "backupdriver/cow_records.h"
#include "backupdriver/session.h"
#include "backupdriver/mrf.h"
#include "backupdriver/session_cts.h"
#include "kernel/bio.h"
#include "kernel/blkdev.h"
#include "kernel/genhd.h"
#include "kernel/printk.h"
#include "kernel/uaccess.h"
#include "tests/backupdriver/partitioned_disk.h"
#include "tests/support/kernel_fixture.h"

namespace {

// Puts changes into the global record queue with write(), which calls record_change directly, and
// takes them out with call() or get(), which issue the ioctl on buffers in the agent's user memory
// and turn the result into an answer. reader() makes the same call on a thread of the agent, for
// the cases where it has to sleep. The queue, the list of tracking records and savedMRFS are
// global, so SetUp and TearDown prepare and empty them around each test. ct_disk_test adds a
// simulated disk and sends its writes through submit_bio and a hook instead.
struct entry {
  uint16_t major, minor;
  uint64_t start, count;
  bool operator==(const entry &o) const {
    return major == o.major && minor == o.minor && start == o.start && count == o.count;
  }
};

// What the agent sees of one GetChangedRecords call.
struct answer {
  // The ioctl answers 0 or more, or -1, so a -99 left in a field shows that the answer was never
  // filled in.
  int ret = -99;
  int tracking = -99;
  int inqueue = -99;
  std::vector<entry> recs;  // the first `size` entries of its array
};

// User memory of one call: the request, then an array of `size` entries and a guard behind it.
struct call_buffers {
  // req and cru are user addresses in the agent's memory; the tests reach the bytes behind them
  // through host().
  unsigned long req = 0;
  unsigned long cru = 0;
  int size = 0;
};

// Bytes behind the array that buffers() fills with 0x11; guard_intact() expects them unchanged
// after a call.
const size_t GUARD = 64;

class ct_queue_test : public kernel_test {
 protected:
  void SetUp() override {
    kernel_test::SetUp();
    init_globals();
    // Records are allocated from this cache, so it has to exist before the first write().
    record_cache = kmem_cache_create_kq("zel_record_cache", sizeof(struct change_record));
    ASSERT_NE(record_cache, nullptr);
    agent = process_create("zel-agent");
    // The test thread joins the agent, because the ioctls it issues itself must find their user
    // addresses in the same memory that buffers() maps.
    task_attach(agent);
    // The record most tests use: partition 1 of disk 8:0, sectors 2048 to 6143.
    cts = tracked(MKDEV(8, 1), 8, 0, 2048, 4096);
  }
  // The order matters: queued records live in record_cache, so the flush comes before the cache is
  // destroyed, and the agent is detached before its last reference is put. The fault is cleared
  // first so that none is active during the clean-up.
  void TearDown() override {
    mem_fault_clear();
    shutdown_flush_changed_recores();
    stop_all_cts(savedMRFS);
    // stop_all_cts releases only what is on the tracking list, so records that are not on it are
    // put here.
    for (struct ct_session *c : unstarted) put_cts_session(c);
    kmem_cache_destroy(record_cache);
    record_cache = nullptr;
    task_detach();
    process_put(agent);
    kernel_test::TearDown();
  }

  // A started tracking record for dev on disk major:first_minor covering [start, start+len].
  struct ct_session *tracked(dev_t dev, int major, int first_minor, sector_t start, sector_t len) {
    struct ct_session *c = alloc_cts_session();
    // EXPECT rather than ASSERT, since a fatal assertion can only be used in a function that
    // returns void.
    EXPECT_NE(c, nullptr);
    c->dev = dev;
    c->major = major;
    c->first_minor = first_minor;
    c->start_sect = start;
    c->nr_sects = len;
    // start_cts links the record into ct_list_head, which session_list_lock guards. The fields are
    // filled before that because lookups can find the record from then on. TearDown releases it
    // through stop_all_cts.
    down(&session_list_lock);
    start_cts(c);
    up(&session_list_lock);
    return c;
  }

  // A write of bytes at partition sector `sector` of c's device, as the origin path sees it.
  void write(struct ct_session *c, sector_t sector, unsigned int bytes) {
    struct bio bio{};
    // record_change takes sectors of the whole disk and queues them relative to the partition:
    // sector 100 of cts goes in as 2148 and is handed out as 100 again.
    bio.bi_sector = c->start_sect + sector;
    bio.bi_size = bytes;
    bio.bi_rw = WRITE;
    record_change(c, &bio, 0);
  }

  call_buffers buffers(int size) {
    call_buffers b;
    b.size = size;
    b.req = mm_map(process_mm(agent), sizeof(struct change_recrod_request), VM_READ | VM_WRITE);
    // A size of 0 or less maps the guard alone, which then starts at cru itself.
    size_t bytes = (size > 0 ? (size_t)size * sizeof(struct change_record_usr) : 0) + GUARD;
    b.cru = mm_map(process_mm(agent), bytes, VM_READ | VM_WRITE);
    // The array is filled as well as the guard, so entries that were never copied back differ from
    // entries copied back as zeros.
    memset(host(b.cru, bytes), 0x11, bytes);
    // The two 7s stand in the answer fields. A successful call overwrites them, so a 7 found
    // afterwards means that nothing was written back.
    struct change_recrod_request crr = {size, 7, 7, (user_ptr32)b.cru};
    memcpy(host(b.req, sizeof(crr)), &crr, sizeof(crr));
    return b;
  }

  // Issues GetChangedRecords through the control device on prepared buffers.
  answer call(const call_buffers &b) {
    answer a;
    a.ret = cow_ioctl(nullptr, nullptr, GetChangedRecords, b.req);
    // The request is read back even when the call failed, so the answer shows what the agent would
    // find in its memory.
    struct change_recrod_request crr;
    memcpy(&crr, host(b.req, sizeof(crr)), sizeof(crr));
    a.tracking = crr.tracking;
    a.inqueue = crr.inqueue;
    // Goes up to the size asked for and not to ret, so that tests can also look at the entries
    // behind the last record.
    for (int i = 0; i < b.size; i++) {
      struct change_record_usr u;
      memcpy(&u, host(b.cru + i * sizeof(u), sizeof(u)), sizeof(u));
      a.recs.push_back({u.major, u.minor, u.start_sector, u.num_sectors});
    }
    return a;
  }
  // Each call gets fresh buffers. It sleeps if fewer than size records are queued and no unblock
  // is pending, so a test on one thread must have enough of them ready.
  answer get(int size) { return call(buffers(size)); }
  // A thread of the agent issuing GetChangedRecords on b; the answer lands in *a.
  struct task_struct *reader(const call_buffers &b, answer *a) {
    // b is captured by reference and the answer is written through a, so both must stay alive, and
    // *a must not be read, until the thread has been joined.
    return process_thread(agent, [this, &b, a] {
      *a = call(b);
      return 0;
    });
  }

  // The guard behind the array of b is untouched.
  bool guard_intact(const call_buffers &b) {
    const uint8_t *p = host(b.cru + (size_t)b.size * sizeof(struct change_record_usr), GUARD);
    for (size_t i = 0; i < GUARD; i++)
      if (p[i] != 0x11) return false;
    return true;
  }

  // Turns a user address of the agent into a pointer the test can use directly, without going
  // through the user copy functions.
  uint8_t *host(unsigned long uaddr, unsigned long len) {
    return (uint8_t *)mm_host_addr(process_mm(agent), uaddr, len);
  }

  struct process *agent = nullptr;
  struct ct_session *cts = nullptr;
  // Tracking records that are not on the list, left for TearDown to put.
  std::vector<struct ct_session *> unstarted;
};

// Polls until t sleeps interruptibly (a reader waiting for records): true, or false when t
// ended instead.
bool wait_asleep(struct task_struct *t) {
  for (;;) {
    long state = t->state.load();
    // TASK_DEAD ends the loop too; otherwise a reader that returned too early would leave the test
    // polling forever instead of failing it.
    if (state == TASK_INTERRUPTIBLE || state == TASK_DEAD) return state == TASK_INTERRUPTIBLE;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// What an array entry holds when it is copied back without a record in it.
const entry ZERO = {0, 0, 0, 0};

TEST_F(ct_queue_test, a_write_becomes_one_record_of_its_sectors) {
  struct case_ {
    dev_t dev;
    sector_t sector;
    unsigned int bytes;
    // The count is in sectors of 512 bytes and is rounded up: 1000 bytes make 2 sectors, and so do
    // 513.
    entry want;
  } cases[] = {
      {MKDEV(8, 1), 100, 4096, {8, 1, 100, 8}},
      {MKDEV(8, 1), 100, 1000, {8, 1, 100, 2}},
      {MKDEV(8, 1), 0, 512, {8, 1, 0, 1}},
      {MKDEV(8, 1), 4096, 513, {8, 1, 4096, 2}},
      {MKDEV(8, 1), 7, 65536, {8, 1, 7, 128}},
      {MKDEV(9, 0x12345), 1, 512, {9, 0x2345, 1, 1}},  // the minor keeps its low 16 bits
  };
  cts->nr_sects = 1 << 20;  // a range that holds every case's write
  for (const case_ &c : cases) {
    // The major and minor of a record come from the dev of its tracking record, so changing that
    // field is enough to try another device.
    cts->dev = c.dev;
    write(cts, c.sector, c.bytes);
    // One record is queued and one is asked for, so the call returns without waiting and leaves
    // the queue empty for the next case.
    answer a = get(1);
    EXPECT_EQ(a.ret, 1);
    EXPECT_EQ(a.recs[0], c.want) << c.sector << " " << c.bytes;
  }
}

TEST_F(ct_queue_test, a_write_to_a_snapshot_device_is_a_change_of_that_device) {
  struct gendisk disk{};
  struct block_device bdev{};
  disk.major = 121;
  disk.first_minor = 3;
  bdev.bd_disk = &disk;
  struct bio bio{};
  bio.bi_bdev = &bdev;
  bio.bi_sector = 100;
  bio.bi_size = 4096;
  bio.bi_rw = WRITE;

  // With 1 as the last argument the device is taken from the bio's disk and the sector is used as
  // it stands: 100 stays 100 although cts starts at sector 2048.
  record_change(cts, &bio, 1);
  answer a = get(1);
  ASSERT_EQ(a.ret, 1);
  EXPECT_EQ(a.recs[0], (entry{121, 3, 100, 8}));
}

TEST_F(ct_queue_test, no_record_without_a_tracking_record_or_while_it_is_suspended) {
  struct bio bio{};
  bio.bi_size = 4096;
  // Without a tracking record the call returns before it needs a device, which this bio does not
  // have.
  record_change(nullptr, &bio, 0);
  // A nonzero missed_write is what suspends a tracking record; writes are then dropped until it is
  // cleared.
  atomic_set(&cts->missed_write, 1);
  write(cts, 0, 4096);
  EXPECT_EQ(atomic_read(&record_list_lenght), 0);
  EXPECT_TRUE(list_empty(&record_list));
}

TEST_F(ct_queue_test, records_are_handed_out_oldest_first) {
  for (int i = 0; i < 5; i++) write(cts, 10 * i, 512);
  // Two of the five records are taken, so inqueue reports the 3 that are left after the call, not
  // the 5 before it.
  call_buffers b = buffers(2);
  answer a = call(b);
  EXPECT_EQ(a.ret, 2);
  EXPECT_EQ(a.inqueue, 3);
  EXPECT_EQ(a.tracking, 1);
  EXPECT_EQ(a.recs, (std::vector<entry>{{8, 1, 0, 1}, {8, 1, 10, 1}}));
  EXPECT_TRUE(guard_intact(b)) << "more than the 2 entries were written";
  EXPECT_EQ(atomic_read(&record_list_lenght), 3);

  a = get(3);
  EXPECT_EQ(a.ret, 3);
  EXPECT_EQ(a.inqueue, 0);
  EXPECT_EQ(a.recs, (std::vector<entry>{{8, 1, 20, 1}, {8, 1, 30, 1}, {8, 1, 40, 1}}));
  // A record is freed once it has been handed out.
  EXPECT_EQ(mem_live_in_cache("zel_record_cache"), 0);
}

// Size 0 never waits and takes nothing, so other tests use get(0) to read the tracking state
// without touching the queue.
TEST_F(ct_queue_test, size_zero_answers_at_once) {
  write(cts, 1, 512);
  call_buffers b = buffers(0);
  answer a = call(b);
  EXPECT_EQ(a.ret, 0);
  EXPECT_EQ(a.tracking, 1);
  EXPECT_EQ(a.inqueue, 1);
  EXPECT_TRUE(guard_intact(b));

  // Without any array at all.
  struct change_recrod_request crr = {0, 7, 7, 0};
  memcpy(host(b.req, sizeof(crr)), &crr, sizeof(crr));
  // The array address is 0 here, so the call must not fail over an array it has no entries for.
  EXPECT_EQ(cow_ioctl(nullptr, nullptr, GetChangedRecords, b.req), 0);
  memcpy(&crr, host(b.req, sizeof(crr)), sizeof(crr));
  EXPECT_EQ(crr.inqueue, 1);
  EXPECT_EQ(crr.tracking, 1);
}

TEST_F(ct_queue_test, a_short_queue_waits_until_unblocked) {
  for (int i = 0; i < 3; i++) write(cts, i, 4096);
  call_buffers b = buffers(10);
  answer a;
  struct task_struct *rt = reader(b, &a);
  ASSERT_TRUE(wait_asleep(rt));
  // Gives the reader time to return by mistake; it has 3 of the 10 records it asked for and must
  // still be asleep afterwards.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(wait_asleep(rt)) << "returned without records or unblock";

  // The unblock makes the reader return with what there is: 3 records, then 7 zero entries.
  EXPECT_EQ(cow_ioctl(nullptr, nullptr, UnblockChangeRecords, 0), 0);
  task_join(rt);
  EXPECT_EQ(a.ret, 3);
  EXPECT_EQ(a.inqueue, 0);
  EXPECT_EQ(a.tracking, 1);
  std::vector<entry> want = {{8, 1, 0, 8}, {8, 1, 1, 8}, {8, 1, 2, 8}};
  for (int i = 3; i < 10; i++) want.push_back(ZERO);  // the whole array is copied back
  EXPECT_EQ(a.recs, want);
  EXPECT_TRUE(guard_intact(b));
  // The request that was released has used up the unblock, so the next short request would wait
  // again.
  EXPECT_EQ(atomic_read(&record_list_unblock), 0);
}

TEST_F(ct_queue_test, an_unblock_ahead_of_the_request_is_used_by_it) {
  EXPECT_EQ(cow_ioctl(nullptr, nullptr, UnblockChangeRecords, 0), 0);
  // A second unblock does not add up with the first: one request leaves the flag at 0.
  EXPECT_EQ(cow_ioctl(nullptr, nullptr, UnblockChangeRecords, 0), 0);
  write(cts, 5, 512);
  answer a = get(4);
  EXPECT_EQ(a.ret, 1);
  EXPECT_EQ(atomic_read(&record_list_unblock), 0);
}

TEST_F(ct_queue_test, a_waiting_reader_returns_when_enough_records_arrive) {
  call_buffers b = buffers(3);
  answer a;
  struct task_struct *rt = reader(b, &a);
  for (int i = 0; i < 3; i++) {
    // The reader has to be asleep before each write, so that the first two wake it with too few
    // records and it goes back to waiting.
    ASSERT_TRUE(wait_asleep(rt));
    write(cts, i, 512);
  }
  task_join(rt);
  EXPECT_EQ(a.ret, 3);
  EXPECT_EQ(a.inqueue, 0);
}

TEST_F(ct_queue_test, a_signal_ends_the_wait_of_its_reader) {
  write(cts, 9, 512);
  call_buffers b = buffers(10);
  answer a;
  struct task_struct *rt = reader(b, &a);
  ASSERT_TRUE(wait_asleep(rt));
  // An interrupted wait is not an error: the reader returns the one record that is queued, just as
  // after an unblock.
  send_sig(SIGUSR1, rt, 0);
  task_join(rt);
  EXPECT_EQ(a.ret, 1);
  EXPECT_EQ(a.recs[0], (entry{8, 1, 9, 1}));
  EXPECT_EQ(a.inqueue, 0);
}

// A wake-up reaches every waiting reader, whichever went to sleep first, and each goes back to
// sleep unless its own size is queued.
TEST_F(ct_queue_test, every_waiting_reader_is_woken_and_rechecks_its_size) {
  // Runs with the small reader asleep first and then with the large one, so that the result cannot
  // depend on the order in which they wait.
  for (bool small_first : {true, false}) {
    SCOPED_TRACE(small_first);
    call_buffers bs = buffers(2), bl = buffers(5);
    answer as, al;
    struct task_struct *first = small_first ? reader(bs, &as) : reader(bl, &al);
    ASSERT_TRUE(wait_asleep(first));
    struct task_struct *second = small_first ? reader(bl, &al) : reader(bs, &as);
    ASSERT_TRUE(wait_asleep(second));
    // From here on ts is the reader of 2 and tl the reader of 5, whichever was started first.
    struct task_struct *ts = small_first ? first : second, *tl = small_first ? second : first;

    write(cts, 1, 512);
    write(cts, 2, 512);
    // Joined before more is written: the small reader takes exactly these two records, which
    // leaves an empty queue for the large one. Its five then start at sector 10.
    task_join(ts);
    EXPECT_EQ(as.ret, 2);
    // Time for the large reader to wake, find too few records and go back to sleep.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(wait_asleep(tl)) << "the large reader returned short";

    for (int i = 0; i < 5; i++) write(cts, 10 + i, 512);
    task_join(tl);
    EXPECT_EQ(al.ret, 5);
    EXPECT_EQ(al.recs[0], (entry{8, 1, 10, 1}));
    EXPECT_EQ(al.inqueue, 0);
  }
}

TEST_F(ct_queue_test, error_cts_suspends_tracking_until_cleared) {
  struct ct_session *other = tracked(MKDEV(8, 2), 8, 0, 8192, 4096);
  write(cts, 1, 512);
  EXPECT_EQ(cow_ioctl(nullptr, nullptr, ErrorCTS, 0), 0);
  // The message names the disk as major.first_minor and then the range as start+length.
  EXPECT_TRUE(klog_contains("xsn: INFO: CTS has been disabled 8.0[2048+4096]"));
  EXPECT_TRUE(klog_contains("xsn: INFO: CTS has been disabled 8.0[8192+4096]"));
  EXPECT_EQ(any_cts_has_error(), 1);

  // Both records are suspended, so neither of these writes is queued.
  write(cts, 2, 512);
  write(other, 3, 512);
  EXPECT_EQ(atomic_read(&record_list_lenght), 1) << "only the record made before";
  // One record is queued and five are asked for; without the unblock the next call would sleep.
  EXPECT_EQ(cow_ioctl(nullptr, nullptr, UnblockChangeRecords, 0), 0);
  answer a = get(5);
  EXPECT_EQ(a.ret, 1);
  EXPECT_EQ(a.tracking, 0);

  // Clearing the error resumes this device alone. Its next write is queued, but tracking stays 0
  // as long as any record on the list is suspended.
  cts_clear_error(cts);
  write(cts, 4, 512);
  a = get(1);
  EXPECT_EQ(a.ret, 1);
  EXPECT_EQ(a.tracking, 0) << "the other device is still suspended";
  cts_clear_error(other);
  EXPECT_EQ(any_cts_has_error(), 0);
  a = get(0);
  EXPECT_EQ(a.tracking, 1);
}

TEST_F(ct_queue_test, a_record_of_a_suspended_device_reports_tracking_incomplete) {
  write(cts, 1, 512);
  atomic_set(&cts->missed_write, 1);
  // Not on the list any more: only the record handed out tells.
  down(&session_list_lock);
  // any_cts_has_error looks at the list only and no longer sees this record. The queued change
  // still leads to it, and that is what sets tracking to 0.
  list_del(&cts->list);
  atomic_set(&cts->started, 0);
  up(&session_list_lock);
  // Off the list it is out of reach of stop_all_cts, so TearDown has to put it.
  unstarted.push_back(cts);
  EXPECT_EQ(any_cts_has_error(), 0);
  answer a = get(1);
  EXPECT_EQ(a.ret, 1);
  EXPECT_EQ(a.tracking, 0);
}

// A device that loses a write while a reader is about to take the queue, which holds only
// another device's records: the answer that takes the queue after it must not say that
// tracking is complete.
TEST_F(ct_queue_test, a_loss_before_the_queue_is_taken_is_in_that_answer) {
  struct ct_session *other = tracked(MKDEV(8, 2), 8, 0, 8192, 4096);
  write(other, 1, 512);
  EXPECT_EQ(cow_ioctl(nullptr, nullptr, UnblockChangeRecords, 0), 0);
  call_buffers b = buffers(4);
  answer a;
  unsigned long flags;
  spin_lock_irqsave(&record_list_lock, flags);
  struct task_struct *rt = reader(b, &a);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // it spins on the queue's lock
  atomic_set(&cts->missed_write, 1);                           // a record that could not be had
  spin_unlock_irqrestore(&record_list_lock, flags);
  task_join(rt);
  EXPECT_EQ(a.ret, 1);
  EXPECT_EQ(a.tracking, 0);
}

TEST_F(ct_queue_test, a_record_that_cannot_be_had_suspends_its_device) {
  struct mem_fault f = {};
  // Makes allocations from the record cache fail, so the change cannot be queued and the device
  // must be marked incomplete instead.
  f.cache = "zel_record_cache";
  mem_fault_set(&f);
  write(cts, 100, 4096);
  EXPECT_GE(mem_fault_hits(), 2) << "the allocation is tried twice";
  mem_fault_clear();
  EXPECT_EQ(atomic_read(&cts->missed_write), 1);
  EXPECT_EQ(klog_count("xsn: INFO: CTS has been disabled 8.0[2048+4096]"), 1);
  EXPECT_EQ(atomic_read(&record_list_lenght), 0);

  write(cts, 101, 4096);  // suspended: nothing, not even a second message
  EXPECT_EQ(atomic_read(&record_list_lenght), 0);
  EXPECT_EQ(klog_count("CTS has been disabled"), 1);
  answer a = get(0);
  EXPECT_EQ(a.tracking, 0);
}

TEST_F(ct_queue_test, a_missing_record_cache_falls_back_to_general_memory) {
  kmem_cache_destroy(record_cache);
  record_cache = nullptr;
  write(cts, 3, 512);
  // The record was allocated in cow_globals.cpp instead of the cache, and the count has to be back
  // at 0 once get(1) has handed it out.
  EXPECT_EQ(mem_live_at("cow_globals.cpp"), 1);
  answer a = get(1);
  EXPECT_EQ(a.ret, 1);
  EXPECT_EQ(mem_live_at("cow_globals.cpp"), 0);
  // TearDown destroys record_cache, so there has to be one again.
  record_cache = kmem_cache_create_kq("zel_record_cache", sizeof(struct change_record));
}

TEST_F(ct_queue_test, request_failures_have_their_messages) {
  write(cts, 1, 512);
  write(cts, 2, 512);
  klog_clear();

  // The request cannot be read: nothing is taken. The message has no line end of its own.
  unsigned long gone = mm_map(process_mm(agent), PAGE_SIZE, VM_READ | VM_WRITE);
  mm_unmap(process_mm(agent), gone);
  EXPECT_EQ(cow_ioctl(nullptr, nullptr, GetChangedRecords, gone), -1);
  // Ends the open line so that the message can be found in the log.
  printk("\n");
  EXPECT_TRUE(klog_contains("xsn: ERROR: Could not copy request from user space."));
  EXPECT_EQ(atomic_read(&record_list_lenght), 2);

  // Sizes whose array cannot be had: nothing is taken, nothing is written back.
  for (int size : {-1, -2147483647 - 1, 2147483647, 100000}) {
    SCOPED_TRACE(size);
    klog_clear();
    // A valid request whose size is then overwritten. The call has to fail before it copies
    // anything, since only the guard is mapped behind cru.
    call_buffers b = buffers(0);
    struct change_recrod_request crr = {size, 7, 7, (user_ptr32)b.cru};
    memcpy(host(b.req, sizeof(crr)), &crr, sizeof(crr));
    EXPECT_EQ(cow_ioctl(nullptr, nullptr, GetChangedRecords, b.req), -1);
    EXPECT_TRUE(klog_contains("xsn: ERROR: Could not allocate cru."));
    memcpy(&crr, host(b.req, sizeof(crr)), sizeof(crr));
    EXPECT_EQ(crr.tracking, 7);
    EXPECT_EQ(atomic_read(&record_list_lenght), 2);
  }
  struct mem_fault f = {};
  f.gfp_any = __GFP_FS;
  mem_fault_set(&f);
  klog_clear();
  // Two records are queued and two are asked for, so this call would succeed if the allocation did
  // not fail.
  EXPECT_EQ(get(2).ret, -1);
  mem_fault_clear();
  EXPECT_TRUE(klog_contains("xsn: ERROR: Could not allocate cru."));
  EXPECT_EQ(atomic_read(&record_list_lenght), 2);

  // An answer that moved nothing and cannot be written back loses no change.
  call_buffers ro0 = buffers(0);
  // With the request read-only the call can still read it, but fails when it writes tracking and
  // inqueue back.
  mm_protect(process_mm(agent), ro0.req, VM_READ);
  klog_clear();
  EXPECT_EQ(cow_ioctl(nullptr, nullptr, GetChangedRecords, ro0.req), -1);
  EXPECT_TRUE(
      klog_contains("xsn: ERROR: Failed to copy crr to user space, change tracking is now being disabled."));
  EXPECT_EQ(atomic_read(&record_list_lenght), 2);
  // Size 0 took no record, so the device stays tracked in spite of the message.
  EXPECT_EQ(atomic_read(&cts->missed_write), 0);

  // The answer cannot be written back: the records taken are gone all the same.
  call_buffers ro = buffers(1);
  mm_protect(process_mm(agent), ro.req, VM_READ);
  klog_clear();
  EXPECT_EQ(cow_ioctl(nullptr, nullptr, GetChangedRecords, ro.req), -1);
  EXPECT_TRUE(
      klog_contains("xsn: ERROR: Failed to copy crr to user space, change tracking is now being disabled."));
  EXPECT_FALSE(klog_contains("failed to copy cru"));
  // The one record taken is not put back: the queue goes from 2 to 1.
  EXPECT_EQ(atomic_read(&record_list_lenght), 1);
  EXPECT_TRUE(guard_intact(ro)) << "the array is not copied after a failed reply";
  EXPECT_EQ(host(ro.cru, 1)[0], 0x11);

  call_buffers rocru = buffers(1);
  // Now the request can be written and the array cannot, so the call gets past the first copy and
  // fails at the second.
  mm_protect(process_mm(agent), rocru.cru, VM_READ);
  klog_clear();
  EXPECT_EQ(cow_ioctl(nullptr, nullptr, GetChangedRecords, rocru.req), -1);
  EXPECT_TRUE(
      klog_contains("xsn: ERROR: failed to copy cru to user space, change tracking is now being disabled."));
  EXPECT_EQ(atomic_read(&record_list_lenght), 0);
  EXPECT_EQ(atomic_read(&cts->missed_write), 1) << "records the agent never saw were missed";
  EXPECT_EQ(get(0).tracking, 0);
  // The temporary array is freed on the failing paths too.
  EXPECT_EQ(mem_live_at("cow_records.cpp"), 0);
}

TEST_F(ct_queue_test, the_last_close_flush_drops_the_queue_and_suspends_its_devices) {
  struct ct_session *other = tracked(MKDEV(8, 2), 8, 0, 8192, 4096);
  // Nothing is written to this device, so no record of it is queued and the flush must leave it
  // tracked.
  struct ct_session *idle = tracked(MKDEV(8, 3), 8, 0, 16384, 4096);
  write(cts, 1, 512);
  write(other, 2, 512);
  write(cts, 3, 512);

  call_buffers b = buffers(10);
  answer a;
  struct task_struct *rt = reader(b, &a);
  ASSERT_TRUE(wait_asleep(rt));
  // The queue is emptied before the reader can take from it, so the reader returns 0 records and
  // not the 3 that were waiting.
  safe_flush_changed_records();
  task_join(rt);

  EXPECT_EQ(a.ret, 0);
  // A reader released by the flush learns from tracking that changes were dropped.
  EXPECT_EQ(a.tracking, 0);
  EXPECT_EQ(a.inqueue, 0);
  EXPECT_EQ(atomic_read(&record_list_lenght), 0);
  EXPECT_TRUE(list_empty(&record_list));
  EXPECT_EQ(atomic_read(&cts->missed_write), 1);
  EXPECT_EQ(atomic_read(&other->missed_write), 1);
  EXPECT_EQ(atomic_read(&idle->missed_write), 0);
  EXPECT_EQ(mem_live_in_cache("zel_record_cache"), 0);
  EXPECT_FALSE(klog_contains("CTS has been disabled")) << "a flush suspends without messages";
}

TEST_F(ct_queue_test, the_unload_flush_frees_the_queue_and_releases_readers) {
  for (int i = 0; i < 4; i++) write(cts, i, 512);
  call_buffers b = buffers(10);
  answer a;
  struct task_struct *rt = reader(b, &a);
  ASSERT_TRUE(wait_asleep(rt));
  shutdown_flush_changed_recores();
  task_join(rt);
  // The reader may have taken the queue before the flush did; between them, nothing is left.
  EXPECT_GE(a.ret, 0);
  EXPECT_EQ(a.inqueue, 0);
  EXPECT_EQ(atomic_read(&record_list_lenght), 0);
  EXPECT_EQ(mem_live_in_cache("zel_record_cache"), 0);
  // Unlike safe_flush_changed_records, this flush suspends no device.
  EXPECT_EQ(atomic_read(&cts->missed_write), 0);
}

TEST_F(ct_queue_test, clear_all_cts_suspends_the_record_of_every_listed_session) {
  struct ct_session *other = tracked(MKDEV(8, 2), 8, 0, 8192, 4096);
  // It is on the tracking list but no session points to it, so clear_all_cts does not reach it.
  struct ct_session *unlisted = tracked(MKDEV(8, 3), 8, 0, 16384, 4096);
  struct cow_session with_cts{}, without_cts{}, with_other{};
  with_cts.cts = cts;
  without_cts.cts = nullptr;
  with_other.cts = other;
  down(&session_list_lock);
  // The list is changed under session_list_lock, and released again before clear_all_cts is
  // called.
  list_add_tail(&with_cts.list, &session_list_head);
  list_add_tail(&without_cts.list, &session_list_head);
  list_add_tail(&with_other.list, &session_list_head);
  up(&session_list_lock);

  clear_all_cts();
  EXPECT_EQ(atomic_read(&cts->missed_write), 1);
  EXPECT_EQ(atomic_read(&other->missed_write), 1);
  EXPECT_EQ(atomic_read(&unlisted->missed_write), 0);
  EXPECT_FALSE(klog_contains("CTS has been disabled"));
  // The sessions are on the stack of this test, so the list must not lead to them once it ends.
  INIT_LIST_HEAD(&session_list_head);
}

TEST_F(ct_queue_test, a_request_finds_the_records_whose_ranges_it_touches) {
  // Two adjacent partitions of disk 8:0 and one of another disk with the same range.
  struct ct_session *second = tracked(MKDEV(8, 2), 8, 0, 2048 + 4096, 4096);
  struct ct_session *elsewhere = tracked(MKDEV(3, 1), 3, 0, 2048, 4096);
  struct gendisk disk{};
  struct block_device bdev{};
  bdev.bd_disk = &disk;
  struct bio bio{};
  bio.bi_bdev = &bdev;

  struct case_ {
    // Ranges include their start and exclude their end: cts covers 2048 to 6143, and 6144 already
    // belongs to second. The major must match as well, since elsewhere has the same range on
    // another disk.
    int major;
    sector_t sector;
    struct ct_session *want;
  } cases[] = {
      {8, 0, nullptr},
      {8, 2047, nullptr},
      {8, 2048, cts},
      {8, 2048 + 4095, cts},
      {8, 2048 + 4096, second},  // the first sector of the partition behind is its alone
      {8, 2048 + 8191, second},
      {8, 2048 + 8192, nullptr},
      {3, 2048, elsewhere},
      {4, 2048, nullptr},
  };
  // The records a request of `bytes` at `sector` of the disk is recorded for, or null.
  auto found = [&](sector_t sector, unsigned bytes = 0) {
    struct ct_session *f[XSN_CTS_PER_BIO];
    bio.bi_sector = sector;
    // Zero bytes still count as touching the start sector, which is how the cases above ask for a
    // single sector.
    bio.bi_size = bytes;
    int n = get_cts_sessions_bio(&bio, f, XSN_CTS_PER_BIO);
    return std::vector<struct ct_session *>(f, f + n);
  };
  for (const case_ &c : cases) {
    disk.major = c.major;
    EXPECT_EQ(found(c.sector), c.want ? std::vector<struct ct_session *>{c.want} : std::vector<struct ct_session *>{})
        << c.major << " " << c.sector;
  }

  // A write through the whole disk across the two partitions' border is recorded for both.
  disk.major = 8;
  // 2048 bytes are 4 sectors, from 6142 to 6145: two at the end of cts and two at the start of
  // second.
  EXPECT_EQ(found(2048 + 4094, 2048), (std::vector<struct ct_session *>{cts, second}));

  // A suspended record hides nothing of its neighbour's.
  atomic_set(&cts->missed_write, 1);
  // The last sector of the suspended range finds nothing at all, and a request across the border
  // finds only the neighbour.
  EXPECT_EQ(found(2048 + 4095), std::vector<struct ct_session *>{});
  EXPECT_EQ(found(2048 + 4096), std::vector<struct ct_session *>{second});
  EXPECT_EQ(found(2048 + 4094, 2048), std::vector<struct ct_session *>{second});
}

// More ranges than a request can be recorded for: those left over are suspended, not
// silently passed by.
TEST_F(ct_queue_test, a_request_touching_more_ranges_than_it_can_record_suspends_the_rest) {
  std::vector<struct ct_session *> small;
  // One range of one sector each, from sector 0 upwards on disk 9:0. A bio of XSN_CTS_PER_BIO + 1
  // sectors from sector 0 then touches each of them and is one more than the array can take.
  for (int i = 0; i < XSN_CTS_PER_BIO + 1; i++) small.push_back(tracked(MKDEV(9, i + 1), 9, 0, (sector_t)i, 1));
  struct gendisk disk{};
  disk.major = 9;
  struct block_device bdev{};
  bdev.bd_disk = &disk;
  struct bio bio{};
  bio.bi_bdev = &bdev;
  bio.bi_size = (XSN_CTS_PER_BIO + 1) * 512;
  struct ct_session *f[XSN_CTS_PER_BIO];
  EXPECT_EQ(get_cts_sessions_bio(&bio, f, XSN_CTS_PER_BIO), XSN_CTS_PER_BIO);
  // The array is filled in the order in which the records were started, so the last one is left
  // over.
  for (int i = 0; i < XSN_CTS_PER_BIO; i++) EXPECT_EQ(f[i], small[i]);
  // The write cannot be recorded for this range, so its tracking is marked incomplete.
  EXPECT_EQ(atomic_read(&small.back()->missed_write), 1);
}

TEST_F(ct_queue_test, a_session_finds_the_record_of_its_disk_and_range) {
  struct ct_session *second = tracked(MKDEV(8, 2), 8, 0, 2048 + 4096, 4096);
  struct cow_session cs{};
  cs.major = 8;
  cs.first_minor = 0;
  cs.part.start_sect = 2048 + 4096;
  cs.part.nr_sects = 4096;
  // A session needs an exact match of major, first_minor, start and length. A range one sector
  // shorter or another first_minor finds nothing.
  EXPECT_EQ(get_cts_session_cs(&cs), second);
  atomic_set(&second->missed_write, 1);
  // A lookup for a bio leaves suspended records out; this one returns them.
  EXPECT_EQ(get_cts_session_cs(&cs), second) << "suspended or not";
  cs.part.nr_sects = 4095;
  EXPECT_EQ(get_cts_session_cs(&cs), nullptr);
  cs.part.nr_sects = 4096;
  cs.first_minor = 16;
  EXPECT_EQ(get_cts_session_cs(&cs), nullptr);
}

TEST_F(ct_queue_test, starting_a_started_record_changes_nothing) {
  struct ct_session *later = alloc_cts_session();
  ASSERT_NE(later, nullptr);
  EXPECT_EQ(atomic_read(&later->started), 0);
  EXPECT_EQ(atomic_read(&later->missed_write), 0);
  down(&session_list_lock);
  start_cts(later);
  // Linking an entry that is already on the list would corrupt it, so start_cts must leave a
  // started record where it is.
  start_cts(cts);
  start_cts(later);
  up(&session_list_lock);
  // Walks the whole ring: head, cts from SetUp, later, and back to the head, with each record in
  // it once.
  EXPECT_EQ(ct_list_head.next, &cts->list);
  EXPECT_EQ(cts->list.next, &later->list);
  EXPECT_EQ(later->list.next, &ct_list_head);
}

TEST_F(ct_queue_test, error_all_cts_passes_over_records_not_started) {
  struct ct_session *loose = alloc_cts_session();
  ASSERT_NE(loose, nullptr);
  unstarted.push_back(loose);
  error_all_cts();
  EXPECT_EQ(atomic_read(&cts->missed_write), 1);
  EXPECT_EQ(atomic_read(&loose->missed_write), 0);
  EXPECT_EQ(klog_count("CTS has been disabled"), 1);
  // Null is accepted by both calls; getting past them is the test.
  cts_set_error(nullptr);
  cts_clear_error(nullptr);
}

// Many writers (a third of them in interrupt context) record while several agent threads
// drain: every write is handed out exactly once and tracking stays complete.
TEST_F(ct_queue_test, concurrent_writers_and_readers_lose_and_duplicate_nothing) {
  const int writers = 8, per_writer = 2000, readers = 4;
  const int total = writers * per_writer;
  // 8 writers of 2000 writes make 16000 sectors. Writer w uses 2000 * w to 2000 * w + 1999, so a
  // sector identifies one write and seen has a counter for each.
  cts->nr_sects = total;  // every writer's sector inside the range
  std::vector<std::atomic<int>> seen(total);
  std::atomic<int> collected{0}, bad_tracking{0}, bad_entry{0}, readers_done{0};

  std::vector<call_buffers> bufs;
  // The readers ask for 1, 8, 15 and 22 records. The vector is complete before the first thread
  // starts, because the threads keep references into it.
  for (int r = 0; r < readers; r++) bufs.push_back(buffers(1 + 7 * r));

  std::vector<struct task_struct *> tasks;
  for (int r = 0; r < readers; r++) {
    tasks.push_back(process_thread(agent, [&, r] {
      while (collected.load() < total) {
        answer a = call(bufs[r]);
        if (a.ret < 0) {
          bad_entry++;
          break;
        }
        // No write may fail to be recorded, so each answer must report complete tracking,
        // whichever records it holds.
        if (a.tracking != 1) bad_tracking++;
        for (int i = 0; i < a.ret; i++) {
          const entry &e = a.recs[i];
          if (e.major != 8 || e.minor != 1 || e.count != 1 || e.start >= (uint64_t)total) {
            bad_entry++;
            continue;
          }
          seen[e.start]++;
        }
        // Added after the entries are counted in seen, and what lets the readers stop once the
        // total is reached.
        collected += a.ret;
      }
      readers_done++;
      return 0;
    }));
  }
  struct process *dd = process_create("dd");
  std::vector<struct task_struct *> wtasks;
  for (int w = 0; w < writers; w++) {
    wtasks.push_back(process_thread(dd, [&, w] {
      for (int i = 0; i < per_writer; i++) {
        // Writers 0, 3 and 6 record in interrupt context, where record_change must not sleep.
        bool irq = w % 3 == 0;
        if (irq) irq_enter();
        write(cts, (sector_t)w * per_writer + i, 512);
        if (irq) irq_exit();
      }
      return 0;
    }));
  }
  for (struct task_struct *t : wtasks) task_join(t);
  // Readers that ask for more than is left are released until every record is out.
  while (readers_done.load() < readers) {
    // Repeated because a request uses up the unblock: a released reader that finds the total not
    // reached asks again and may sleep again, and others may still be waiting.
    handle_ioctlUnblockChangeRecords(0);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  for (struct task_struct *t : tasks) task_join(t);
  process_put(dd);

  EXPECT_EQ(collected.load(), total);
  EXPECT_EQ(bad_tracking.load(), 0);
  EXPECT_EQ(bad_entry.load(), 0);
  int once = 0;
  // A lost write leaves its counter at 0 and a duplicate raises it to 2, so only a count of
  // exactly 1 is accepted.
  for (auto &s : seen) once += s.load() == 1;
  EXPECT_EQ(once, total);
  EXPECT_EQ(atomic_read(&record_list_lenght), 0);
  EXPECT_EQ(atomic_read(&cts->missed_write), 0);
  EXPECT_EQ(mem_live_in_cache("zel_record_cache"), 0);
}

// With a disk behind the tracking records: sda with its partitions 1 and 2 open.
class ct_disk_test : public ct_queue_test {
 protected:
  void SetUp() override {
    ct_queue_test::SetUp();
    fs_init();
    blk_dev_init();
    // The disk has the numbers and partition 1 the range that the base class already gave cts, so
    // cts tracks a real partition here.
    sda.create("sda", 8, 0, false);
    part = sda.part;
    // Kept from before any hook is set, to check later that unhooking restores it.
    own = sda.q()->make_request_fn;
  }
  // Stopping the records unhooks the disk's queue, so it comes before the disk is destroyed, and
  // the saved functions are put after that. The base class then flushes and stops once more and
  // finds nothing left.
  void TearDown() override {
    shutdown_flush_changed_recores();
    stop_all_cts(savedMRFS);
    sda.destroy();
    put_saved_mrfs(savedMRFS);
    blk_dev_exit();
    fs_exit();
    ct_queue_test::TearDown();
  }

  // A session of partition p of sda, as session creation fills it.
  void session_of(struct cow_session *cs, int p, sector_t start) {
    cs->dev = simdisk_devt(sda.d, p);
    cs->major = 8;
    cs->first_minor = 0;
    cs->part.start_sect = start;
    cs->part.nr_sects = 4096;
  }

  partitioned_disk sda;
  struct block_device **part = nullptr;
  make_request_fn *own = nullptr;
};

TEST_F(ct_disk_test, a_record_made_from_a_session_holds_its_whole_disk) {
  struct cow_session cs{};
  session_of(&cs, 2, 6144);
  struct ct_session *made = alloc_cts_session();
  ASSERT_NE(made, nullptr);
  // Set beforehand to show that populating a record clears it.
  atomic_set(&made->missed_write, 1);
  populate_cts_cs(&cs, made);
  EXPECT_EQ(made->dev, MKDEV(8, 2));
  EXPECT_EQ(made->major, 8);
  EXPECT_EQ(made->first_minor, 0);
  EXPECT_EQ(made->start_sect, 6144u);
  EXPECT_EQ(made->nr_sects, 4096u);
  EXPECT_EQ(atomic_read(&made->missed_write), 0);
  EXPECT_EQ(atomic_read(&made->started), 0);
  // The record refers to the whole disk and not to partition 2, which the session names.
  EXPECT_EQ(made->bdev, part[1]->bd_contains);
  // With either argument null the call does nothing.
  populate_cts_cs(nullptr, made);
  populate_cts_cs(&cs, nullptr);
  put_cts_session(made);  // gives back the reference on the whole disk, or blk_dev_exit reports it
}

// The origin path of a hooked disk, reduced to its change tracking: find the record under
// session_list_lock, record a write, hand the bio to the disk's own function.
int tracking_hook(request_queue_t *q, struct bio *bio) {
  struct ct_session *found[XSN_CTS_PER_BIO];
  int n;

  // The lock is held for the lookup only; recording and passing the bio on happen after it is
  // released.
  down(&session_list_lock);
  n = get_cts_sessions_bio(bio, found, XSN_CTS_PER_BIO);
  up(&session_list_lock);
  if (bio_data_dir(bio) == WRITE)
    for (int i = 0; i < n; i++) record_change(found[i], bio, 0);
  // Reads and writes alike go on to the function saved for the device; without this the bio would
  // never reach the disk.
  doMRF(q, get_mrf(bio->bi_bdev, savedMRFS), bio);
  return 0;
}

// Returns 1 while bytes are left, which tells the block layer that the bio is not finished yet.
int quiet_endio(struct bio *bio, unsigned int bytes, int err) { return bio->bi_size ? 1 : 0; }

TEST_F(ct_disk_test, writes_through_a_hooked_disk_are_recorded_per_partition) {
  struct ct_session *second = tracked(MKDEV(8, 2), 8, 0, 6144, 4096);
  // Both partitions share the queue of one disk, so hooking the second must not lead to writes
  // being recorded twice.
  ASSERT_EQ(set_mrf(part[0], tracking_hook, savedMRFS), 0);
  ASSERT_EQ(set_mrf(part[1], tracking_hook, savedMRFS), 0);
  struct page *page = alloc_page(GFP_KERNEL);
  ASSERT_NE(page, nullptr);

  struct {
    int p;  // partition 1 or 2, or -1: the whole disk
    sector_t sector;
    unsigned int bytes;
    int rw;
  } ios[] = {{0, 100, 4096, WRITE},
             {1, 7, 1024, WRITE},
             {0, 3, 4096, READ},
             {0, 4095, 512, WRITE},
             {-1, 6144 - 2, 2048, WRITE}};  // across the border: each range its own part
  for (auto &io : ios) {
    struct bio *bio = bio_alloc(GFP_NOIO, 1);
    ASSERT_NE(bio, nullptr);
    // p is an index into part: 0 is partition 1 and 1 is partition 2.
    bio->bi_bdev = io.p < 0 ? sda.whole() : part[io.p];
    // Relative to the device of the bio. The block layer adds the start of the partition before
    // the hook sees it, so 100 on partition 1 arrives as 2148.
    bio->bi_sector = io.sector;
    bio->bi_end_io = quiet_endio;
    ASSERT_EQ(bio_add_page(bio, page, io.bytes, 0), (int)io.bytes);
    submit_bio(io.rw, bio);
    // The disk completes bios inline, so this one is done when submit_bio returns and its
    // reference can be given up.
    bio_put(bio);
  }
  __free_page(page);
  struct simdisk_stats st;
  simdisk_get_stats(sda.d, &st);
  EXPECT_EQ(st.writes, 4);
  EXPECT_EQ(st.reads, 1);

  // Four writes make five records. The last one covers sectors 6142 to 6145 and is split into 2
  // sectors at 4094 of partition 1 and 2 sectors at 0 of partition 2. The read leaves none.
  answer a = get(5);
  EXPECT_EQ(a.ret, 5);
  EXPECT_EQ(a.tracking, 1);
  EXPECT_EQ(a.recs,
            (std::vector<entry>{{8, 1, 100, 8}, {8, 2, 7, 2}, {8, 1, 4095, 1}, {8, 1, 4094, 2}, {8, 2, 0, 2}}));
  (void)second;
}

TEST_F(ct_disk_test, stopping_the_records_unhooks_their_disk_and_frees_them) {
  struct ct_session *second = tracked(MKDEV(8, 2), 8, 0, 6144, 4096);
  struct ct_session *gone = tracked(MKDEV(60, 1), 60, 0, 0, 4096);  // no block device any more
  ASSERT_EQ(set_mrf(part[0], tracking_hook, savedMRFS), 0);
  ASSERT_EQ(set_mrf(part[1], tracking_hook, savedMRFS), 0);
  write(cts, 1, 512);
  write(second, 2, 512);
  write(gone, 3, 512);
  // Suspended before the stop, so that the answer at the end shows whether queued changes still
  // look at their tracking record.
  atomic_set(&second->missed_write, 1);
  EXPECT_EQ(mem_live_at("session_cts.cpp"), 3);

  stop_all_cts(savedMRFS);
  // The hook is gone and the queue has its own function back, although one of the records had no
  // disk to unhook.
  EXPECT_EQ(sda.q()->make_request_fn, own);
  EXPECT_EQ(atomic_read(&savedMRFS[8][0]->count), 0);
  EXPECT_TRUE(list_empty(&ct_list_head));
  EXPECT_EQ(mem_live_at("session_cts.cpp"), 0);

  // The queued records outlive their tracking records and are still handed out.
  answer a = get(3);
  EXPECT_EQ(a.ret, 3);
  // Tracking is 1 although second was suspended: its record is freed, and the queued change no
  // longer refers to it.
  EXPECT_EQ(a.tracking, 1);
  EXPECT_EQ(a.recs, (std::vector<entry>{{8, 1, 1, 1}, {8, 2, 2, 1}, {60, 1, 3, 1}}));
}

}  // namespace
