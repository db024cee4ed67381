// A simulated disk with three partitions for the tests of hooks and change tracking:
// 1 (2048+4096) and 2 (6144+4096) open, 3 (10240+4096) closed; inline completion.
#pragma once

#include <gtest/gtest.h>

#include "drivers/disk.h"
#include "kernel/blkdev.h"
#include "kernel/fs.h"
#include "kernel/genhd.h"

// Sets up a simulated disk in create() and takes it down again in destroy(), which checks d and
// each part for null and so skips what create() never reached. create() has to run first: q() and
// whole() follow d and part[0] without a check.
struct partitioned_disk {
  struct simdisk *d = nullptr;
  struct block_device *part[2] = {};  // partitions 1 and 2, open

  void create(const char *name, unsigned int major, int first_minor, bool queue_lock) {
    simdisk_config cfg;
    cfg.name = name;
    cfg.major = major;
    cfg.first_minor = first_minor;
    cfg.capacity = 16384;
    cfg.completion = SIMDISK_INLINE;
    cfg.queue_lock = queue_lock;
    d = simdisk_create(&cfg);
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(simdisk_add_partition(d, 1, 2048, 4096), 0);
    ASSERT_EQ(simdisk_add_partition(d, 2, 6144, 4096), 0);
    ASSERT_EQ(simdisk_add_partition(d, 3, 10240, 4096), 0);
    for (int p = 0; p < 2; p++) {
      // Index 0 is partition 1 and index 1 is partition 2.
      part[p] = bdget(simdisk_devt(d, p + 1));
      ASSERT_NE(part[p], nullptr);
      ASSERT_EQ(blkdev_get(part[p], FMODE_READ | FMODE_WRITE, 0), 0);
    }
  }
  // The block devices are put before the disk they belong to is destroyed.
  void destroy() {
    for (struct block_device *b : part)
      if (b) blkdev_put(b);
    if (d) simdisk_destroy(d);
  }
  request_queue_t *q() { return simdisk_queue(d); }
  struct block_device *whole() { return part[0]->bd_contains; }
};

