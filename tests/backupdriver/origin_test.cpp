// Covers backupdriver/cow_request: writes to a hooked origin disk preserve each touched chunk once before they reach the disk (chunk ranges, two sessions, racing writers, the IO threads' own writes, writes flagged read-ahead, the shared page cache with a page read in part), reads and empty bios pass through, the read/write interlock holds a write until the snapshot read is done, and the failures (no saved request function, a failed copy, a failed gathering) still let the write through.
#include "backupdriver/cow_request.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <vector>

#include "backupdriver/cow_copy.h"
#include "backupdriver/cow_iothread.h"
#include "backupdriver/cow_records.h"
#include "backupdriver/fc.h"
#include "backupdriver/mrf.h"
#include "backupdriver/session_cts.h"
#include "drivers/disk.h"
#include "kernel/fs.h"
#include "kernel/printk.h"
#include "tests/backupdriver/filled_disk.h"
#include "tests/backupdriver/session_fixture.h"
#include "tests/support/test_bio.h"

namespace {

const sector_t part_start = 2048, part_sects = 4096;  // 32 chunks

unsigned char old_byte(u64 pos) { return (unsigned char)((pos >> 9) * 13 + 1); }  // per partition byte

struct seen_bio {
  int rw;
  sector_t sector;  // on the whole disk
  unsigned int size;
};

struct tap_log {
  host_lock lock;
  std::vector<seen_bio> bios;
  std::vector<seen_bio> get() {
    lock.lock();
    auto v = bios;
    lock.unlock();
    return v;
  }
  int count(int rw) {
    int n = 0;
    for (auto &b : get()) n += b.rw == rw;
    return n;
  }
};

void tap(struct simdisk *, struct bio *bio, void *arg) {
  auto *t = (tap_log *)arg;
  t->lock.lock();
  t->bios.push_back({(int)bio_data_dir(bio), bio->bi_sector, bio->bi_size});
  t->lock.unlock();
}

class origin_test : public session_test_base {
 protected:
  struct simdisk *d = nullptr;
  struct block_device *part = nullptr;
  tap_log seen;

  void SetUp() override {
    session_test_base::SetUp();
    fs_init();
    blk_dev_init();
  }
  void TearDown() override {
    mem_fault_clear();
    if (part) {
      unset_mrf(part, savedMRFS);
      put_saved_mrfs(savedMRFS);
    }
    for (struct cow_session *cs : started) runIOCleanup(cs);
    for (struct cow_session *cs : started) cs->cts = nullptr;
    untrack();
    shutdown_flush_changed_recores();
    EXPECT_EQ(atomic_read(&total_cow_pages), 0);
    if (part) blkdev_put(part);
    if (d) simdisk_destroy(d);
    blk_dev_exit();
    fs_exit();
    session_test_base::TearDown();
  }

  // The origin: one partition holding old_byte everywhere, its queue hooked.
  void make_origin(int completion = SIMDISK_INLINE) {
    simdisk_config c;
    c.name = "sdo";
    c.capacity = part_start + part_sects;
    c.completion = completion;
    make_filled_disk(c, part_start, part_sects, old_byte, &d, &part);
    ASSERT_EQ(set_mrf(part, cow_request, savedMRFS), 0);
    simdisk_set_tap(d, tap, &seen);
  }
  struct cow_session *session(int clone_id = 1) {
    return started_session(8, 0, part_start, part_sects, clone_id);
  }
  int write(sector_t sector, unsigned bytes, unsigned char fill) {
    tbio r(part, sector, WRITE, (int)(bytes / PAGE_SIZE), fill);
    return r.run();
  }

  // A started tracking record of the range (by default the partition's), as an earlier
  // tracking session leaves it; given back after the test. Records queued for it must be
  // drained by then.
  struct ct_session *tracked_device(sector_t start = part_start, sector_t len = part_sects) {
    struct ct_session *cts = alloc_cts_session();
    EXPECT_NE(cts, nullptr);
    cts->dev = MKDEV(8, 1 + (int)tracking.size());
    cts->major = 8;
    cts->start_sect = start;
    cts->nr_sects = len;
    down(&session_list_lock);
    start_cts(cts);
    up(&session_list_lock);
    tracking.push_back(cts);
    return cts;
  }
  void untrack() {
    if (tracking.empty()) return;
    shutdown_flush_changed_recores();
    for (struct ct_session *cts : tracking) {
      down(&session_list_lock);
      list_del(&cts->list);
      up(&session_list_lock);
      atomic_set(&cts->started, 0);
      put_cts_session(cts);
    }
    tracking.clear();
  }
  std::vector<struct ct_session *> tracking;

  // The queued change records, up to max of them, without waiting; tracking as the agent is
  // told it.
  struct drained {
    std::vector<struct change_record_usr> recs;
    int tracking;
  };
  drained drain(int max) {
    struct change_recrod_request crr = {};
    std::vector<struct change_record_usr> cru(max);
    crr.size = max;
    atomic_inc(&record_list_unblock);
    int n = ioctl_get_changed_records(&crr, cru.data());
    cru.resize(n > 0 ? n : 0);
    return {cru, crr.tracking};
  }

  static bool preserved(struct cow_session *cs, sector_t chunk) { return find_cow_chunk(cs, chunk) != nullptr; }
  // The captured image of chunk as queued for the IO threads, or empty.
  static std::vector<unsigned char> captured(struct cow_session *cs, sector_t chunk) {
    std::vector<unsigned char> image;
    struct if_chunk *ic;
    list_for_each_entry(ic, &cs->thread_info->io_threads[0]->io_list, submit_list) {
      if (ic->chunk != chunk) continue;
      struct file_copy *fc;
      list_for_each_entry(fc, &ic->fc_list_head, fc_list) {
        for (int i = 0; i < fc->bio->bi_vcnt; i++) {
          auto *p = (unsigned char *)page_address(fc->bio->bi_io_vec[i].bv_page);
          image.insert(image.end(), p, p + PAGE_SIZE);
        }
      }
    }
    return image;
  }
  static void expect_old_image(struct cow_session *cs, sector_t chunk) {
    std::vector<unsigned char> image = captured(cs, chunk);
    ASSERT_EQ(image.size(), 65536u) << "chunk " << chunk;
    for (size_t i = 0; i < image.size(); i += 97)
      ASSERT_EQ(image[i], old_byte(chunk * 65536 + i)) << "chunk " << chunk << " byte " << i;
  }
  unsigned char disk_byte(sector_t part_sector) {
    unsigned char b[512];
    EXPECT_EQ(simdisk_medium_read(d, part_start + part_sector, b, sizeof b), 0);
    return b[0];
  }
};

TEST_F(origin_test, writes_preserve_exactly_the_chunks_they_touch_before_reaching_the_disk) {
  make_origin();
  struct cow_session *cs = session();
  struct {
    int rw;
    sector_t sector;  // in the partition
    unsigned bytes;
    std::vector<sector_t> chunks;  // preserved, in the order they are read
  } cases[] = {
      {READ, 4 * 128, 4096, {}},            // neither preserved nor in flight: straight through
      {WRITE, 120, 4096, {0}},              // sectors 120-127 end on the boundary
      {WRITE, 8 * 128 + 124, 4096, {8, 9}}, // 124-131 cross it
      {WRITE, 12 * 128, 0, {}},             // empty
      {WRITE, 120, 4096, {}},               // chunk 0 is preserved already
  };
  for (auto &k : cases) {
    SCOPED_TRACE(testing::Message() << "rw " << k.rw << " sector " << k.sector << " bytes " << k.bytes);
    seen.lock.lock();
    seen.bios.clear();
    seen.lock.unlock();
    tbio r(part, k.sector, k.rw, (int)(k.bytes / PAGE_SIZE), 0xee);
    EXPECT_EQ(r.run(), 0);
    std::vector<seen_bio> bios = seen.get();
    ASSERT_EQ(bios.size(), k.chunks.size() + 1);
    for (size_t i = 0; i < k.chunks.size(); i++) {
      EXPECT_EQ(bios[i].rw, READ);
      EXPECT_EQ(bios[i].sector, part_start + k.chunks[i] * 128);
      EXPECT_EQ(bios[i].size, 65536u);
      EXPECT_TRUE(preserved(cs, k.chunks[i]));
      expect_old_image(cs, k.chunks[i]);
    }
    EXPECT_EQ(bios.back().rw, k.rw);  // the request itself, last
    EXPECT_EQ(bios.back().sector, part_start + k.sector);
  }
  EXPECT_FALSE(preserved(cs, 4));
  EXPECT_FALSE(preserved(cs, 12));
  EXPECT_EQ(disk_byte(124), 0xee);
  EXPECT_FALSE(is_error(cs));
}

// A bio on the whole disk can begin before a session's partition or run past its end: the
// chunks inside it are preserved, and nothing outside, and the device's tracking record gets
// a change record that begins inside its range. Here both ranges are a chunk shorter than the
// disk's partition, at one end or the other.
TEST_F(origin_test, a_write_straddling_the_partitions_edge_preserves_only_the_chunks_inside_it) {
  make_origin();
  struct ct_session *cts = tracked_device();
  const struct {
    const char *what;
    sector_t start;   // the ranges on the disk
    sector_t sector;  // the write's, in the disk's partition: 4 sectors outside, 4 inside
    sector_t chunk;   // the session's chunk it touches
    sector_t record, sectors;  // the change record, in the range
  } cases[] = {
      {"before the start", part_start + 128, 124, 0, 0, 4},
      {"past the end", part_start, part_sects - 128 - 4, (part_sects - 128) / 128 - 1, part_sects - 128 - 4, 4},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    seen.lock.lock();
    seen.bios.clear();
    seen.lock.unlock();
    struct cow_session *cs = started_session(8, 0, c.start, part_sects - 128, 1);
    cts->start_sect = c.start;
    cts->nr_sects = part_sects - 128;
    EXPECT_EQ(write(c.sector, 4096, 0xee), 0);
    drained d = drain(2);
    ASSERT_EQ(d.recs.size(), 1u);
    EXPECT_EQ((u64)d.recs[0].start_sector, (u64)c.record);
    EXPECT_EQ((u64)d.recs[0].num_sectors, (u64)c.sectors);
    EXPECT_EQ(seen.count(READ), 1);
    std::vector<unsigned char> image = captured(cs, c.chunk);
    ASSERT_EQ(image.size(), 65536u);
    for (size_t i = 0; i < image.size(); i += 97)
      ASSERT_EQ(image[i], old_byte((c.start - part_start) * 512 + c.chunk * 65536 + i)) << "byte " << i;
    for (sector_t other = 0; other < 32; other++) EXPECT_EQ(preserved(cs, other), other == c.chunk) << "chunk " << other;
    EXPECT_FALSE(is_error(cs));
    unlist_session(cs);
  }
}

// A write through the whole disk across the border of two tracked ranges is a change of
// each, recorded in its own range.
TEST_F(origin_test, a_write_across_two_tracked_ranges_is_recorded_for_both) {
  make_origin();
  tracked_device(part_start, 1024);
  tracked_device(part_start + 1024, part_sects - 1024);
  EXPECT_EQ(write(1024 - 4, 4096, 0xee), 0);
  drained d = drain(3);
  ASSERT_EQ(d.recs.size(), 2u);
  EXPECT_EQ(d.tracking, 1);
  EXPECT_EQ(d.recs[0].minor, 1);
  EXPECT_EQ((u64)d.recs[0].start_sector, 1024u - 4);
  EXPECT_EQ((u64)d.recs[0].num_sectors, 4u);
  EXPECT_EQ(d.recs[1].minor, 2);
  EXPECT_EQ((u64)d.recs[1].start_sector, 0u);
  EXPECT_EQ((u64)d.recs[1].num_sectors, 4u);
}

TEST_F(origin_test, two_sessions_of_a_partition_share_one_read_of_a_chunk) {
  make_origin();
  struct cow_session *a = session(1), *b = session(2);
  EXPECT_EQ(write(3 * 128 + 16, 8192, 0x11), 0);
  EXPECT_EQ(seen.count(READ), 1);
  for (struct cow_session *cs : {a, b}) {
    EXPECT_TRUE(preserved(cs, 3));
    expect_old_image(cs, 3);
  }
  EXPECT_EQ(disk_byte(3 * 128 + 16), 0x11);
}

TEST_F(origin_test, racing_first_writes_to_a_chunk_capture_it_once_and_wait_for_the_old_contents) {
  make_origin(SIMDISK_THREAD);
  struct cow_session *cs = session();
  struct process *p = process_create("dd");
  simdisk_hold(d, true);  // the capture's read waits in the disk
  struct task_struct *first = process_thread(p, [&] { return write(6 * 128, 4096, 0xa1); });
  while (seen.count(READ) == 0) yield();
  struct task_struct *second = process_thread(p, [&] { return write(6 * 128 + 8, 4096, 0xb2); });
  msleep(30);
  EXPECT_EQ(seen.count(WRITE), 0);  // neither write may pass the capture
  simdisk_hold(d, false);
  EXPECT_EQ(task_join(first), 0);
  EXPECT_EQ(task_join(second), 0);
  process_put(p);

  std::vector<seen_bio> bios = seen.get();
  ASSERT_EQ(bios.size(), 3u);
  EXPECT_EQ(bios[0].rw, READ);
  EXPECT_EQ(seen.count(READ), 1);
  expect_old_image(cs, 6);
  EXPECT_EQ(disk_byte(6 * 128), 0xa1);
  EXPECT_EQ(disk_byte(6 * 128 + 8), 0xb2);

  // Preserved, with its record still queued for the IO thread: a later write meets the open
  // record and passes without another capture.
  EXPECT_EQ(write(6 * 128 + 16, 4096, 0xc3), 0);
  EXPECT_EQ(seen.count(READ), 1);
  EXPECT_EQ(disk_byte(6 * 128 + 16), 0xc3);
}

TEST_F(origin_test, the_io_threads_own_writes_are_recorded_but_not_copied) {
  make_origin();
  struct cow_session *cs = session();
  cs->cts = tracked_device();
  ASSERT_EQ(add_cow_thread(), 0);
  EXPECT_EQ(write(2 * 128, 4096, 0x77), 0);
  remove_cow_thread();
  EXPECT_FALSE(preserved(cs, 2));
  EXPECT_EQ(seen.count(READ), 0);
  EXPECT_EQ(disk_byte(2 * 128), 0x77);
  EXPECT_EQ(atomic_read(&record_list_lenght), 1);
  EXPECT_EQ(write(2 * 128, 4096, 0x78), 0);  // an ordinary writer's copy is made
  EXPECT_TRUE(preserved(cs, 2));
  EXPECT_EQ(atomic_read(&record_list_lenght), 2);
}

TEST_F(origin_test, every_write_to_a_tracked_device_is_recorded_whichever_sessions_match) {
  make_origin();
  struct ct_session *cts = tracked_device();
  // A second session of the device that does not track; in front of it in the list, one that
  // does.
  struct cow_session *untracked = session(1);
  struct {
    sector_t sector;
    unsigned bytes;
  } writes[] = {{0, 4096}, {5 * 128 + 8, 8192}, {5 * 128 + 8, 4096}, {127 * 8, 4096}, {part_sects - 8, 4096}};
  for (auto &w : writes) EXPECT_EQ(write(w.sector, w.bytes, 0x5a), 0);
  ASSERT_EQ(untracked->cts, nullptr);

  struct cow_session *second = session(2);
  second->cts = cts;
  EXPECT_EQ(write(9 * 128, 4096, 0x5b), 0);
  invalidate_session(untracked, "FILE IO ERROR");
  invalidate_session(second, "FILE IO ERROR");
  EXPECT_EQ(write(10 * 128, 4096, 0x5c), 0);  // no session is gathered any more

  drained d = drain(8);
  ASSERT_EQ(d.recs.size(), 7u);
  EXPECT_EQ(d.tracking, 1);
  const std::vector<struct change_record_usr> &cru = d.recs;
  for (size_t i = 0; i < 5; i++) {
    EXPECT_EQ((u64)cru[i].start_sector, (u64)writes[i].sector) << i;
    EXPECT_EQ((u64)cru[i].num_sectors, (u64)writes[i].bytes / 512) << i;
    EXPECT_EQ((int)cru[i].major, 8) << i;
    EXPECT_EQ((int)cru[i].minor, 1) << i;
  }
  EXPECT_EQ((u64)cru[5].start_sector, 9u * 128);
  EXPECT_EQ((u64)cru[6].start_sector, 10u * 128);
}

TEST_F(origin_test, a_write_to_a_chunk_read_for_the_snapshot_waits_until_the_read_is_done) {
  make_origin();
  struct cow_session *cs = session();
  unsigned long flags;
  // A snapshot read of chunk 5 served from the origin, registered as the read path does.
  struct rb_wl *reader = alloc_rb_wl();
  reader->n = 5;
  reader->reads = 1;
  reader->writes = 0;
  atomic_set(&reader->done, 0);
  init_waitqueue_head(&reader->wait);
  spin_lock_irqsave(&cs->write_list_lock, flags);
  rb_instert_wl(&cs->write_locks, reader);
  spin_unlock_irqrestore(&cs->write_list_lock, flags);

  struct process *p = process_create("dd");
  struct task_struct *writer = process_thread(p, [&] { return write(5 * 128, 4096, 0x55); });
  msleep(30);
  EXPECT_EQ(seen.count(WRITE), 0);
  EXPECT_EQ(reader->writes, 1u);

  // The read completes: the node moves to write_locked, where its writer finds and frees it.
  spin_lock_irqsave(&cs->write_list_lock, flags);
  reader->reads = 0;
  finish_read(reader);
  rb_erase(&reader->node, &cs->write_locks);
  rb_instert_wl(&cs->write_locked, reader);
  spin_unlock_irqrestore(&cs->write_list_lock, flags);
  EXPECT_EQ(task_join(writer), 0);
  process_put(p);
  EXPECT_EQ(seen.count(WRITE), 1);
  EXPECT_EQ(cs->write_locked.rb_node, nullptr);
  EXPECT_EQ(cs->write_locks.rb_node, nullptr);
  EXPECT_TRUE(preserved(cs, 5));
}

TEST_F(origin_test, a_disk_without_a_saved_request_function_fails_the_bio) {
  make_origin();
  simdisk_config c;  // a disk the hook table never heard of
  c.name = "sdu";
  c.first_minor = 16;
  c.capacity = 2048;
  c.completion = SIMDISK_INLINE;
  struct simdisk *other = simdisk_create(&c);
  ASSERT_NE(other, nullptr);
  struct block_device *whole = bdget(simdisk_devt(other, 0));
  ASSERT_EQ(blkdev_get(whole, FMODE_READ | FMODE_WRITE, 0), 0);
  simdisk_set_tap(other, tap, &seen);
  {
    tbio r(whole, 0, WRITE, 1, 0x99);
    EXPECT_EQ(__cow_request(simdisk_queue(other), r.bio), 0);
    EXPECT_EQ(r.err, -EIO);
  }
  EXPECT_TRUE(klog_contains("xsn: ERROR: could not find MRF."));
  EXPECT_EQ(seen.get().size(), 0u);
  blkdev_put(whole);
  simdisk_destroy(other);
}

TEST_F(origin_test, a_failed_copy_invalidates_the_session_and_the_write_still_lands) {
  make_origin();
  struct cow_session *cs = session();
  simdisk_inject_error(d, READ, part_start + 7 * 128, 128);
  EXPECT_EQ(write(7 * 128, 4096, 0x42), 0);
  EXPECT_STREQ(cs->errorMsg, "COPY CHUNK ERROR");  // the copier's reason stays before "NO COPY"
  EXPECT_FALSE(preserved(cs, 7));
  EXPECT_EQ(disk_byte(7 * 128), 0x42);
  // An invalid session is not gathered any more: the next write passes without a copy.
  simdisk_inject_error(d, READ, 0, 0);
  EXPECT_EQ(write(8 * 128, 4096, 0x43), 0);
  EXPECT_FALSE(preserved(cs, 8));
  EXPECT_EQ(disk_byte(8 * 128), 0x43);
}

TEST_F(origin_test, records_left_by_a_failed_gathering_are_opened_at_once) {
  make_origin();
  struct cow_session *cs = session();
  struct mem_fault f = {};
  f.atomic_only = 1;
  f.nth = 2;  // the entry of the second chunk, both attempts
  f.count = 2;
  mem_fault_set(&f);
  EXPECT_EQ(write(10 * 128 + 124, 4096, 0x24), 0);  // chunks 10 and 11
  mem_fault_clear();
  printk("\n");  // the message has no line end of its own
  EXPECT_TRUE(klog_contains("xsn: ERROR: could not create affected chunks list for sector 3452 + 4096."));
  EXPECT_STREQ(cs->errorMsg, "OUT OF MEMORY");
  EXPECT_EQ(disk_byte(10 * 128 + 124), 0x24);
  // The record of chunk 10 was made before the failure: it is open, not left locked.
  struct if_chunk *ic = get_and_inc_if(cs, 10);
  ASSERT_NE(ic, nullptr);  // still queued for the IO thread
  EXPECT_EQ(ic->real_free, 1);
  EXPECT_EQ(down_trylock(&ic->real_lock), 0);
  up(&ic->real_lock);
  put_and_dec_if(cs, ic);
  EXPECT_EQ(get_and_inc_if(cs, 11), nullptr);
}

}  // namespace

// The disk writes every bio whose direction bit is set, whatever its other flags: a write sent
// with the read-ahead flag is a write to the origin too, and is preserved and recorded first.
TEST_F(origin_test, a_write_with_the_read_ahead_flag_is_preserved_and_recorded) {
  make_origin();
  struct cow_session *cs = session();
  cs->cts = tracked_device();
  tbio r(part, 7 * 128, WRITE | (1 << BIO_RW_AHEAD), 1, 0xd4);
  EXPECT_EQ(r.run(), 0);
  EXPECT_EQ(disk_byte(7 * 128), 0xd4);
  EXPECT_TRUE(preserved(cs, 7));
  expect_old_image(cs, 7);
  drained d = drain(2);
  ASSERT_EQ(d.recs.size(), 1u);
  EXPECT_EQ((u64)d.recs[0].start_sector, 7u * 128);
  EXPECT_EQ((u64)d.recs[0].num_sectors, 8u);
}

// Sessions of one disk share the request's page cache by disk sector. A range that ends inside
// a page reads only the part of that page before its end; the rest must not serve another
// session's capture. Here a range ends 4 sectors into a page, the next one begins 4 sectors
// later, and a third, over both, captures the chunk that holds the page after them.
TEST_F(origin_test, a_page_read_only_in_part_is_not_served_from_the_shared_page_cache) {
  make_origin();
  struct cow_session *shorter = started_session(8, 0, part_start, 132, 1);     // ends at 2180
  struct cow_session *later = started_session(8, 0, part_start + 136, 512, 2);  // begins at 2184
  struct cow_session *whole = started_session(8, 0, part_start, part_sects, 3);
  EXPECT_EQ(write(128, 8192, 0xee), 0);  // disk sectors 2176 to 2191
  EXPECT_TRUE(preserved(shorter, 1));
  EXPECT_TRUE(preserved(later, 0));
  EXPECT_TRUE(preserved(whole, 1));
  expect_old_image(whole, 1);
  for (struct cow_session *cs : {shorter, later, whole}) EXPECT_FALSE(is_error(cs));
}
