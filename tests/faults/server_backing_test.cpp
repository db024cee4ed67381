// The xsnd daemon's backing files in a directory others may write to (backing=DIR): a symbolic
// link planted under a backing file's name must not have the snapshot's chunks written through
// it into the file it points at.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "tests/faults/server_fixture.h"

namespace {

using server_backing = xsnd_server_test;

TEST_F(server_backing, a_planted_link_at_a_backing_files_name_is_not_written_through) {
  const std::string victim = dir + "/victim", text = "keep me\n";
  {
    int fd = open(victim.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, text.data(), text.size()), (ssize_t)text.size());
    close(fd);
  }
  // The names the next session's files get: DIR/sda1-1.cow and one per IO thread.
  for (const char *name : {"/sda1-1.cow", "/sda1-1.cow.0"}) ASSERT_EQ(symlink(victim.c_str(), (dir + name).c_str()), 0);

  json r = command({{"cmd", "start"}, {"device", "sda1"}, {"tracking", false}, {"io_threads", 1}});
  if (r.value("ok", false)) {
    std::thread([&] {
      std::vector<char> page(4096, 'w');
      auto e = xsnd_find(d, "sda1");
      EXPECT_EQ(xsnd_pwrite(d, *e, page.data(), (uint32_t)page.size(), 64 << 10), 0);  // a chunk preserved
    }).join();
    EXPECT_TRUE(command({{"cmd", "stop"}, {"id", r.value("id", 0)}}).value("ok", false));
  }
  struct stat st;
  ASSERT_EQ(stat(victim.c_str(), &st), 0);
  EXPECT_EQ((size_t)st.st_size, text.size()) << "the snapshot's backing store was written into the linked file";
  char got[64] = {};
  int fd = open(victim.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(read(fd, got, sizeof got), (ssize_t)text.size());
  close(fd);
  EXPECT_EQ(std::string(got), text);
}

}  // namespace
