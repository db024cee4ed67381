// Backing-file I/O through the agent's buffer. The window logic keeps every file operation as
// large as the buffer allows: chunk copies are appended slot after slot, so consecutive
// segments continue the window and reach the file in one write per buffer.
#include "backupdriver/kfc.h"

#include <cstring>

#include "backupdriver/clone.h"
#include "backupdriver/cow.h"
#include "backupdriver/cow_request.h"
#include "kernel/blkdev.h"
#include "kernel/genhd.h"
#include "kernel/mm.h"
#include "kernel/printk.h"
#include "kernel/uaccess.h"

// Start of the window in the file.
static inline loff_t ub_start(const struct user_buffer *ub) { return ub->file_pos - ub->pos; }

static inline void ub_empty(struct user_buffer *ub) {
  ub->pos = 0;
  ub->file_pos = 0;
}

// The window holds all of [pos, pos + len).
int ub_holds(const struct user_buffer *ub, loff_t pos, ssize_t len) {
  return ub->pos > 0 && ub_start(ub) <= pos && pos < ub->file_pos && pos + len <= ub->file_pos;
}

// May sleep in the file operation. The file's own position is neither used nor moved.
ssize_t buf_to_file_f_op(int rw, struct file *file, char *m_buf, loff_t pos, ssize_t s, ssize_t need) {
  mm_segment_t old_fs;
  loff_t p = pos;
  ssize_t n;

  if (!file) {
    printk(KERN_ERR "%s: ERROR: An IO error occurred: file no longer exisist.", XSN_TAG);
    return 0;
  }

  old_fs = get_fs();
  set_fs(KERNEL_DS);
  // A descriptor of something without the operation fails as the kernel's read/write would.
  if (rw == 0)
    n = file->f_op->read ? file->f_op->read(file, m_buf, (size_t)s, &p) : -EINVAL;
  else
    n = file->f_op->write ? file->f_op->write(file, m_buf, (size_t)s, &p) : -EINVAL;
  set_fs(old_fs);

  if (n == s || n >= need) return n;

  if (rw == 0) {
    if (n > s)
      printk(KERN_ERR "%s: ERROR: An IO error occurred while reading from file: offset %llu, length %ld\n, "
                      "needed %ld, got %ld\n",
             XSN_TAG, (unsigned long long)pos, (long)s, (long)need, (long)n);
    else
      printk(KERN_ERR "%s: ERROR: An error occurred while reading from file: offset %llu, length %ld, got %ld, "
                      "needed %ld\n",
             XSN_TAG, (unsigned long long)pos, (long)s, (long)n, (long)need);
  } else if (n > s) {
    printk(KERN_ERR "%s: ERROR: An IO error occurred while writing to file: offset %llu, length %ld\n", XSN_TAG,
           (unsigned long long)pos, (long)s);
  } else if (n == -ENOSPC) {
    printk(KERN_ERR "%s: ERROR: Out of space on file: offset %llu, length %ld\n", XSN_TAG,
           (unsigned long long)pos, (long)s);
  } else {
    printk(KERN_ERR "%s: ERROR: An error occurred while writing to file: offset %llu, length %ld, got %ld\n",
           XSN_TAG, (unsigned long long)pos, (long)s, (long)n);
  }
  return 0;
}

// May sleep. A failed write-out is not retried: the window is clean afterwards either way.
ssize_t flush_ub(struct file *file, struct user_buffer *ub, int reset) {
  ssize_t held = ub->pos;
  ssize_t n;

  if (!ub->dirty || ub->pos == 0) return 0;

  n = buf_to_file_f_op(1, file, (char *)user_ptr(ub->addr), ub_start(ub), held, held);
  ub->dirty = 0;
  if (reset) {
    ub_empty(ub);
    ub->used = 0;
  }
  return n == held ? n : -1;
}

// May sleep. Reads a whole buffer from pos so the following segments come from memory; at the
// end of the file fewer bytes do, as long as there are size of them.
ssize_t populate_ub(struct file *file, struct user_buffer *ub, loff_t pos, ssize_t size) {
  return fill_ub(file, ub, pos, ub->size, size);
}

// May sleep.
ssize_t fill_ub(struct file *file, struct user_buffer *ub, loff_t pos, ssize_t len, ssize_t size) {
  ssize_t n;

  if (ub->dirty && flush_ub(file, ub, 1) < 0) return -1;

  n = buf_to_file_f_op(0, file, (char *)user_ptr(ub->addr), pos, len, size);
  if (n < size) {
    // The failed read may have overwritten part of the buffer: what was held is no longer
    // there. It was clean, so dropping it loses nothing.
    ub_empty(ub);
    return -1;
  }
  ub->pos = (int)n;
  ub->file_pos = pos + n;
  return n;
}

// May sleep.
ssize_t bvec_buffered_read(struct file *file, struct user_buffer *ub, struct bio_vec *bvec, loff_t pos) {
  ssize_t len = bvec->bv_len;
  unsigned long from;
  int fills = 0;
  char *kaddr;
  unsigned long left;

  while (!ub_holds(ub, pos, len)) {
    if (fills == 2) return 0;
    if (populate_ub(file, ub, pos, len) == -1) return -1;
    fills++;
  }

  from = ub->addr + (unsigned long)(pos - ub_start(ub));
  kaddr = (char *)kmap(bvec->bv_page);
  left = copy_from_user(kaddr + bvec->bv_offset, user_ptr(from), (unsigned long)len);
  if (left) memset(kaddr + bvec->bv_offset, 0, (size_t)len);
  kunmap(bvec->bv_page);
  if (left) {
    printk(KERN_ERR "%s: ERROR: Error copying %ld bytes from user space at address %p!\n", XSN_TAG, (long)len,
           user_ptr(from));
    return 0;
  }
  return len;
}

// May sleep. A segment that continues the window (starts inside it or at its end and fits in
// the buffer) joins it; any other moves the window to itself, writing a dirty one out first.
ssize_t bvec_buffered_write(struct file *file, struct user_buffer *ub, struct bio_vec *bvec, loff_t pos) {
  ssize_t len = bvec->bv_len;
  unsigned long target = ub->addr;
  loff_t overlap = 0;
  char *kaddr;
  unsigned long left;

  // The window logic places a segment at the start of an emptied buffer.
  BUG_ON(len > ub->size);

  if (ub->pos != 0 && ub_start(ub) <= pos && pos <= ub->file_pos && pos + len <= ub_start(ub) + ub->size) {
    target = ub->addr + (unsigned long)(pos - ub_start(ub));
    overlap = ub->file_pos - pos;
  } else if (ub->pos != 0 && !ub->dirty) {
    ub_empty(ub);
  } else if (ub->pos != 0) {
    if (flush_ub(file, ub, 1) == -1) return -1;
  }

  if (len <= 0) return 0;

  kaddr = (char *)kmap(bvec->bv_page);
  left = copy_to_user(user_ptr(target), kaddr + bvec->bv_offset, (unsigned long)len);
  kunmap(bvec->bv_page);
  if (left) {
    printk(KERN_ERR "%s: ERROR: Error copying %ld bytes to user space at address %p!\n", XSN_TAG, (long)len,
           user_ptr(target));
    return 0;
  }

  ub->used = 1;
  ub->dirty = 1;
  if (pos + len > ub->file_pos) {
    ub->file_pos = pos + len;
    ub->pos = (int)(ub->pos - overlap + len);
  }

  if (ub->pos == ub->size && flush_ub(file, ub, 0) == -1) return -1;
  return len;
}

// May sleep.
ssize_t bvec_to_file_f_op(int rw, struct file *file, struct user_buffer *ub, struct bio_vec *bvec,
                          loff_t pos) {
  ssize_t ret;

  switch (rw) {
    case 1:
      ret = bvec_buffered_write(file, ub, bvec, pos);
      if (ret > 0) return ret;
      printk(KERN_ERR "%s: ERROR: An error occurred while writing to backing buffer!\n", XSN_TAG);
      return 0;
    case 0:
      ret = bvec_buffered_read(file, ub, bvec, pos);
      if (ret > 0) return ret;
      printk(KERN_ERR "%s: ERROR: An error occurred while reading from backing buffer!\n", XSN_TAG);
      return 0;
    default:
      printk(KERN_ERR "%s: ERROR: I/O on file was not a READ or a WRITE!\n", XSN_TAG);
      return 0;
  }
}

// May sleep (the last reference releases the file).
void kernel_close_file(struct file *file) {
  if (!file) return;
  if (!file->f_dentry) {
    printk(KERN_ERR "%s: ERROR: File had no dentry!\n", XSN_TAG);
    return;
  }
  fput(file);
}

// A snapshot device served through its own backing store deadlocks on its own records; a
// hooked origin is written by the IO threads past the copy-on-write hook. Neither can hold
// the copies.
int is_driver_device_file(struct file *file) {
  struct inode *inode = file && file->f_dentry ? file->f_dentry->d_inode : nullptr;
  struct gendisk *disk;

  if (!inode || !S_ISBLK(inode->i_mode)) return 0;
  if (MAJOR(inode->i_rdev) == CLONE_MAJOR) return 1;
  disk = inode->i_bdev ? inode->i_bdev->bd_disk : nullptr;
  return disk && disk->queue && disk->queue->make_request_fn == cow_request;
}
