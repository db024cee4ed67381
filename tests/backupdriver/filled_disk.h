// A simulated disk whose partition 1 holds a known byte at every position, opened: the origin
// of the tests of chunk capture and of the snapshot paths.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "drivers/disk.h"
#include "kernel/fs.h"
#include "kernel/genhd.h"

// Partition 1 covers [start, start + sects) of a disk made from c; its byte at partition
// position pos is byte(pos). *d and *part are set, or the test has failed.
inline void make_filled_disk(const simdisk_config &c, sector_t start, sector_t sects, unsigned char (*byte)(u64),
                             struct simdisk **d, struct block_device **part) {
  *d = simdisk_create(&c);
  ASSERT_NE(*d, nullptr);
  ASSERT_EQ(simdisk_add_partition(*d, 1, start, sects), 0);
  std::vector<unsigned char> data(sects * 512);
  for (size_t i = 0; i < data.size(); i++) data[i] = byte(i);
  ASSERT_EQ(simdisk_medium_write(*d, start, data.data(), data.size()), 0);
  *part = bdget(simdisk_devt(*d, 1));
  ASSERT_EQ(blkdev_get(*part, FMODE_READ | FMODE_WRITE, 0), 0);
}
