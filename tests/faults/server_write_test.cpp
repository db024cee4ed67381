// Client writes to the xsnd origins that share a sector: a write of part of a sector is a
// read, a change and a write of the whole sector on its way to the disk, and two of them at
// once (or one beside a whole-sector write) must not undo each other. NBD allows writes of
// any length at any byte.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <barrier>
#include <string>
#include <thread>
#include <vector>

#include "tests/faults/server_fixture.h"

namespace {

const uint64_t sda1_byte = 2048 * 512;  // where sda1 begins on the disk

struct client_write {
  const char *exp;
  uint64_t offset;  // into the export
  uint32_t len;
};

class server_write : public xsnd_server_test {};

TEST_F(server_write, writes_sharing_a_sector_are_both_kept) {
  // Each case: two writes issued at the same moment, rounds times, each with its round's fill.
  const struct {
    client_write a, b;
  } cases[] = {
      {{"sda1", 0, 1}, {"sda1", 1, 1}},                  // two bytes of one sector
      {{"sda1", 4096 + 100, 300}, {"sda", sda1_byte + 4096 + 500, 12}},  // through two exports
      {{"sda1", 8192, 512}, {"sda1", 8192 + 7, 1}},      // a whole sector and a byte of it
  };
  const int rounds = 200;
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.a.exp) + "+" + std::to_string(c.a.offset) + " and " + c.b.exp + "+" +
                 std::to_string(c.b.offset));
    std::barrier<> sync(3);
    int failed = 0;
    auto writer = [&](const client_write &w, int k) {
      auto e = xsnd_find(d, w.exp);
      std::vector<char> buf(w.len);
      for (int r = 0; r < rounds; r++) {
        std::fill(buf.begin(), buf.end(), (char)(r * 2 + k + 1));
        sync.arrive_and_wait();
        if (xsnd_pwrite(d, *e, buf.data(), w.len, w.offset)) failed++;
        sync.arrive_and_wait();
        sync.arrive_and_wait();  // checked
      }
    };
    std::thread ta(writer, c.a, 0), tb(writer, c.b, 1);
    int fd = open((dir + "/disk.img").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    auto disk_byte = [](const client_write &w) { return std::string(w.exp) == "sda" ? w.offset : sda1_byte + w.offset; };
    const uint64_t a0 = disk_byte(c.a), b0 = disk_byte(c.b);
    int lost = 0;
    for (int r = 0; r < rounds; r++) {
      sync.arrive_and_wait();
      sync.arrive_and_wait();
      // Both writes are acknowledged: the image holds each one's bytes, except where the
      // other wrote the same byte (either may be last there).
      std::vector<char> a(c.a.len), b(c.b.len);
      ASSERT_EQ(pread(fd, a.data(), a.size(), (off_t)a0), (ssize_t)a.size());
      ASSERT_EQ(pread(fd, b.data(), b.size(), (off_t)b0), (ssize_t)b.size());
      const char fa = (char)(r * 2 + 1), fb = (char)(r * 2 + 2);
      bool ok = true;
      for (uint64_t i = 0; i < c.a.len; i++) ok &= a[i] == fa || (a0 + i >= b0 && a0 + i < b0 + c.b.len && a[i] == fb);
      for (uint64_t i = 0; i < c.b.len; i++) ok &= b[i] == fb || (b0 + i >= a0 && b0 + i < a0 + c.a.len && b[i] == fa);
      lost += !ok;
      sync.arrive_and_wait();
    }
    ta.join();
    tb.join();
    close(fd);
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(lost, 0) << "rounds in which an acknowledged write was undone by the other";
  }
}

}  // namespace
