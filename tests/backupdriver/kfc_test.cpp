// Covers backupdriver/kfc: segments moved between pages, the agent's buffer and a counting host file, the window's gathering, moving and filling, and every failure message.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

#include "backupdriver/kfc.h"
#include "kernel/fs.h"
#include "kernel/mm.h"
#include "kernel/printk.h"
#include "kernel/uaccess.h"
#include "tests/support/kernel_fixture.h"

namespace {

// BUF is sixteen SEGs, so sixteen back-to-back segments fill the window exactly. Tests that count
// file operations rely on this ratio.
#define BUF 65536
#define SEG 4096

// The byte the tests put at file offset off.
static char pattern(loff_t off) { return (char)((off * 7 + off / 4096) & 0xff); }

class kfc_test : public kernel_test {
 protected:
  void SetUp() override {
    kernel_test::SetUp();
    fs_init();
    proc = process_create("zel-agent");
    // User copies go through the current task's address space, so the test thread has to belong to
    // proc before code under test touches ub.addr, which is an address in proc's mapping and not a
    // host pointer.
    task_attach(proc);
    path = testing::TempDir() + "kfc_test." + std::to_string(getpid()) + "." +
           testing::UnitTest::GetInstance()->current_test_info()->name();
    // Names of parameterised tests contain a slash, as in "name/dirty", which would point into a
    // directory that does not exist. The replacement starts after the temp directory prefix so
    // that the real separators survive.
    std::replace(path.begin() + (long)testing::TempDir().size(), path.end(), '/', '.');
    // The open below has no O_TRUNC, so bytes left under the same name would still be there and
    // upset the size checks and the short reads at end of file.
    unlink(path.c_str());
    ASSERT_EQ(file_open(path.c_str(), O_RDWR | O_CREAT, 0600, &file), 0);
    ub = {};
    ub.addr = mm_map(process_mm(proc), BUF, VM_READ | VM_WRITE);
    ASSERT_NE(ub.addr, 0u);
    ub.size = BUF;
    page = alloc_page(GFP_KERNEL);
    ASSERT_NE(page, nullptr);
  }
  void TearDown() override {
    __free_page(page);
    // The closing test drops the last reference itself and sets file to null, so the pointer has
    // to be checked here. The reference goes before fs_exit takes the file layer down.
    if (file) fput(file);
    task_detach();
    process_put(proc);
    unlink(path.c_str());
    fs_exit();
    kernel_test::TearDown();
  }

  // Fills the host file with the pattern, behind the stand-in's counters.
  void prefill(loff_t len) {
    std::string s;
    for (loff_t i = 0; i < len; i++) s.push_back(pattern(i));
    // Mode "r+b" needs an existing file, which SetUp has created, and does not truncate it. The
    // descriptor behind file stays valid and sees the new bytes.
    FILE *f = fopen(path.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(fwrite(s.data(), 1, s.size(), f), s.size());
    fclose(f);
  }
  // Reads the host file directly, so bytes that are still dirty in the user buffer do not show up.
  // A file that cannot be opened gives an empty string.
  std::string file_bytes() {
    std::string s;
    FILE *f = fopen(path.c_str(), "rb");
    char b[4096];
    size_t n;
    while (f && (n = fread(b, 1, sizeof b, f)) > 0) s.append(b, n);
    if (f) fclose(f);
    return s;
  }
  struct host_file_stats stats() {
    struct host_file_stats st = {};
    EXPECT_EQ(host_file_get_stats(path.c_str(), &st), 0);
    return st;
  }
  // Operations are numbered from 0 in the order they were made, reads and writes together,
  // counting from the last host_file_reset_stats. An index with no operation behind it fails the
  // expectation.
  struct host_file_io io(long i) {
    struct host_file_io r = {};
    EXPECT_EQ(host_file_get_io(path.c_str(), i, &r), 0);
    return r;
  }

  // A segment of the page holding the pattern of file bytes [off, off + len).
  struct bio_vec seg_for(loff_t off, unsigned len = SEG) {
    // There is one page per test, so each call overwrites the previous segment. The bytes start at
    // page offset 0 even when off is unaligned; off selects the pattern, not the place in the
    // page.
    char *p = (char *)kmap(page);
    for (unsigned i = 0; i < len; i++) p[i] = pattern(off + i);
    kunmap(page);
    return {page, len, 0};
  }
  struct bio_vec blank(unsigned len = SEG) {
    // The filler wipes out any pattern left by an earlier segment, so a read that copies nothing
    // cannot pass page_holds on stale bytes.
    memset(kmap(page), 0x5a, PAGE_SIZE);
    kunmap(page);
    return {page, len, 0};
  }
  bool page_holds(loff_t off, unsigned len = SEG) {
    const char *p = (const char *)kmap(page);
    for (unsigned i = 0; i < len; i++)
      if (p[i] != pattern(off + i)) return false;
    return true;
  }
  // Direction 1 is a write and 0, in read_at, is a read. Both return the segment length on success
  // and 0 on failure, not a negative error code.
  ssize_t write_at(loff_t off) {
    struct bio_vec v = seg_for(off);
    return bvec_to_file_f_op(1, file, &ub, &v, off);
  }
  ssize_t read_at(loff_t off) {
    struct bio_vec v = blank();
    return bvec_to_file_f_op(0, file, &ub, &v, off);
  }
  // Log messages print user addresses as pointers, so the expected text is built with the same %p
  // formatting instead of a fixed number.
  static std::string addr_text(unsigned long uaddr) {
    char b[32];
    snprintf(b, sizeof b, "%p", user_ptr(uaddr));
    return b;
  }

  struct process *proc;
  std::string path;
  struct file *file = nullptr;
  struct user_buffer ub;
  struct page *page;
};

TEST_F(kfc_test, sixteen_consecutive_segments_reach_the_file_in_one_write_during_the_sixteenth) {
  // Fifteen segments make 61,440 bytes, which leaves room for exactly one more. Reaching capacity
  // is what triggers the write, so the counter must stay at 0 throughout this loop.
  for (int i = 0; i < 15; i++) {
    ASSERT_EQ(write_at((loff_t)i * SEG), SEG);
    EXPECT_EQ(stats().writes, 0) << "segment " << i;
  }
  ASSERT_EQ(write_at(15 * SEG), SEG);
  EXPECT_EQ(stats().writes, 1);
  EXPECT_EQ(stats().reads, 0);
  struct host_file_io w = io(0);
  EXPECT_EQ(w.write, 1);
  EXPECT_EQ(w.pos, 0);
  EXPECT_EQ(w.count, (size_t)BUF);
  EXPECT_EQ(w.result, BUF);
  // The window stays, written out and clean.
  EXPECT_EQ(ub.pos, BUF);
  // file_pos is the file offset of the window's end and pos is the number of bytes it holds, so
  // the window starts at file_pos - pos, here 65536 - 65536 = 0.
  EXPECT_EQ(ub.file_pos, BUF);
  EXPECT_EQ(ub.dirty, 0);
  EXPECT_EQ(ub.used, 1);

  std::string bytes = file_bytes();
  ASSERT_EQ(bytes.size(), (size_t)BUF);
  for (loff_t i = 0; i < BUF; i++) ASSERT_EQ(bytes[i], pattern(i)) << "byte " << i;
}

TEST_F(kfc_test, a_read_inside_a_dirty_window_is_served_from_the_buffer) {
  ASSERT_EQ(write_at(8 * SEG), SEG);
  ASSERT_EQ(write_at(9 * SEG), SEG);
  // The window covers 32,768 to 40,960 and this segment starts at 36,864. Nothing has been written
  // out and the host file is still empty, so the right bytes can come from the buffer alone.
  ASSERT_EQ(read_at(9 * SEG), SEG);
  EXPECT_TRUE(page_holds(9 * SEG));
  EXPECT_EQ(stats().reads + stats().writes, 0);
  EXPECT_EQ(ub.dirty, 1);
}

// A write that leaves a gap after the window moves the window to itself.
struct move_case {
  const char *name;
  bool dirty;     // the old window holds written bytes, else it was filled by a read
  long writes;    // file writes the move makes
};

// googletest finds this overload by argument type and uses it to name the case in failure output;
// without it the struct would be printed as raw bytes.
void PrintTo(const move_case &c, std::ostream *os) { *os << c.name; }

class kfc_move : public kfc_test, public testing::WithParamInterface<move_case> {};

TEST_P(kfc_move, a_write_past_the_window_writes_a_dirty_one_out_and_drops_a_clean_one) {
  const move_case &c = GetParam();
  prefill(4 * BUF);
  if (c.dirty) {
    ASSERT_EQ(write_at(0), SEG);
    ASSERT_EQ(write_at(SEG), SEG);
  } else {
    ASSERT_EQ(read_at(0), SEG);
  }
  // The clean case has already made one file read to fill its window. Resetting here leaves just
  // the operations made by the move.
  host_file_reset_stats(path.c_str());

  loff_t at = 3 * BUF;  // past the end of either window
  ASSERT_EQ(write_at(at), SEG);
  EXPECT_EQ(stats().writes, c.writes);
  EXPECT_EQ(stats().reads, 0);
  if (c.writes) {
    EXPECT_EQ(io(0).pos, 0);
    EXPECT_EQ(io(0).count, (size_t)(2 * SEG));
  }
  // The new window holds only this segment: it starts at 196,608, ends at 200,704 and is dirty.
  // The gap between the windows is neither read nor written.
  EXPECT_EQ(ub.pos, SEG);
  EXPECT_EQ(ub.file_pos, at + SEG);
  EXPECT_EQ(ub.dirty, 1);
}

// The case name becomes part of the test name, where googletest accepts only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(windows, kfc_move,
                         testing::Values(move_case{"dirty", true, 1}, move_case{"clean", false, 0}),
                         [](const testing::TestParamInfo<move_case> &i) { return std::string(i.param.name); });

TEST_F(kfc_test, a_write_over_the_end_of_the_window_extends_it_and_one_inside_changes_nothing) {
  ASSERT_EQ(write_at(0), SEG);
  ASSERT_EQ(write_at(SEG), SEG);
  // Starts inside, ends past the window, within capacity.
  struct bio_vec v = seg_for(SEG + 1024);
  // The window covers 0 to 8,192 and the segment covers 5,120 to 9,216. The first 3,072 bytes
  // overwrite what is there and the last 1,024 extend the window, so both pos and file_pos become
  // 9,216.
  ASSERT_EQ(bvec_to_file_f_op(1, file, &ub, &v, SEG + 1024), SEG);
  EXPECT_EQ(ub.file_pos, 2 * SEG + 1024);
  EXPECT_EQ(ub.pos, 2 * SEG + 1024);
  // Wholly inside.
  struct bio_vec in = seg_for(512, 1024);
  ASSERT_EQ(bvec_to_file_f_op(1, file, &ub, &in, 512), 1024);
  EXPECT_EQ(ub.file_pos, 2 * SEG + 1024);
  EXPECT_EQ(ub.pos, 2 * SEG + 1024);
  EXPECT_EQ(stats().writes, 0);

  // The return value is the number of bytes written. This flush also empties the window, unlike
  // the write at full capacity, which leaves pos and used set.
  ASSERT_EQ(flush_ub(file, &ub, 1), 2 * SEG + 1024);
  std::string bytes = file_bytes();
  ASSERT_EQ(bytes.size(), (size_t)(2 * SEG + 1024));
  for (size_t i = 0; i < bytes.size(); i++) ASSERT_EQ(bytes[i], pattern((loff_t)i)) << "byte " << i;
  EXPECT_EQ(ub.pos, 0);
  EXPECT_EQ(ub.used, 0);
}

TEST_F(kfc_test, a_read_outside_a_dirty_window_writes_it_then_reads_a_whole_buffer) {
  prefill(4 * BUF);
  ASSERT_EQ(write_at(0), SEG);
  ASSERT_EQ(write_at(SEG), SEG);
  host_file_reset_stats(path.c_str());

  ASSERT_EQ(read_at(2 * BUF + 512), SEG);
  EXPECT_TRUE(page_holds(2 * BUF + 512));
  ASSERT_EQ(stats().writes, 1);
  ASSERT_EQ(stats().reads, 1);
  // The order matters: the fill reuses the same buffer, so reading first would destroy the dirty
  // bytes. The fill starts at the requested offset, 131,584, without rounding down to a page or
  // buffer boundary.
  EXPECT_EQ(io(0).write, 1);
  EXPECT_EQ(io(0).pos, 0);
  EXPECT_EQ(io(0).count, (size_t)(2 * SEG));
  EXPECT_EQ(io(1).write, 0);
  EXPECT_EQ(io(1).pos, 2 * BUF + 512);
  EXPECT_EQ(io(1).count, (size_t)BUF);
  EXPECT_EQ(ub.dirty, 0);

  // The following segments come from the buffer.
  ASSERT_EQ(read_at(2 * BUF + 512 + SEG), SEG);
  EXPECT_TRUE(page_holds(2 * BUF + 512 + SEG));
  EXPECT_EQ(stats().reads, 1);
}

// The file ends 10,000 bytes in: a fill from 4,096 gets 5,904 bytes, one from 8,192 gets 1,808.
struct eof_case {
  loff_t pos;
  bool ok;
};

void PrintTo(const eof_case &c, std::ostream *os) { *os << "read at " << c.pos; }

class kfc_eof : public kfc_test, public testing::WithParamInterface<eof_case> {};

TEST_P(kfc_eof, a_short_read_at_the_end_of_the_file_succeeds_only_when_it_covers_the_segment) {
  const eof_case &c = GetParam();
  prefill(10000);
  long got = 10000 - (long)c.pos;
  char msg[160];
  snprintf(msg, sizeof msg, "xsn: ERROR: An error occurred while reading from file: offset %lld, length %d, got %ld, needed %d",
           (long long)c.pos, BUF, got, SEG);

  ssize_t r = read_at(c.pos);
  if (c.ok) {
    EXPECT_EQ(r, SEG);
    EXPECT_TRUE(page_holds(c.pos));
    // The window takes the size of what was actually read, not of what was asked for: 5,904 bytes
    // from 4,096 end at 10,000. Using the full buffer length would expose stale bytes as file
    // data.
    EXPECT_EQ(ub.pos, got);
    EXPECT_EQ(ub.file_pos, 10000);
    EXPECT_EQ(klog_count("ERROR"), 0);
  } else {
    EXPECT_EQ(r, 0);
    EXPECT_EQ(klog_count(msg), 1) << klog_dump();
    // A failure is logged twice, first by the file operation with its offset and counts, then by
    // the segment code that needed the data.
    EXPECT_EQ(klog_count("xsn: ERROR: An error occurred while reading from backing buffer!"), 1);
  }
}

INSTANTIATE_TEST_SUITE_P(ends, kfc_eof, testing::Values(eof_case{SEG, true}, eof_case{2 * SEG, false}));

TEST_F(kfc_test, out_of_space_is_reported_by_its_own_message_and_the_bytes_are_not_retried) {
  struct host_file_faults f = {};
  f.enable = HOST_FAULT_ENOSPC;
  f.space = 0;
  host_file_set_faults(path.c_str(), &f);

  for (int i = 0; i < 15; i++) ASSERT_EQ(write_at((loff_t)i * SEG), SEG);
  EXPECT_EQ(write_at(15 * SEG), 0);
  EXPECT_EQ(klog_count("xsn: ERROR: Out of space on file: offset 0, length 65536"), 1) << klog_dump();
  EXPECT_EQ(klog_count("xsn: ERROR: An error occurred while writing to backing buffer!"), 1);
  EXPECT_EQ(io(0).result, -ENOSPC);
  // The failed write still clears dirty, so the flush below finds nothing to do and the count
  // stays at the single failed attempt. The data is lost and the caller learns of it from the 0
  // returned above.
  EXPECT_EQ(ub.dirty, 0);
  EXPECT_EQ(flush_ub(file, &ub, 1), 0);
  EXPECT_EQ(stats().writes, 1);
}

TEST_F(kfc_test, a_failed_write_out_of_a_moving_window_fails_the_segment) {
  struct host_file_faults f = {};
  f.enable = HOST_FAULT_EIO_WRITE;
  f.eio_start = 0;
  // The failing range covers the old window but not 3 * BUF, so the error can come only from
  // writing out the old bytes, not from the new segment.
  f.eio_len = BUF;
  host_file_set_faults(path.c_str(), &f);
  ASSERT_EQ(write_at(0), SEG);
  EXPECT_EQ(write_at(3 * BUF), 0);
  EXPECT_EQ(klog_count("xsn: ERROR: An error occurred while writing to file: offset 0, length 4096, got -5"), 1)
      << klog_dump();
  // The window was emptied; nothing of the new segment was placed.
  EXPECT_EQ(ub.pos, 0);
  EXPECT_EQ(ub.dirty, 0);
}

TEST_F(kfc_test, a_bad_user_buffer_fails_the_copy_with_its_message) {
  prefill(BUF);
  // Reading: the window is filled, then the buffer goes away before the copy to the page.
  ASSERT_EQ(read_at(0), SEG);
  // Unmapping leaves the window's bookkeeping intact, so the read below still finds its range in
  // the window and fails in the copy, not in a file read.
  ASSERT_EQ(mm_unmap(process_mm(proc), ub.addr), 0);
  struct bio_vec v = blank();
  EXPECT_EQ(bvec_buffered_read(file, &ub, &v, SEG), 0);
  std::string from = "xsn: ERROR: Error copying 4096 bytes from user space at address " + addr_text(ub.addr + SEG) + "!";
  EXPECT_EQ(klog_count(from.c_str()), 1) << klog_dump();
  const char *p = (const char *)kmap(page);
  // The page held 0x5a before the call, so zeros show that a failed copy clears the destination
  // instead of leaving old contents in it.
  EXPECT_TRUE(std::all_of(p, p + SEG, [](char c) { return c == 0; }));

  // Writing into the unmapped buffer.
  struct user_buffer gone = {};
  gone.addr = ub.addr;
  gone.size = BUF;
  struct bio_vec w = seg_for(0);
  EXPECT_EQ(bvec_to_file_f_op(1, file, &gone, &w, 0), 0);
  std::string to = "xsn: ERROR: Error copying 4096 bytes to user space at address " + addr_text(ub.addr) + "!";
  EXPECT_EQ(klog_count(to.c_str()), 1) << klog_dump();
  EXPECT_EQ(gone.dirty, 0);
  EXPECT_EQ(stats().writes, 0);
}

TEST_F(kfc_test, a_failed_fill_drops_the_clean_window_it_overwrote) {
  prefill(4 * BUF);
  ASSERT_EQ(read_at(0), SEG);
  struct host_file_faults f = {};
  f.enable = HOST_FAULT_SHORT_READ;
  f.read_max = 100;
  host_file_set_faults(path.c_str(), &f);
  // The fill puts 100 bytes of offset 2 * BUF at the start of the buffer, then fails.
  EXPECT_EQ(read_at(2 * BUF), 0);
  host_file_set_faults(path.c_str(), nullptr);
  EXPECT_EQ(ub.pos, 0);

  ASSERT_EQ(read_at(0), SEG);
  // The pattern gives 0 at offset 0 but 32 at offset 131,072, so a buffer still holding the 100
  // bytes of the failed fill would be noticed here.
  EXPECT_TRUE(page_holds(0));
}

TEST_F(kfc_test, nothing_to_write_out_does_no_io) {
  EXPECT_EQ(flush_ub(file, &ub, 1), 0);  // empty
  prefill(BUF);
  ASSERT_EQ(read_at(0), SEG);
  EXPECT_EQ(flush_ub(file, &ub, 0), 0);  // clean
  EXPECT_EQ(stats().writes, 0);
  EXPECT_EQ(stats().reads, 1);
}

TEST_F(kfc_test, a_direction_other_than_read_or_write_is_refused) {
  struct bio_vec v = seg_for(0);
  EXPECT_EQ(bvec_to_file_f_op(2, file, &ub, &v, 0), 0);
  EXPECT_EQ(klog_count("xsn: ERROR: I/O on file was not a READ or a WRITE!"), 1);
  EXPECT_EQ(stats().reads + stats().writes, 0);
}

TEST_F(kfc_test, file_operations_without_a_file_or_an_operation_fail) {
  char kbuf[16];
  EXPECT_EQ(buf_to_file_f_op(1, nullptr, kbuf, 0, 16, 16), 0);
  printk("\n");  // the message has no line end of its own
  EXPECT_TRUE(klog_contains("xsn: ERROR: An IO error occurred: file no longer exisist."));

  static const struct file_operations none = {};
  struct file f = {};
  f.f_op = &none;
  // An empty operations table has no read, which is logged as -22 (-EINVAL). The caller still gets
  // 0, the same result as for a missing file.
  EXPECT_EQ(buf_to_file_f_op(0, &f, kbuf, 0, 16, 16), 0);
  EXPECT_TRUE(klog_contains("xsn: ERROR: An error occurred while reading from file: offset 0, length 16, got -22, needed 16"));
}

TEST_F(kfc_test, the_address_limit_is_widened_for_the_file_operation_and_restored) {
  // A kernel buffer works only with the limit widened.
  prefill(64);
  char kbuf[64];
  mm_segment_t before = get_fs();
  EXPECT_EQ(buf_to_file_f_op(0, file, kbuf, 0, 64, 64), 64);
  // A limit left widened would let later user copies in this task accept kernel addresses, so the
  // old value has to come back once the operation is done.
  EXPECT_TRUE(segment_eq(get_fs(), before));
  for (int i = 0; i < 64; i++) ASSERT_EQ(kbuf[i], pattern(i));
}

TEST_F(kfc_test, closing_drops_a_reference_unless_the_file_has_no_dentry) {
  kernel_close_file(nullptr);
  EXPECT_EQ(klog_count("ERROR"), 0);

  // The extra reference raises the count to 2, so the close below leaves 1 and the file stays
  // usable for the rest of the test.
  get_file(file);
  kernel_close_file(file);
  EXPECT_EQ(file_count(file), 1);

  // This file lives on the stack and has no dentry. The close logs that and leaves the count at 1,
  // so nothing tries to release the object.
  struct file bare = {};
  atomic_set(&bare.f_count, 1);
  kernel_close_file(&bare);
  EXPECT_EQ(klog_count("xsn: ERROR: File had no dentry!"), 1);
  EXPECT_EQ(file_count(&bare), 1);

  kernel_close_file(file);
  file = nullptr;
  EXPECT_EQ(files_live(), 0);
}

}  // namespace
