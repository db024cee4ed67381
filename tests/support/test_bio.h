// A test's bio of whole pages on an open block device, with a record of its completion calls.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <vector>

#include "kernel/bio.h"
#include "kernel/blkdev.h"
#include "kernel/mm.h"
#include "kernel/sched.h"
#include "kernel/wait.h"

struct tbio {
  struct bio *bio;
  std::vector<struct page *> pages;
  struct completion done;
  std::vector<unsigned int> left;  // bi_size at each end-io call
  // Starts at 1, neither success nor a negative errno, so a bio whose end_io has not run yet can
  // be told from a finished one.
  int err = 1;
  int in_irq = -1;
  struct task_struct *task = nullptr;
  bool sleep_in_endio = false;
  int order = -1;  // among the completions since `completions` was last reset
  static inline std::atomic<int> completions{0};

  static int end_io(struct bio *bio, unsigned int, int e) {
    auto *t = (tbio *)bio->bi_private;
    if (t->sleep_in_endio) msleep(1);
    t->left.push_back(bio->bi_size);
    t->err = e;
    t->in_irq = in_interrupt();
    t->task = current;
    // Bytes are still outstanding: the call is recorded in left, but order stays -1 and the waiter
    // sleeps on until a call finds bi_size at 0.
    if (bio->bi_size) return 1;
    t->order = completions++;
    // Comes after every field is written, because the woken waiter may read them or destroy this
    // object at once.
    complete(&t->done);
    return 0;
  }
  tbio(struct block_device *bdev, sector_t sector, int rw, int npages = 1, unsigned char fill = 0) {
    init_completion(&done);
    bio = bio_alloc(GFP_KERNEL, npages);
    bio->bi_bdev = bdev;
    bio->bi_sector = sector;
    bio->bi_rw = (unsigned long)rw;
    bio->bi_private = this;
    bio->bi_end_io = end_io;
    for (int i = 0; i < npages; i++) {
      struct page *p = alloc_page(GFP_KERNEL);
      memset(page_address(p), fill, PAGE_SIZE);
      pages.push_back(p);
      EXPECT_EQ(bio_add_page(bio, p, PAGE_SIZE, 0), (int)PAGE_SIZE);
    }
  }
  ~tbio() {
    // The pages come from alloc_page in the constructor, so they are freed here separately; the
    // bio must have completed by now.
    bio_put(bio);
    for (struct page *p : pages) __free_page(p);
  }
  int run() {
    generic_make_request(bio);
    wait_for_completion(&done);
    return err;
  }
  bool completed() { return !left.empty() && left.back() == 0; }
  // The index runs across the pages: with 4096-byte pages, i = 5000 is byte 904 of pages[1].
  unsigned char byte(int i) { return ((unsigned char *)page_address(pages[i / PAGE_SIZE]))[i % PAGE_SIZE]; }
};

