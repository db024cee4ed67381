/*
 * Starts the subsystems one after another and stops them in exact reverse, so each exit runs while
 * the layers started before it are still up.
 */
#include "kernel/boot.h"

#include "kernel/blkdev.h"
#include "kernel/fs.h"
#include "kernel/sched.h"
#include "kernel/slab.h"
#include "kernel/super.h"

void kernel_boot() {
  sched_init();
  mem_init();
  fs_init();
  blk_dev_init();
  super_init();
}

void kernel_shutdown() {
  super_exit();
  blk_dev_exit();
  fs_exit();
  mem_exit();
  sched_exit();
}
