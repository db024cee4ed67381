// File-copy units: one piece of backing-store I/O (the pages of a chunk copy to write, or the
// pages of a snapshot request to read or write), grouped per chunk on its in-flight record.
// submit_ic_file_io binds a chunk, the first time it is queued, to one IO thread and the next
// free slot of that thread's backing file, then queues the in-flight record to that thread.
// Slot s of a thread's file holds a chunk at bytes [s * chunk_size, (s + 1) * chunk_size).
#pragma once

#include "kernel/bio.h"
#include "kernel/list.h"
#include "kernel/types.h"
#include "kernel/wait.h"

struct cow_chunk;
struct cow_session;
struct file_copy;
struct if_chunk;
struct page;

// Called once when a unit is ended, with status 0 or -EIO.
typedef void (*file_copy_end_io)(struct file_copy *fc, int err);

// Fields in their documented order. Units come from fc_cache (alloc_file_copy / put_file_copy),
// which keeps the session's fc_count.
struct file_copy {
  unsigned long rw;          // low two bits: 1 write the bio's pages to the file, 0 read into them
  struct bio *bio;           // carries the data
  struct cow_chunk *cc;      // the chunk the unit belongs to
  struct completion event;   // a copy bio's device read has completed
  loff_t file_start;         // byte in the backing file of the unit's first byte
  loff_t disk_start;         // byte in the partition of the unit's first byte
  sector_t size;             // bio's bi_size after the last fc_add_page
  file_copy_end_io end_io;
  struct list_head fc_list;  // in its chunk's fc_list_head
};

// These five never sleep and take no lock: the caller owns the unit. fc_endio runs end_io in
// the caller's context. The caller links fc_list. chunk_size is not used.
void init_fc(struct file_copy *fc, struct cow_chunk *cc, struct bio *bio, sector_t chunk_size,
             sector_t sector_offset, sector_t sector_shift, file_copy_end_io end_io, unsigned long rw);
// The unit's offset inside its chunk, moved to the chunk's slot.
void calc_fc_file_start(struct file_copy *fc, sector_t chunk_size);
// Bytes added: 4096, or 0 when the bio or its queue refuses the page.
int fc_add_page(struct file_copy *fc, struct page *page);
void fc_endio(struct file_copy *fc, int err);
// x modulo y; 0 when y is 0.
unsigned long mod(u64 x, unsigned long y);
// Takes io_threads_lock (the caller holds no spin lock). The caller hands one reference on ic
// to the queue, which the IO thread drops. When the chunk's thread has left, ic is not queued
// but refused at once (refuse_ic_file_io): the caller holds ic->virt_lock or ic is its own.
// Never sleeps otherwise.
void submit_ic_file_io(struct if_chunk *ic, struct cow_session *cs);
