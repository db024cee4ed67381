// An xsnd daemon booted in the test's process on an 8 MiB image with two primary partitions,
// sda1 (2 MiB at sector 2048) and sda2 (4 MiB at sector 6144), driven through its control
// commands; its backing files go to the test's own directory.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>

#include "kernel/slab.h"
#include "server/daemon.h"
#include "server/xsnd.h"

inline void make_server_image(const std::string &path) {
  unsigned char mbr[512] = {};
  const uint32_t parts[2][2] = {{2048, 4096}, {6144, 8192}};
  for (int i = 0; i < 2; i++) {
    unsigned char *e = mbr + 446 + 16 * i;
    e[4] = 0x83;
    memcpy(e + 8, &parts[i][0], 4);
    memcpy(e + 12, &parts[i][1], 4);
  }
  mbr[510] = 0x55;
  mbr[511] = 0xaa;
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, mbr, sizeof mbr, 0), (ssize_t)sizeof mbr);
  ASSERT_EQ(ftruncate(fd, 8 << 20), 0);
  close(fd);
}

class xsnd_server_test : public testing::Test {
 protected:
  using json = nlohmann::json;
  std::string dir;
  xsnd_daemon *d = nullptr;
  int disk_threads = 1;
  bool with_control = false;  // a control socket at DIR/ctl

  void SetUp() override {
    std::string t = testing::TempDir() + "xsnd_server.XXXXXX";
    ASSERT_NE(mkdtemp(t.data()), nullptr);
    dir = t;
    make_server_image(dir + "/disk.img");
    xsnd_config cfg;
    cfg.disks = {dir + "/disk.img"};
    cfg.backing = dir;
    cfg.disk_threads = disk_threads;
    if (with_control) cfg.control = dir + "/ctl";
    std::string why;
    d = xsnd_boot(cfg, &why);
    ASSERT_NE(d, nullptr) << why;
  }
  void TearDown() override {
    mem_fault_clear();
    if (d) xsnd_shutdown(d, [](int, const std::string &) {});
    (void)!system(("rm -rf '" + dir + "'").c_str());
  }

  json command(const json &req) {
    json reply;
    xsnd_command(d, req.dump(), [&](const std::string &line) {
      reply = json::parse(line);
      return true;
    });
    return reply;
  }
  int start(const char *device, bool tracking = true) {
    json r = command({{"cmd", "start"}, {"device", device}, {"tracking", tracking}, {"io_threads", 1}});
    EXPECT_TRUE(r.value("ok", false)) << r.dump();
    return r.value("id", 0);
  }
};
