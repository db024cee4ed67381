// The xsnd daemon's snapshot exports when the frozen image cannot be had: after the session has
// become invalid, and when the origin disk fails the read of a chunk not yet preserved. An NBD
// client copying the export must get an error, never post-snapshot or unread data as success.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "drivers/disk.h"
#include "tests/faults/server_fixture.h"

namespace {

const uint64_t chunk = 64 << 10;
const sector_t sda1_start = 2048;

class server_snapshot : public xsnd_server_test {
 protected:
  // xsnd_* from a client thread of its own, as an nbdkit worker calls them.
  int client(const std::function<int()> &fn) {
    int r = -1;
    std::thread([&] { r = fn(); }).join();
    return r;
  }
  int write_page(uint64_t offset, char fill) {
    return client([&] {
      std::vector<char> page(4096, fill);
      auto e = xsnd_find(d, "sda1");
      return xsnd_pwrite(d, *e, page.data(), (uint32_t)page.size(), offset);
    });
  }
  // 0 and the first byte read in *got, or the errno value.
  int read_snapshot(int id, uint64_t offset, char *got) {
    return client([&] {
      std::vector<char> page(4096, 'x');
      auto e = xsnd_find(d, "xsn" + std::to_string(id));
      if (!e) return -1;
      int r = xsnd_pread(d, *e, page.data(), (uint32_t)page.size(), offset);
      *got = page[0];
      return r;
    });
  }
};

TEST_F(server_snapshot, a_read_of_an_invalid_session_fails) {
  int id = start("sda1", false);
  ASSERT_GT(id, 0);
  ASSERT_EQ(write_page(3 * chunk, 'B'), 0);  // after the snapshot: chunk 3 is preserved
  char got = 0;
  ASSERT_EQ(read_snapshot(id, 3 * chunk, &got), 0);
  EXPECT_EQ(got, 0);

  struct mem_fault f = {};
  f.nth = 1;
  f.count = 2;  // the allocation and its retry
  f.cache = "zel_chunk_list_cache";
  mem_fault_set(&f);
  EXPECT_EQ(write_page(10 * chunk, 'C'), 0);
  mem_fault_clear();
  json s = command({{"cmd", "status"}, {"id", id}});
  ASSERT_EQ(s.value("valid", true), false) << s.dump();

  got = 0;
  int r = read_snapshot(id, 3 * chunk, &got);
  EXPECT_NE(got, 'B') << "post-snapshot data served as the snapshot";
  EXPECT_EQ(r, EIO);
  EXPECT_TRUE(command({{"cmd", "stop"}, {"id", id}}).value("ok", false));
}

TEST_F(server_snapshot, an_origin_read_error_fails_the_read) {
  int id = start("sda1", false);
  ASSERT_GT(id, 0);
  simdisk_inject_error(d->disks[0], READ, sda1_start + 5 * chunk / 512, chunk / 512);
  char got = 0;
  int r = read_snapshot(id, 5 * chunk, &got);
  simdisk_inject_error(d->disks[0], READ, 0, 0);
  EXPECT_EQ(r, EIO) << "an unread page served as the snapshot (first byte " << (int)got << ")";
  EXPECT_TRUE(command({{"cmd", "stop"}, {"id", id}}).value("ok", false));
}

}  // namespace
