// File-copy units and the binding of chunks to IO threads and backing-file slots.
#include "backupdriver/fc.h"

#include "backupdriver/chunk.h"
#include "backupdriver/cow.h"
#include "backupdriver/cow_iothread.h"
#include "backupdriver/session.h"
#include "kernel/spinlock.h"

void init_fc(struct file_copy *fc, struct cow_chunk *cc, struct bio *bio, sector_t chunk_size,
             sector_t sector_offset, sector_t sector_shift, file_copy_end_io end_io, unsigned long rw) {
  fc->bio = bio;
  fc->cc = cc;
  fc->end_io = end_io;
  fc->rw = rw;
  fc->disk_start = (loff_t)((bio->bi_sector - sector_offset) << sector_shift);
  init_completion(&fc->event);
}

void calc_fc_file_start(struct file_copy *fc, sector_t chunk_size) {
  struct cow_chunk *cc = fc->cc;

  fc->file_start = (loff_t)(cc->new_chunk * chunk_size) + (fc->disk_start - (loff_t)(cc->old_chunk * chunk_size));
}

int fc_add_page(struct file_copy *fc, struct page *page) {
  int added = bio_add_page(fc->bio, page, PAGE_SIZE, 0);

  fc->size = fc->bio->bi_size;
  return added;
}

void fc_endio(struct file_copy *fc, int err) {
  if (fc->end_io) fc->end_io(fc, err);
}

unsigned long mod(u64 x, unsigned long y) {
  if (!y) return 0;
  return (unsigned long)(x % y);
}

// Caller holds io_threads_lock. Before any thread has joined every chunk goes to slot 0, whose
// queue waits for the first thread; a chunk once bound keeps its thread and slot.
static void assign_thread_chunk(struct cow_chunk *cc, struct io_thread_info *ti) {
  struct io_thread *iot;

  if (cc->thread >= 0) return;
  cc->thread = (int)mod(cc->old_chunk, (unsigned long)atomic_read(&ti->io_threads_started));
  BUG_ON(cc->thread >= MAX_IO_THREADS);
  iot = ti->io_threads[cc->thread];
  cc->new_chunk = iot->thread_pos++;
}

// Caller holds io_threads_lock. 1 when the thread must be woken: only a submission that can
// end its wait does (io_thread_woken_by).
static int add_fc_io(struct cow_session *cs, struct if_chunk *ic, struct io_thread *iot) {
  list_add_tail(&ic->submit_list, &iot->io_list);
  if (ic->anon) return io_thread_woken_by(cs, iot, atomic_inc_return(&iot->pending_anon_io), 1);
  return io_thread_woken_by(cs, iot, atomic_inc_return(&iot->pending_io), 0);
}

// Binding, slot numbering and queueing are one step against the IO threads, which join,
// detach their queues and leave under the same lock. A chunk's slot lives in its own thread's
// file, so once that thread has left no other can serve the record: it is refused.
void submit_ic_file_io(struct if_chunk *ic, struct cow_session *cs) {
  struct io_thread_info *ti = cs->thread_info;
  struct cow_chunk *cc = ic->cc;
  struct io_thread *iot;
  unsigned long flags;
  int queued, wake = 0;

  spin_lock_irqsave(&ti->io_threads_lock, flags);
  assign_thread_chunk(cc, ti);
  iot = ti->io_threads[cc->thread];
  queued = !iot->left;
  if (queued) wake = add_fc_io(cs, ic, iot);
  spin_unlock_irqrestore(&ti->io_threads_lock, flags);
  // The slot's queue head lives as long as the session, which the caller holds.
  if (wake) wake_up(&iot->io_wait);
  if (!queued) refuse_ic_file_io(cs, ic);
}
