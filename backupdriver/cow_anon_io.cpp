// The IO threads' service of anonymous records: sorting a pass's records by their place in the
// backing file and filling the agent's window for the reads that follow.
#include "backupdriver/cow_anon_io.h"

#include "backupdriver/chunk.h"
#include "backupdriver/cow.h"
#include "backupdriver/cow_iothread.h"
#include "backupdriver/fc.h"
#include "backupdriver/kfc.h"
#include "backupdriver/session.h"
#include "kernel/printk.h"

// An anonymous record's one unit: where its bytes sit in the file (fixed by calc_fc_file_start
// before the sort) and whether the file is read for it.
static struct file_copy *anon_unit(struct if_chunk *ic) {
  if (list_empty(&ic->fc_list_head)) return nullptr;
  return list_entry(ic->fc_list_head.next, struct file_copy, fc_list);
}

static loff_t anon_key(struct if_chunk *ic) {
  struct file_copy *fc = anon_unit(ic);

  return fc ? fc->file_start : 0;
}

static int anon_reads(struct file_copy *fc) { return fc && (fc->rw & 3) == 0; }

// Stable merge sort of the n records of head by anon_key: records of equal place keep their
// queue order. Depth log2(n), a few words a level.
static void sort_by_file_pos(struct list_head *head, long n) {
  struct list_head right, *cut, *at;
  long i;

  if (n < 2) return;
  cut = head->next;
  for (i = 0; i < n / 2; i++) cut = cut->next;
  // [cut, last] becomes the list right.
  right.next = cut;
  right.prev = head->prev;
  head->prev->next = &right;
  head->prev = cut->prev;
  cut->prev->next = head;
  cut->prev = &right;

  sort_by_file_pos(head, n / 2);
  sort_by_file_pos(&right, n - n / 2);

  at = head->next;
  while (!list_empty(&right)) {
    struct list_head *r = right.next;
    loff_t key = anon_key(list_entry(r, struct if_chunk, submit_list));

    while (at != head && anon_key(list_entry(at, struct if_chunk, submit_list)) <= key) at = at->next;
    list_move_tail(r, at);
  }
}

// The window for the read of ic and the reads that follow it without a gap in the file, as far
// as the buffer reaches. It takes in the whole slot of ic's chunk when the buffer can hold it: a
// reader goes through a chunk page by page, and the pages not queued yet come in the next
// batches. Slots between two queued reads are left out: they would only push the window past
// the rest of a chunk still being read. A failed fill is left to the unit's own read, which
// reports it; not so a failed write-out of the copies the window held, which then are in
// neither the buffer nor the file: the session fails, as when the idle write-out fails.
static void fill_for_reads(struct cow_session *cs, struct user_buffer *ub, struct file *file, struct if_chunk *ic,
                           struct list_head *batch) {
  struct file_copy *fc = anon_unit(ic);
  loff_t first_end = fc->file_start + fc->bio->bi_size;
  loff_t slot = (loff_t)(fc->cc->new_chunk * cs->chunk_size);
  loff_t start = fc->file_start, end = first_end;
  struct list_head *p;

  if ((loff_t)cs->chunk_size <= ub->size && slot <= start && first_end <= slot + (loff_t)cs->chunk_size) {
    start = slot;
    end = slot + (loff_t)cs->chunk_size;
  }

  for (p = ic->submit_list.next; p != batch; p = p->next) {
    struct file_copy *next = anon_unit(list_entry(p, struct if_chunk, submit_list));
    loff_t next_end;

    if (!anon_reads(next)) continue;
    next_end = next->file_start + next->bio->bi_size;
    if (next->file_start > end || next_end - start > ub->size) break;
    if (next_end > end) end = next_end;
  }
  if (ub->dirty && flush_ub(file, ub, 1) < 0) {
    printk(KERN_ERR "%s: ERROR: Error while doing IO on file!\n", XSN_TAG);
    invalidate_session(cs, "FILE IO ERROR");
    return;
  }
  fill_ub(file, ub, start, (ssize_t)(end - start), (ssize_t)(first_end - start));
}

// The sorted batch starts at the first record at or past the window's start, the lower ones
// going last: what the window holds is served before a fill moves it away (one sweep of the
// file, as an elevator makes).
static void rotate_to_window(struct list_head *batch, const struct user_buffer *ub) {
  loff_t start = ub->file_pos - ub->pos;
  struct list_head *p;

  if (!ub->pos) return;
  for (p = batch->next; p != batch; p = p->next)
    if (anon_key(list_entry(p, struct if_chunk, submit_list)) >= start) break;
  if (p == batch || p == batch->next) return;
  // [p, last] moves in front of [first, p).
  struct list_head *first = batch->next, *last = batch->prev, *before = p->prev;
  batch->next = p;
  p->prev = batch;
  last->next = first;
  first->prev = last;
  before->next = batch;
  batch->prev = before;
}

long serve_anon_batch(struct cow_session *cs, struct list_head *batch, struct user_buffer *ub, struct file *file,
                      atomic_t *pending) {
  struct if_chunk *ic, *next;
  struct file_copy *fc;
  long n = 0;

  list_for_each_entry(ic, batch, submit_list) {
    list_for_each_entry(fc, &ic->fc_list_head, fc_list) calc_fc_file_start(fc, cs->chunk_size);
    n++;
  }
  sort_by_file_pos(batch, n);
  rotate_to_window(batch, ub);

  list_for_each_entry_safe(ic, next, batch, submit_list) {
    fc = anon_unit(ic);
    if (anon_reads(fc) && !is_error(cs) && !ub_holds(ub, fc->file_start, (ssize_t)fc->bio->bi_size))
      fill_for_reads(cs, ub, file, ic, batch);
    do_ic_io(cs, ic, ub, file);
    atomic_dec(pending);
  }
  return n;
}
