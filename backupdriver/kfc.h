// Backing-file I/O through the agent's buffer.
//
// An IO thread moves one bio segment at a time between a page and its backing file, and every
// byte passes through a buffer in the agent's address space: the page and the buffer meet in
// the user copies, the buffer and the file in the file's own read and write at an explicit
// position. The buffer is a one-window cache of the file: writes gather in it and go out in one
// file write when it is full or must move; a read fills it from the requested byte and serves
// the following segments from it. Also here: releasing a backing file, and telling a file that
// cannot be one (a device of this driver).
//
// A user_buffer belongs to one IO thread and nothing here locks. Everything runs in that
// thread's process context (the agent's), may sleep, and needs a buffer of at least one page.
#pragma once

#include "kernel/bio.h"
#include "kernel/fs.h"
#include "kernel/types.h"

// The window: the file's bytes [file_pos - pos, file_pos) sit at buffer offsets [0, pos).
// Empty: pos 0 and file_pos 0.
struct user_buffer {
  unsigned long addr;  // user address of the agent's buffer
  int size;            // its capacity in bytes
  int pos;             // bytes held from the start of the buffer
  int used;            // set by every buffered write, cleared by a resetting flush
  int dirty;           // the held bytes are not yet in the file
  loff_t file_pos;     // file offset just past the held bytes
};

// Reads (rw 0) or writes (rw 1) one segment at byte pos of the file through ub. Returns the
// bytes moved; 0 on any failure, which is logged.
ssize_t bvec_to_file_f_op(int rw, struct file *file, struct user_buffer *ub, struct bio_vec *bvec,
                          loff_t pos);
// One segment through the window: bv_len, or 0 or -1 on failure.
ssize_t bvec_buffered_read(struct file *file, struct user_buffer *ub, struct bio_vec *bvec, loff_t pos);
ssize_t bvec_buffered_write(struct file *file, struct user_buffer *ub, struct bio_vec *bvec, loff_t pos);
// Writes out a dirty window, then fills the buffer from file offset pos, needing at least size
// bytes: the bytes now held, or -1 (the window is then empty).
ssize_t populate_ub(struct file *file, struct user_buffer *ub, loff_t pos, ssize_t size);
// The same with a read of len bytes (at most the buffer's size) instead of a whole buffer.
ssize_t fill_ub(struct file *file, struct user_buffer *ub, loff_t pos, ssize_t len, ssize_t size);
// 1 when the window holds all of the file's bytes [pos, pos + len).
int ub_holds(const struct user_buffer *ub, loff_t pos, ssize_t len);
// Writes the held bytes to their place in the file and marks the window clean, even when the
// write fails; reset also empties it. The bytes written, 0 when there was nothing dirty, or -1.
ssize_t flush_ub(struct file *file, struct user_buffer *ub, int reset);
// One file read (rw 0) or write of s bytes at pos between the file and the user address m_buf,
// with the address limit widened for the call. The bytes moved when all s or at least need
// moved, else 0 (logged).
ssize_t buf_to_file_f_op(int rw, struct file *file, char *m_buf, loff_t pos, ssize_t s, ssize_t need);
// Drops the module's reference to a backing file; null is ignored.
void kernel_close_file(struct file *file);
// 1 when file is a block device of this driver: a snapshot device, or a device whose disk
// carries the copy-on-write hook. Such a file is refused as a backing file. Never sleeps.
int is_driver_device_file(struct file *file);
