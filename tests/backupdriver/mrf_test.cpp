// The request-function hook table: holder counts per disk, saving and restoring the disk's own function under its queue lock, refusals and their messages, doMRF and get_block_device.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "backupdriver/cow.h"
#include "backupdriver/mrf.h"
#include "kernel/bio.h"
#include "kernel/blkdev.h"
#include "kernel/fs.h"
#include "kernel/genhd.h"
#include "kernel/mm.h"
#include "kernel/printk.h"
#include "tests/backupdriver/partitioned_disk.h"
#include "tests/support/kernel_fixture.h"

namespace {

// Neither function completes the bio, so a bio sent through a queue carrying one of them would
// never finish. The tests use the two only as distinct addresses to compare with what the queue
// holds.
int hook_mrf(request_queue_t *q, struct bio *bio) { return 0; }
int other_mrf(request_queue_t *q, struct bio *bio) { return 0; }

class mrf_test : public kernel_test {
 protected:
  void SetUp() override {
    kernel_test::SetUp();
    fs_init();
    blk_dev_init();
    init_globals();
    sda.create("sda", 8, 0, false);
    // Taken before a test can hook the queue, so it is the reference for what must come back, and
    // what tests put back by hand when unset_mrf cannot.
    own = sda.q()->make_request_fn;
  }
  void TearDown() override {
    // A test that stops at a failed ASSERT may leave a fault armed, so it is cleared before
    // anything else here.
    mem_fault_clear();
    sda.destroy();
    // An entry stays in the table after its last holder has left, so the leak count below can
    // reach zero only once this call has freed the entries. It runs while sda is already
    // destroyed.
    put_saved_mrfs(savedMRFS);
    EXPECT_EQ(mem_live_at("mrf.cpp"), 0);
    blk_dev_exit();
    fs_exit();
    kernel_test::TearDown();
  }

  // -1 means the disk has no entry, which differs from 0, an entry that is kept but has no holder.
  int count(int major, int first_minor) {
    struct saved_mrf *e = savedMRFS[major][first_minor];
    return e ? atomic_read(&e->count) : -1;
  }

  partitioned_disk sda;
  make_request_fn *own = nullptr;
};

TEST_F(mrf_test, two_partitions_share_one_hook_until_the_last_holder_leaves) {
  struct block_device *p1 = sda.part[0], *p2 = sda.part[1];
  EXPECT_EQ(set_mrf(p1, hook_mrf, savedMRFS), 0);
  EXPECT_EQ(count(8, 0), 1);
  EXPECT_EQ(sda.q()->make_request_fn, hook_mrf);
  EXPECT_EQ(set_mrf(p2, hook_mrf, savedMRFS), 0);
  EXPECT_EQ(count(8, 0), 2);
  // The lookup goes by disk, not by holder: the whole device never called set_mrf, yet it gets the
  // same saved function as the two partitions.
  for (struct block_device *b : {p1, p2, sda.whole()}) EXPECT_EQ(get_mrf(b, savedMRFS), own);

  EXPECT_EQ(unset_mrf(p1, savedMRFS), 0);
  EXPECT_EQ(count(8, 0), 1);
  EXPECT_EQ(sda.q()->make_request_fn, hook_mrf);
  EXPECT_EQ(unset_mrf(p2, savedMRFS), 0);
  EXPECT_EQ(count(8, 0), 0);
  EXPECT_EQ(sda.q()->make_request_fn, own);
  EXPECT_NE(savedMRFS[8][0], nullptr) << "the entry stays";
  EXPECT_FALSE(klog_contains("xsn:"));
}

TEST_F(mrf_test, a_later_holder_keeps_the_hook_that_is_installed) {
  EXPECT_EQ(set_mrf(sda.part[0], hook_mrf, savedMRFS), 0);
  // Success here means that the holder was counted, not that its function was installed. The saved
  // function must stay own as well: saving hook_mrf over it would make the last release put the
  // hook back instead of removing it.
  EXPECT_EQ(set_mrf(sda.part[1], other_mrf, savedMRFS), 0);
  EXPECT_EQ(sda.q()->make_request_fn, hook_mrf);
  EXPECT_EQ(count(8, 0), 2);
  EXPECT_EQ(get_mrf(sda.part[1], savedMRFS), own);
}

TEST_F(mrf_test, a_new_first_holder_saves_what_the_queue_carries_then) {
  EXPECT_EQ(set_mrf(sda.whole(), hook_mrf, savedMRFS), 0);
  EXPECT_EQ(unset_mrf(sda.whole(), savedMRFS), 0);
  ASSERT_EQ(sda.q()->make_request_fn, own);

  sda.q()->make_request_fn = other_mrf;  // another driver hooked the disk meanwhile
  // The entry left from the first round still holds own with a count of 0. Going from 0 to 1 must
  // save afresh, or the release would put own back and drop other_mrf from the queue.
  EXPECT_EQ(set_mrf(sda.part[0], hook_mrf, savedMRFS), 0);
  EXPECT_EQ(get_mrf(sda.part[0], savedMRFS), other_mrf);
  EXPECT_EQ(unset_mrf(sda.part[0], savedMRFS), 0);
  EXPECT_EQ(sda.q()->make_request_fn, other_mrf);
  sda.q()->make_request_fn = own;
}

// A closed device has no bd_disk: its disk is found by its number while the disk is there.
TEST_F(mrf_test, a_closed_device_is_unhooked_through_its_disk_and_one_whose_disk_is_gone_is_refused) {
  // This partition is not opened by the fixture, so bdget gives a device with no bd_disk, as the
  // assertion below confirms.
  struct block_device *closed = bdget(simdisk_devt(sda.d, 3));
  ASSERT_NE(closed, nullptr);
  ASSERT_EQ(closed->bd_disk, nullptr);
  EXPECT_EQ(set_mrf(sda.part[0], hook_mrf, savedMRFS), 0);
  // Hooking and lookup need bd_disk and refuse the closed device, leaving the count at 1.
  // unset_mrf does not need it: below, it releases through this device the hold taken through
  // part[0], and the count goes from 1 to 0.
  EXPECT_EQ(set_mrf(closed, other_mrf, savedMRFS), 1);
  EXPECT_EQ(get_mrf(closed, savedMRFS), nullptr);
  EXPECT_TRUE(klog_contains("xsn: ERROR: (getmrf) bd_disk is offline or disk config has changed!."));
  EXPECT_EQ(count(8, 0), 1);
  EXPECT_EQ(unset_mrf(closed, savedMRFS), 0);
  EXPECT_EQ(count(8, 0), 0);
  EXPECT_EQ(sda.q()->make_request_fn, own);
  bdput(closed);

  // The hooked queue outlives its disk: the hook is taken off at exit, not through the device.
  partitioned_disk sdb;
  sdb.create("sdb", 8, 16, false);
  EXPECT_EQ(set_mrf(sdb.part[0], hook_mrf, savedMRFS), 0);
  struct block_device *gone = bdget(simdisk_devt(sdb.d, 3));
  ASSERT_NE(gone, nullptr);
  sdb.destroy();
  // With the disk gone the release is refused and the count stays at 1, so this entry is left for
  // put_saved_mrfs in TearDown.
  EXPECT_EQ(unset_mrf(gone, savedMRFS), 1);
  EXPECT_TRUE(klog_contains("xsn: INFO: (warning) bd_disk is offline."));
  EXPECT_EQ(count(8, 16), 1);
  bdput(gone);

  EXPECT_EQ(set_mrf(nullptr, hook_mrf, savedMRFS), 1);
  EXPECT_EQ(unset_mrf(nullptr, savedMRFS), 1);
  EXPECT_EQ(set_mrf(sda.part[0], hook_mrf, nullptr), 1);
  EXPECT_EQ(unset_mrf(sda.part[0], nullptr), 1);
  EXPECT_EQ(get_mrf(sda.part[0], nullptr), nullptr);
  EXPECT_EQ(count(8, 0), 0);
}

// Exit takes off a hook whose holders never left, then frees the entry.
TEST_F(mrf_test, exit_takes_off_a_hook_still_installed) {
  EXPECT_EQ(set_mrf(sda.part[1], hook_mrf, savedMRFS), 0);
  // TearDown calls this again on the same table, so a slot must be cleared when its entry is
  // freed, or the second pass would free it twice.
  put_saved_mrfs(savedMRFS);
  EXPECT_EQ(savedMRFS[8][0], nullptr);
  EXPECT_EQ(sda.q()->make_request_fn, own);
}

// Nothing valid to put back: the queue keeps what it carries and the count is not touched.
TEST_F(mrf_test, nothing_saved_leaves_the_queue_alone) {
  EXPECT_EQ(unset_mrf(sda.part[0], savedMRFS), 1);
  EXPECT_TRUE(klog_contains("xsn: ERROR: could not find orignal MRF, setting MRF to default."));
  EXPECT_EQ(sda.q()->make_request_fn, own);
  EXPECT_EQ(savedMRFS[8][0], nullptr);
  EXPECT_EQ(get_mrf(sda.part[0], savedMRFS), nullptr);

  // An entry that saved no function (the queue had none when it was hooked).
  sda.q()->make_request_fn = nullptr;
  EXPECT_EQ(set_mrf(sda.part[0], hook_mrf, savedMRFS), 0);
  // The first half of the test logged the same message; without clearing it the check below would
  // pass on the old one.
  klog_clear();
  EXPECT_EQ(unset_mrf(sda.part[0], savedMRFS), 1);
  EXPECT_TRUE(klog_contains("xsn: ERROR: could not find orignal MRF, setting MRF to default."));
  // Putting back a null function would leave the queue with nothing to call, so the hook stays and
  // its holder remains counted.
  EXPECT_EQ(sda.q()->make_request_fn, hook_mrf);
  EXPECT_EQ(count(8, 0), 1);
  sda.q()->make_request_fn = own;
}

TEST_F(mrf_test, a_release_beyond_the_holders_is_refused) {
  EXPECT_EQ(set_mrf(sda.part[0], hook_mrf, savedMRFS), 0);
  EXPECT_EQ(unset_mrf(sda.part[0], savedMRFS), 0);
  // The count must stop at 0. If it fell to -1, the next set_mrf would only bring it back to 0 and
  // would not look like a first holder.
  EXPECT_EQ(unset_mrf(sda.part[0], savedMRFS), 1);
  EXPECT_EQ(count(8, 0), 0);
  EXPECT_EQ(sda.q()->make_request_fn, own);
  EXPECT_EQ(set_mrf(sda.part[0], hook_mrf, savedMRFS), 0) << "the next holder hooks the disk again";
  EXPECT_EQ(sda.q()->make_request_fn, hook_mrf);
  EXPECT_EQ(unset_mrf(sda.part[0], savedMRFS), 0);
}

TEST_F(mrf_test, disks_beyond_the_table_are_refused) {
  struct {
    const char *name;
    unsigned int major;
    int first_minor;
  } cases[] = {{"sdx", 255, 0}, {"sdy", 9, 255}, {"sdz", 9, 256}};
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    partitioned_disk far;
    far.create(c.name, c.major, c.first_minor, false);
    make_request_fn *far_own = far.q()->make_request_fn;
    klog_clear();
    EXPECT_EQ(set_mrf(far.part[0], hook_mrf, savedMRFS), 1);
    EXPECT_EQ(far.q()->make_request_fn, far_own);
    EXPECT_EQ(get_mrf(far.part[0], savedMRFS), nullptr);
    EXPECT_EQ(unset_mrf(far.part[0], savedMRFS), 1);
    EXPECT_TRUE(klog_contains("could not find orignal MRF"));
    EXPECT_EQ(far.q()->make_request_fn, far_own);
    far.destroy();
  }
  // None of the refused calls may leave an entry allocated, since no slot of the table could hold
  // it.
  EXPECT_EQ(mem_live_at("mrf.cpp"), 0);
}

TEST_F(mrf_test, no_entry_without_memory) {
  struct mem_fault f = {};
  // The fault hits the first allocation whose flags include __GFP_WAIT. The single hit below shows
  // that the entry is allocated with flags that allow sleeping, which rules out doing it under a
  // spin lock, and that a failure is not retried.
  f.nth = 1;
  f.gfp_any = __GFP_WAIT;
  mem_fault_set(&f);
  EXPECT_EQ(set_mrf(sda.part[0], hook_mrf, savedMRFS), 1);
  EXPECT_EQ(mem_fault_hits(), 1);
  mem_fault_clear();
  EXPECT_EQ(savedMRFS[8][0], nullptr);
  EXPECT_EQ(sda.q()->make_request_fn, own);
  EXPECT_EQ(set_mrf(sda.part[0], hook_mrf, savedMRFS), 0);
  EXPECT_EQ(unset_mrf(sda.part[0], savedMRFS), 0);
}

TEST_F(mrf_test, counts_move_without_touching_the_queue) {
  inc_mrf_count(8, 0, savedMRFS);  // no entry: nothing
  dec_mrf_count(8, 0, savedMRFS);
  EXPECT_EQ(savedMRFS[8][0], nullptr);
  // Indexes outside the table, a major of 300 and a minor of -1, must be ignored rather than used
  // to address it.
  inc_mrf_count(300, 0, savedMRFS);
  dec_mrf_count(8, -1, savedMRFS);

  EXPECT_EQ(set_mrf(sda.part[0], hook_mrf, savedMRFS), 0);
  inc_mrf_count(8, 0, savedMRFS);
  EXPECT_EQ(count(8, 0), 2);
  // part[1] never hooked the disk, but holders are counted per disk, so its release takes the
  // count from 2 to 1 and the hook stays.
  EXPECT_EQ(unset_mrf(sda.part[1], savedMRFS), 0);
  EXPECT_EQ(sda.q()->make_request_fn, hook_mrf);
  dec_mrf_count(8, 0, savedMRFS);
  // The first decrement takes the count from 1 to 0 and this one leaves it there. The hook is
  // still installed at 0, because only unset_mrf restores the queue, so the test puts own back by
  // hand.
  dec_mrf_count(8, 0, savedMRFS);
  EXPECT_EQ(count(8, 0), 0);
  EXPECT_EQ(sda.q()->make_request_fn, hook_mrf);
  sda.q()->make_request_fn = own;
}

// The swap waits for whoever holds the queue lock, so the block layer never sees it half made.
TEST_F(mrf_test, the_swap_is_made_under_the_queue_lock) {
  partitioned_disk sdb;
  sdb.create("sdb", 8, 16, true);
  request_queue_t *q = sdb.q();
  make_request_fn *sdb_own = q->make_request_fn;
  ASSERT_NE(q->queue_lock, nullptr);

  std::atomic<int> stage{0};
  make_request_fn *seen_inside = nullptr;
  struct process *other = process_create("dd");
  struct task_struct *holder = process_thread(other, [&] {
    unsigned long flags;
    spin_lock_irqsave(q->queue_lock, flags);
    stage = 1;
    // Gives set_mrf time to arrive while the lock is held. A swap made without the lock would show
    // up as hook_mrf in seen_inside, which the test reads only after joining the thread.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    seen_inside = q->make_request_fn;
    spin_unlock_irqrestore(q->queue_lock, flags);
    return 0;
  });
  while (stage.load() != 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(set_mrf(sdb.part[0], hook_mrf, savedMRFS), 0);
  task_join(holder);
  process_put(other);
  EXPECT_EQ(seen_inside, sdb_own);
  EXPECT_EQ(q->make_request_fn, hook_mrf);
  EXPECT_EQ(get_mrf(sdb.part[1], savedMRFS), sdb_own);
  EXPECT_EQ(count(8, 0), -1) << "sda has an entry of its own";
  EXPECT_EQ(count(8, 16), 1);
  EXPECT_EQ(unset_mrf(sdb.part[1], savedMRFS), 0);
  EXPECT_EQ(q->make_request_fn, sdb_own);
  sdb.destroy();
}

// A disk's own function that sends every bio on to sdb, 10 sectors further.
struct block_device *remap_target;
int remap_mrf(request_queue_t *q, struct bio *bio) {
  bio->bi_bdev = remap_target;
  bio->bi_sector += 10;
  // A nonzero return from a make_request function tells the caller that the bio was redirected,
  // not handled, and must be submitted again to its new bi_bdev.
  return 1;
}

struct endio_seen {
  std::atomic<int> calls{0};
  // Starts nonzero so that the expected 0 can only come from the callback.
  int err = 1;
};
int note_endio(struct bio *bio, unsigned int bytes, int err) {
  // A nonzero bi_size means that part of the bio is still outstanding; only the final completion
  // is recorded.
  if (bio->bi_size) return 1;
  auto *seen = (endio_seen *)bio->bi_private;
  seen->err = err;
  seen->calls++;
  return 0;
}

TEST_F(mrf_test, domrf_passes_a_remapped_bio_on_to_the_block_layer) {
  partitioned_disk sdb;
  sdb.create("sdb", 8, 16, false);
  remap_target = sdb.whole();
  struct page *page = alloc_page(GFP_KERNEL);
  ASSERT_NE(page, nullptr);
  memset(page_address(page), 0x5a, PAGE_SIZE);

  // In the first round remap_mrf returns 1 and doMRF must submit the bio, which lands on sdb at
  // sector 100 + 10 = 110. In the second, own handles the bio itself; submitting it again would
  // show as a second write or a second completion.
  for (bool remapped : {true, false}) {
    SCOPED_TRACE(remapped);
    simdisk_reset_stats(sda.d);
    simdisk_reset_stats(sdb.d);
    endio_seen seen;
    struct bio *bio = bio_alloc(GFP_NOIO, 1);
    ASSERT_NE(bio, nullptr);
    bio->bi_bdev = sda.whole();
    bio->bi_sector = 100;
    bio->bi_rw = WRITE;
    bio->bi_end_io = note_endio;
    bio->bi_private = &seen;
    ASSERT_EQ(bio_add_page(bio, page, PAGE_SIZE, 0), (int)PAGE_SIZE);
    doMRF(sda.q(), remapped ? remap_mrf : own, bio);

    struct simdisk_stats a, b;
    simdisk_get_stats(sda.d, &a);
    simdisk_get_stats(sdb.d, &b);
    EXPECT_EQ(seen.calls.load(), 1);
    EXPECT_EQ(seen.err, 0);
    EXPECT_EQ(a.writes, remapped ? 0 : 1);
    EXPECT_EQ(b.writes, remapped ? 1 : 0);
    uint8_t buf[512];
    ASSERT_EQ(simdisk_medium_read(remapped ? sdb.d : sda.d, remapped ? 110 : 100, buf, sizeof buf), 0);
    EXPECT_EQ(buf[0], 0x5a);
    bio_put(bio);
  }
  __free_page(page);
  sdb.destroy();
}

TEST_F(mrf_test, get_block_device_gives_the_whole_disk_with_a_reference) {
  struct block_device *whole = get_block_device(simdisk_devt(sda.d, 2));
  ASSERT_NE(whole, nullptr);
  EXPECT_EQ(whole, sda.whole());
  EXPECT_EQ(whole->bd_dev, MKDEV(8, 0));
  // This call returns the same device but takes another reference, hence the two bdput calls
  // below.
  EXPECT_EQ(get_block_device(MKDEV(8, 0)), whole);
  bdput(whole);
  bdput(whole);
  EXPECT_EQ(get_block_device(simdisk_devt(sda.d, 3)), nullptr) << "not open: its disk is unknown";
  EXPECT_EQ(get_block_device(MKDEV(50, 1)), nullptr);
}

}  // namespace
