// The demo's judge of its image: an image fits when every block holds the last write before
// one moment, and that moment is no earlier than the writes acknowledged before the snapshot.
// An image of an older moment (a snapshot missing acknowledged writes) does not fit.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tools/zel_backup/demo.h"

namespace {

TEST(demo_check, an_image_fits_only_a_moment_after_the_writes_before_the_snapshot) {
  const uint32_t blocks = 8;
  const std::vector<uint32_t> log = {3, 5, 3, 0, 7, 5};  // write n went to block log[n - 1]
  const std::string path = testing::TempDir() + "demo_check." + std::to_string(getpid());
  struct {
    const char *name;
    uint64_t moment;  // the image holds the device after this many writes
    uint64_t before;  // writes acknowledged before the snapshot
    int stale_block;  // >= 0: this block keeps its initial fill whatever the moment
    bool fits;
  } cases[] = {
      {"the moment of the snapshot", 4, 4, -1, true},
      {"a write during the copy is in it too", 5, 4, -1, true},
      {"no write at all, none before", 0, 0, -1, true},
      {"acknowledged writes missing", 2, 4, -1, false},
      {"the initial fill after acknowledged writes", 0, 4, -1, false},
      {"one block of an older moment", 6, 4, 5, false},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint64_t> seq(blocks, 0);
    for (uint64_t n = 1; n <= c.moment; n++) seq[log[n - 1]] = n;
    if (c.stale_block >= 0) seq[(size_t)c.stale_block] = 0;
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::vector<unsigned char> b(4096);
    for (uint32_t i = 0; i < blocks; i++) {
      make_demo_block(b.data(), i, seq[i]);
      ASSERT_EQ(fwrite(b.data(), 1, b.size(), f), b.size());
    }
    fclose(f);
    nlohmann::json r;
    check_demo_image(path, blocks, log, c.before, &r);
    EXPECT_EQ(r.value("consistent", !c.fits), c.fits) << r.dump();
    EXPECT_EQ(r.value("blocks_read_back", 0u), blocks);
  }
  remove(path.c_str());
}

}  // namespace
