// Sessions built the way session creation builds them, without a device behind them: every
// satellite record, both chunk tables, the 64 IO thread slots, all locks and counters ready.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "backupdriver/cow.h"
#include "backupdriver/session.h"
#include "kernel/slab.h"
#include "tests/support/kernel_fixture.h"

// A session of disk major:first_minor covering sectors [start, start + nr) of the disk.
inline struct cow_session *build_session(int major, int first_minor, sector_t start, sector_t nr) {
  struct cow_session *cs = alloc_cow_session();
  if (!cs) return nullptr;
  cs->thread_info = (struct io_thread_info *)kzalloc(sizeof(*cs->thread_info), GFP_KERNEL);
  cs->snap_info = (struct snap_info *)kzalloc(sizeof(*cs->snap_info), GFP_KERNEL);
  cs->other_info = (struct other_info *)kzalloc(sizeof(*cs->other_info), GFP_KERNEL);
  cs->spc = (struct simple_page_cache *)kzalloc(sizeof(*cs->spc), GFP_KERNEL);
  if (!cs->thread_info || !cs->snap_info || !cs->other_info || !cs->spc) goto fail;
  INIT_LIST_HEAD(&cs->spc->list);
  INIT_LIST_HEAD(&cs->spc->busy);
  spin_lock_init(&cs->spc->lock);

  cs->dev = MKDEV(major, first_minor);
  cs->major = major;
  cs->first_minor = first_minor;
  cs->part.start_sect = start;
  cs->part.nr_sects = nr;
  cs->hw_sector_size = 512;
  cs->chunk_size = 0x10000;
  cs->chunk_mask = 0xffff;
  cs->chunk_shift = 16;
  cs->sector_shift = 9;
  if (init_chunk_table(&cs->chunk_table, CHUNK_TABLE_SIZE) || init_if_table(&cs->if_table, CHUNK_TABLE_SIZE))
    goto fail;
  spin_lock_init(&cs->chunk_lock);
  spin_lock_init(&cs->if_lock);
  spin_lock_init(&cs->pos_lock);
  if (!new_io_threads(cs->thread_info->io_threads)) goto fail;
  spin_lock_init(&cs->thread_info->io_threads_lock);
  init_completion(&cs->thread_info->io_thread_done);
  spin_lock_init(&cs->users_lock);
  spin_lock_init(&cs->error_lock);
  spin_lock_init(&cs->write_list_lock);
  INIT_LIST_HEAD(&cs->list);
  return cs;
fail:
  put_cow_session(cs);
  return nullptr;
}

// Links a built session into the started list, as a start does.
inline void list_session(struct cow_session *cs, int clone_id) {
  cs->clone_id = clone_id;
  down(&session_list_lock);
  list_add_tail(&cs->list, &session_list_head);
  session_count++;
  up(&session_list_lock);
}

inline void unlist_session(struct cow_session *cs) {
  down(&session_list_lock);
  list_del_init(&cs->list);
  session_count--;
  up(&session_list_lock);
}

// A booted kernel with the module's globals at their load-time values. Sessions made with
// started_session are unlisted and torn down after the test.
class session_test_base : public kernel_test {
 protected:
  std::vector<struct cow_session *> started;

  void SetUp() override {
    kernel_test::SetUp();
    init_globals();
  }
  void TearDown() override {
    for (struct cow_session *cs : started) {
      if (!list_empty(&cs->list)) unlist_session(cs);
      put_cow_session(cs);
    }
    kernel_test::TearDown();
  }
  struct cow_session *started_session(int major, int first_minor, sector_t start, sector_t nr, int clone_id) {
    struct cow_session *cs = build_session(major, first_minor, start, nr);
    EXPECT_NE(cs, nullptr);
    if (!cs) return nullptr;
    list_session(cs, clone_id);
    started.push_back(cs);
    return cs;
  }
};
