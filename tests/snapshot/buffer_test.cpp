// Covers the IO threads' use of the agent's buffer as seen from the backing files and the
// snapshot device: a captured chunk reaches its file once its thread has nothing queued, even
// when the buffer could gather many more; reads of many readers, interleaved, come back right
// from a buffer that holds several chunks; a chunk read page by page is read from its file once.
#include <fcntl.h>
#include <gtest/gtest.h>

#include "tests/snapshot/snapshot_fixture.h"

namespace {

using agent_buffer = snapshot_machine;

// The chunk's 16 blocks in version 0, read straight from the host file at byte off.
bool file_holds_frozen_chunk(const std::string &path, off_t off, size_t chunk) {
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return false;
  std::vector<unsigned char> b(65536);
  bool ok = pread(fd, b.data(), b.size(), off) == (ssize_t)b.size();
  ::close(fd);
  for (size_t i = 0; ok && i < 16; i++) ok = block_version(&b[i * 4096], chunk * 16 + i, 0) == 0;
  return ok;
}

TEST_F(agent_buffer, a_captured_chunk_reaches_the_file_once_the_thread_is_idle) {
  struct process *dd = m.process("dd");
  int id = start(1, 0, 1);  // the agent's default buffer holds 16 chunks
  ASSERT_GT(id, 0);
  ASSERT_EQ(raw_write(dd, "/dev/sda1", 5 * 65536, 4096, 1), 4096);
  EXPECT_TRUE(wait_for([&] { return file_holds_frozen_chunk(io_files[0], 0, 5); }))
      << "the chunk stayed in the agent's buffer";
  EXPECT_EQ(stop(id), 0);
}

// Sixteen agent threads read the same 16 preserved chunks, each its own order of pages, while
// the chunks sit in one buffer window of one IO thread: every page read is the frozen one.
TEST_F(agent_buffer, interleaved_snapshot_reads_of_preserved_chunks_are_served_right) {
  struct process *dd = m.process("dd");
  int id = start(1, 0, 1);
  ASSERT_GT(id, 0);
  for (size_t c = 0; c < 16; c++) ASSERT_EQ(raw_write(dd, "/dev/sda1", c * 65536, 65536, 1), 65536);
  std::atomic<int> bad{0};
  std::vector<struct task_struct *> readers;
  for (int t = 0; t < 16; t++)
    readers.push_back(m.thread(zel, [&, t] {
      agent r;
      std::vector<unsigned char> b(4096);
      for (size_t k = 0; k < 256; k++) {
        size_t block = (k * 37 + (size_t)t * 11) % 256;
        if (r.read_snapshot(id, block * 4096, b.data(), b.size()) != 4096 || block_version(b.data(), block, 1) != 0)
          bad++;
      }
      r.close();
      return 0;
    }));
  for (auto *t : readers) m.join(t);
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(stop(id), 0);
}

// A chunk read page by page, one request at a time, costs one read of the backing file: the
// first fill takes in the chunk's whole slot, which the one-chunk buffer can hold.
TEST_F(agent_buffer, a_stored_chunk_read_page_by_page_is_read_from_its_file_once) {
  struct process *dd = m.process("dd");
  int id = start(1, 0, 1);
  ASSERT_GT(id, 0);
  struct cow_session *cs = session(id);
  // Chunk 6's copy, written after chunk 5's, moves the window off chunk 5's slot.
  for (sector_t c : {5, 6}) {
    ASSERT_EQ(raw_write(dd, "/dev/sda1", c * 65536 + 4096, 4096, 1), 4096);
    ASSERT_TRUE(wait_for([&] { return written_out(cs, c, 0); }));
  }
  host_file_reset_stats(io_files[0].c_str());
  std::vector<unsigned char> got;
  for (size_t b = 0; b < 16; b++) {
    ASSERT_EQ(snap_read(id, 5 * 65536 + b * 4096, 4096, &got), 4096);
    EXPECT_EQ(block_version(got.data(), 5 * 16 + b, 1), 0) << "block " << b;
  }
  struct host_file_stats st;
  ASSERT_EQ(host_file_get_stats(io_files[0].c_str(), &st), 0);
  EXPECT_EQ(st.reads, 1);
  EXPECT_EQ(st.bytes_read, 65536);
  EXPECT_EQ(stop(id), 0);
}

}  // namespace
