// Covers machine/machine: image files attached as disks with their MBR partitions (and refused when malformed), building and tearing down a machine without leaks, disks with partitions and their nodes read by processes, mounts on disks completing in interrupt context, modules unloaded at shutdown.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "kernel/module.h"
#include "kernel/uaccess.h"
#include "tests/machine/machine_fixture.h"

namespace {

std::vector<char> pattern(size_t len, int seed) {
  std::vector<char> v(len);
  for (size_t i = 0; i < len; i++) v[i] = (char)(seed * 13 + i * 5 + 3);
  return v;
}

TEST(machine, is_built_and_torn_down_in_a_few_lines_leaving_nothing_behind) {
  unsigned int scale = time_scale();
  for (int round = 0; round < 2; round++) {  // a second machine in the same process starts clean
    machine m(scale + 7);
    EXPECT_EQ(time_scale(), scale + 7);
    ASSERT_NE(m.add_disk(sd_disk(0, 8192), {{64, 4096}}), nullptr);
    ASSERT_EQ(m.mount("/dev/sda1", "/mnt/data"), 0);
    struct process *dd = m.process("dd");
    std::atomic<bool> go{false};
    m.thread(dd, [&] {
      while (!go) msleep(1);
      return (int)fs_write("/mnt/data", 0, "data", 4);
    });
    EXPECT_GT(mem_live_allocations(), 0);
    EXPECT_GE(sched_live_threads(), 3);  // the writer, pdflush, the disk's completion thread
    go = true;
    m.shutdown();  // joins the writer, unmounts, destroys the disk, checks for leaks
    EXPECT_EQ(mem_live_allocations(), 0);
    EXPECT_EQ(mem_live_caches(), 0);
    EXPECT_EQ(files_live(), 0);
    EXPECT_EQ(sched_live_threads(), 0);
    EXPECT_EQ(time_scale(), scale);
  }
}

TEST(machine_death, a_leak_is_reported_at_shutdown) {
  EXPECT_DEATH(
      {
        machine m;
        kmalloc(24, GFP_KERNEL);
        m.shutdown();
      },
      "BUG: .*memory leaked at shutdown: 1 live allocations");
}

TEST_F(machine_test, two_disks_expose_partitions_that_a_process_opens_and_preads) {
  struct simdisk *sda = m.add_disk(sd_disk(0, 16384), {{2048, 4096}, {6144, 4096}});
  struct simdisk *sdb = m.add_disk(sd_disk(1, 8192), {{64, 8000}});
  ASSERT_TRUE(sda && sdb);
  struct {
    const char *path;
    struct simdisk *disk;
    unsigned int minor;
    sector_t start;  // on the whole disk
  } nodes[] = {
      {"/dev/sda", sda, 0, 0},     {"/dev/sda1", sda, 1, 2048}, {"/dev/sda2", sda, 2, 6144},
      {"/dev/sdb", sdb, 16, 0},    {"/dev/sdb1", sdb, 17, 64},
  };
  struct process *dd = m.process("dd");
  for (auto &n : nodes) {
    umode_t mode;
    dev_t dev;
    ASSERT_EQ(devnode_lookup(n.path, &mode, &dev), 0) << n.path;
    EXPECT_TRUE(S_ISBLK(mode));
    EXPECT_EQ(dev, MKDEV(8, n.minor)) << n.path;

    auto want = pattern(8192, (int)n.minor);
    ASSERT_EQ(simdisk_medium_write(n.disk, n.start + 8, want.data(), want.size()), 0);
    int same = m.run(dd, [&] {
      long fd = sys_open(n.path, O_RDONLY, 0);
      if (fd < 0) return (int)fd;
      unsigned long buf = mm_map(current->mm, want.size(), VM_READ | VM_WRITE);
      ssize_t got = sys_pread64((unsigned int)fd, buf, want.size(), 4096);
      sys_close((unsigned int)fd);
      if (got != (ssize_t)want.size()) return -1000;
      return memcmp(mm_host_addr(current->mm, buf, want.size()), want.data(), want.size()) == 0 ? 1 : 0;
    });
    EXPECT_EQ(same, 1) << n.path;
  }
}

TEST_F(machine_test, a_freeze_puts_acknowledged_writes_on_a_disk_completing_in_interrupt_context) {
  simdisk_config cfg = sd_disk(0, 16384);
  cfg.latency = 1;
  struct simdisk *sda = m.add_disk(cfg, {{2048, 8192}});
  ASSERT_NE(sda, nullptr);
  ASSERT_EQ(m.mount("/dev/sda1", "/mnt/data"), 0);
  // Write number n goes to block n % blocks; acked is the last number whose write returned.
  const int blocks = 32;
  std::atomic<int> acked{-1};
  std::atomic<bool> stop{false};
  struct process *dd = m.process("dd");
  struct task_struct *writer = m.thread(dd, [&] {
    for (int n = 0; !stop; n++) {
      auto v = pattern(PAGE_SIZE, n);
      if (fs_write("/mnt/data", (loff_t)(n % blocks) * PAGE_SIZE, v.data(), v.size()) != (ssize_t)PAGE_SIZE) return 1;
      acked = n;
    }
    return 0;
  });
  while (acked < 2 * blocks) msleep(1);

  struct block_device *bdev = bdget(simdisk_devt(sda, 1));
  struct super_block *sb = bdev ? freeze_bdev(bdev) : nullptr;
  EXPECT_NE(sb, nullptr);
  // The write after the last acknowledged one may have been inside when the freeze began.
  int seen = acked, missing = 0;
  std::vector<char> got(PAGE_SIZE);
  for (int n = seen - blocks + 2; sb && n <= seen; n++) {
    EXPECT_EQ(simdisk_medium_read(sda, 2048 + (sector_t)(n % blocks) * 8, got.data(), got.size()), 0);
    missing += got != pattern(PAGE_SIZE, n);
  }
  EXPECT_EQ(missing, 0) << "writes acknowledged before the freeze returned but not on the medium";
  if (bdev) {
    thaw_bdev(bdev, sb);
    bdput(bdev);
  }
  stop = true;
  EXPECT_EQ(m.join(writer), 0);  // before its variables go
}

std::atomic<int> mod_exits;
extern struct module test_mod;
const struct file_operations mod_fops = {.owner = &test_mod};
int mod_init() { return register_chrdev(120, "xsndriver", &mod_fops); }
void mod_exit() {
  mod_exits++;
  unregister_chrdev(120, "xsndriver");
}
DEFINE_MODULE(test_mod, "testmod", mod_init, mod_exit);

TEST(machine, shutdown_closes_the_processes_files_before_unloading_modules) {
  mod_exits = 0;
  {
    machine m;
    ASSERT_EQ(m.load(&test_mod), 0);
    ASSERT_EQ(sys_mknod("/dev/xsndriver", S_IFCHR, MKDEV(120, 0)), 0);
    struct process *agent = m.process("zel-agent");
    // The open stays in the agent's descriptor table and holds the module.
    EXPECT_GE(m.run(agent, [] { return (int)sys_open("/dev/xsndriver", O_RDWR, 0); }), 0);
    EXPECT_EQ(m.unload(&test_mod), -EBUSY);
  }
  EXPECT_EQ(mod_exits, 1);
  EXPECT_EQ(find_module("testmod"), nullptr);
}

// An image file of `sectors` sectors in a private directory, with an MBR of the given entries
// (type, start, sectors) unless entries is empty and mbr false.
struct image_file {
  std::string dir, path;
  image_file(off_t bytes, std::vector<std::array<u32, 3>> entries, bool mbr = true) {
    char tmpl[] = "/tmp/xsn-image.XXXXXX";
    dir = mkdtemp(tmpl);
    path = dir + "/disk.img";
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(ftruncate(fd, bytes), 0);
    unsigned char s0[512] = {};
    for (size_t i = 0; i < entries.size(); i++) {
      unsigned char *e = s0 + 446 + 16 * i;
      e[4] = (unsigned char)entries[i][0];
      for (int b = 0; b < 4; b++) {
        e[8 + b] = (unsigned char)(entries[i][1] >> 8 * b);
        e[12 + b] = (unsigned char)(entries[i][2] >> 8 * b);
      }
    }
    if (mbr) s0[510] = 0x55, s0[511] = 0xAA;
    EXPECT_EQ(pwrite(fd, s0, sizeof s0, 0), 512);
    ::close(fd);
  }
  ~image_file() {
    unlink(path.c_str());
    rmdir(dir.c_str());
  }
};

TEST_F(machine_test, an_image_file_is_a_disk_with_the_partitions_of_its_mbr) {
  image_file img(8 << 20, {{0x83, 2048, 4096}, {0, 0, 0}, {0x05, 6144, 2048}, {0x83, 8192, 8192}});
  std::string why;
  struct simdisk *sda = m.add_image(0, img.path, &why);
  ASSERT_NE(sda, nullptr) << why;
  EXPECT_EQ(get_capacity(simdisk_gendisk(sda)), 16384u);
  // Entries 1 and 4 (the empty and the extended one skipped) are sda1 and sda4, numbered by
  // their entries.
  struct {
    const char *path;
    sector_t start;
  } nodes[] = {{"/dev/sda", 0}, {"/dev/sda1", 2048}, {"/dev/sda4", 8192}};
  struct process *dd = m.process("dd");
  for (auto &n : nodes) {
    int wrote = m.run(dd, [&] {
      long fd = sys_open(n.path, O_RDWR, 0);
      if (fd < 0) return (int)fd;
      unsigned long buf = mm_map(current->mm, 512, VM_READ | VM_WRITE);
      memset(mm_host_addr(current->mm, buf, 512), n.path[8] ? n.path[8] : 'w', 512);
      ssize_t put = sys_pwrite64((unsigned int)fd, buf, 512, 1024);
      sys_close((unsigned int)fd);
      return (int)put;
    });
    EXPECT_EQ(wrote, 512) << n.path;
  }
  EXPECT_LT(m.run(dd, [] { return (int)sys_open("/dev/sda2", O_RDWR, 0); }), 0) << "entry 2 is empty";
  EXPECT_EQ(m.add_image(1, img.path + ".missing", &why), nullptr);
  m.shutdown();
  // Every write reached the image file at its partition's place.
  int fd = ::open(img.path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  for (auto &n : nodes) {
    char got[512];
    ASSERT_EQ(pread(fd, got, 512, (off_t)(n.start + 2) * 512), 512);
    EXPECT_EQ(got[0], n.path[8] ? n.path[8] : 'w') << n.path;
  }
  ::close(fd);
}

TEST_F(machine_test, a_malformed_or_unusable_image_is_refused_with_its_reason) {
  struct {
    off_t bytes;
    std::vector<std::array<u32, 3>> entries;
    bool mbr;
    const char *reason;
  } cases[] = {
      {1 << 20, {{0x83, 2048, 4096}}, true, "outside the image"},
      {1 << 20, {{0x83, 64, 512}, {0x83, 512, 64}}, true, "overlaps"},
      {1 << 20, {{0xee, 1, 2047}}, true, "GPT"},
      {(1 << 20) + 100, {}, false, "multiple of 512"},
      {0, {}, false, "multiple of 512"},
  };
  for (auto &c : cases) {
    image_file img(c.bytes, c.entries, c.mbr);
    if (!c.bytes) {
      EXPECT_EQ(truncate(img.path.c_str(), 0), 0);
    }
    std::string why;
    EXPECT_EQ(m.add_image(0, img.path, &why), nullptr) << c.reason;
    EXPECT_NE(why.find(c.reason), std::string::npos) << why;
  }
  std::string why;
  EXPECT_EQ(m.add_image(0, "/nonexistent/disk.img", &why), nullptr);
  EXPECT_NE(why.find("No such file"), std::string::npos) << why;
  // Attached without its partitions, an image whose first sector is no valid table (a volume's
  // boot sector) is one whole disk.
  image_file boot(1 << 20, {{0x83, 2048, 4096}, {0x83, 64, 512}});
  ASSERT_NE(m.add_image(1, boot.path, &why, 0, false), nullptr) << why;
  umode_t mode;
  dev_t dev;
  EXPECT_EQ(devnode_lookup("/dev/sdb", &mode, &dev), 0);
  EXPECT_NE(devnode_lookup("/dev/sdb1", &mode, &dev), 0);
  // Without an MBR signature the image is one whole disk.
  image_file plain(1 << 20, {{0x83, 64, 512}}, false);
  struct simdisk *sda = m.add_image(0, plain.path, &why);
  ASSERT_NE(sda, nullptr) << why;
  EXPECT_EQ(devnode_lookup("/dev/sda", &mode, &dev), 0);
  EXPECT_NE(devnode_lookup("/dev/sda1", &mode, &dev), 0);
}

}  // namespace
