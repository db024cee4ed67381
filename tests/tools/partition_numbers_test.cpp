// Partitions of an image are numbered by their MBR entry, as every partitioning tool numbers
// them: with entry 1 empty, IMAGE:2 is entry 2's partition and IMAGE:3 entry 3's, and a backup
// of either holds that partition's bytes; IMAGE:1 is refused.
#include <fcntl.h>
#include <unistd.h>

#include <random>

#include "tests/tools/tool_fixture.h"
#include "tools/zel_backup/image.h"

namespace {

TEST_F(tool_test, a_partition_is_the_one_its_mbr_entry_holds) {
  const std::string img = dir + "/gap.img";
  const uint64_t bytes = 8u << 20;
  make_mbr_image(img, bytes, {{0, 0}, {2048, 4096}, {8192, 4096}});  // entry 1 empty
  std::mt19937_64 rnd(7);
  std::vector<uint64_t> data((bytes - 512) / 8);
  for (auto &w : data) w = rnd();
  int fd = open(img.c_str(), O_WRONLY);
  ASSERT_EQ(pwrite(fd, data.data(), data.size() * 8, 512), (ssize_t)(data.size() * 8));
  close(fd);
  const std::string whole = slurp(img);

  struct {
    int entry;
    uint64_t start;  // sectors; 0: refused
  } cases[] = {{2, 2048}, {3, 8192}, {1, 0}};
  for (auto &c : cases) {
    SCOPED_TRACE("entry " + std::to_string(c.entry));
    const std::string out = dir + "/p" + std::to_string(c.entry) + ".img";
    program_result r = run({"full", img + ":" + std::to_string(c.entry), "-o", out, "--quiet"});
    if (!c.start) {
      EXPECT_EQ(r.status, 1) << r.err;
      EXPECT_NE(r.err.find("MBR entry 1 holds no partition"), std::string::npos) << r.err;
      continue;
    }
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(slurp(out) == whole.substr(c.start * 512, 4096 * 512)) << "the backup holds another partition";
  }
}

}  // namespace
