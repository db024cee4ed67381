// Regular files are host files. Their read and write move the data between the host file and
// the user's memory directly (user_io), as the kernel copies between its page cache and user
// pages: a bad user buffer, or a kernel buffer without set_fs(KERNEL_DS), fails as it would in
// the kernel. A transfer that stops part-way returns the bytes moved so far, -EFAULT when there
// are none.
//
// Each path that was opened or given faults has an entry with its fault settings and the record
// of every read and write call (for tests of how many file operations a layer above makes).
// The table lock covers the entries; the host I/O itself runs outside it.
#include <string>
#include <vector>

#include "kernel/fs.h"

#define IO_LOG_MAX (1L << 20)

struct host_entry {
  std::string path;
  struct host_file_faults faults;
  struct host_file_stats stats;
  std::vector<struct host_file_io> io;
  struct list_head list;
};

struct host_open {
  int fd;
  struct host_entry *entry;
};

static host_lock host_entries_lock;
static LIST_HEAD(host_entries);

// Caller holds host_entries_lock.
static struct host_entry *entry_find(const char *path, bool create) {
  struct host_entry *e;
  list_for_each_entry(e, &host_entries, list) {
    if (e->path == path) return e;
  }
  if (!create) return nullptr;
  e = new host_entry();
  e->path = path;
  list_add_tail(&e->list, &host_entries);
  return e;
}

// Overlap of two half-open ranges. With eio_start 4096 and eio_len 512, a request at 4000 for 96
// bytes ends just before the range and passes, one for 97 bytes touches it, and one at 4608 starts
// just past it. An empty request touches nothing.
static bool touches(loff_t pos, size_t count, const struct host_file_faults *f) {
  return count > 0 && pos < f->eio_start + f->eio_len && f->eio_start < pos + (loff_t)count;
}

// Logs the position and count the caller asked for, not the shortened ones, with the final result.
// Failed calls count as calls but add no bytes. Once the record holds IO_LOG_MAX calls, later ones
// still raise the counters.
static void account(struct host_entry *e, int write, loff_t pos, size_t count, long result) {
  host_entries_lock.lock();
  if (write) {
    e->stats.writes++;
    if (result > 0) e->stats.bytes_written += result;
  } else {
    e->stats.reads++;
    if (result > 0) e->stats.bytes_read += result;
  }
  if ((long)e->io.size() < IO_LOG_MAX) e->io.push_back({write, pos, count, result});
  host_entries_lock.unlock();
}

// One stretch of a read or a write, straight between the host file and user memory.
struct host_rw {
  int fd;
  int write;
  loff_t pos;
};

static long rw_stretch(char *host, unsigned long len, void *arg) {
  auto *rw = (struct host_rw *)arg;
  long n = rw->write ? host_file_pwrite(rw->fd, host, len, rw->pos) : host_file_pread(rw->fd, host, len, rw->pos);
  if (n > 0) rw->pos += n;
  return n;
}

static int host_file_open_op(struct inode *inode, struct file *file) {
  int fd = host_file_open(file->f_dentry->d_name.name, file->f_flags & O_CREAT, file->f_flags & O_TRUNC);
  if (fd < 0) return fd;
  auto *ho = new host_open();
  ho->fd = fd;
  host_entries_lock.lock();
  ho->entry = entry_find(file->f_dentry->d_name.name, true);
  host_entries_lock.unlock();
  inode->i_size = host_file_size(fd);
  file->private_data = ho;
  return 0;
}

static int host_file_release(struct inode *inode, struct file *file) {
  auto *ho = (struct host_open *)file->private_data;
  host_file_close(ho->fd);
  delete ho;
  return 0;
}

static ssize_t host_file_read(struct file *file, char __user *buf, size_t count, loff_t *ppos) {
  might_sleep();
  auto *ho = (struct host_open *)file->private_data;
  loff_t pos = *ppos;
  if (pos < 0) return -EINVAL;
  host_entries_lock.lock();
  struct host_file_faults f = ho->entry->faults;
  host_entries_lock.unlock();
  size_t want = count;
  if ((f.enable & HOST_FAULT_SHORT_READ) && want > f.read_max) want = f.read_max;

  long ret = 0;
  if ((f.enable & HOST_FAULT_EIO_READ) && touches(pos, want, &f)) {
    ret = -EIO;
  } else if (want) {
    struct host_rw rw = {ho->fd, 0, pos};
    ret = user_io((unsigned long)buf, want, VM_WRITE, rw_stretch, &rw);
  }
  if (ret > 0) *ppos = pos + ret;
  account(ho->entry, 0, pos, count, ret);
  return ret;
}

static ssize_t host_file_write(struct file *file, const char __user *buf, size_t count, loff_t *ppos) {
  might_sleep();
  auto *ho = (struct host_open *)file->private_data;
  struct host_entry *e = ho->entry;
  loff_t pos = *ppos;
  if (pos < 0) return -EINVAL;
  size_t want = count;
  long ret = 0;
  bool reserved = false;
  // Space is taken from the allowance before the write, so concurrent writers cannot overrun it.
  host_entries_lock.lock();
  if ((e->faults.enable & HOST_FAULT_EIO_WRITE) && touches(pos, count, &e->faults)) {
    ret = -EIO;
  } else if (e->faults.enable & HOST_FAULT_ENOSPC) {
    if (count && e->faults.space <= 0) ret = -ENOSPC;
    if ((long long)want > e->faults.space) want = (size_t)(e->faults.space > 0 ? e->faults.space : 0);
    e->faults.space -= (long long)want;
    reserved = true;
  }
  host_entries_lock.unlock();

  if (!ret && want) {
    struct host_rw rw = {ho->fd, 1, pos};
    ret = user_io((unsigned long)buf, want, VM_READ, rw_stretch, &rw);
    size_t done = ret > 0 ? (size_t)ret : 0;
    if (reserved && done < want) {
      host_entries_lock.lock();
      e->faults.space += (long long)(want - done);
      host_entries_lock.unlock();
    }
  }
  if (ret > 0) *ppos = pos + ret;
  account(e, 1, pos, count, ret);
  return ret;
}

const struct file_operations host_file_fops = {
    .read = host_file_read,
    .write = host_file_write,
    .open = host_file_open_op,
    .release = host_file_release,
};

// Creates the entry if needed, so faults can be set before the path is first opened. A null faults
// clears the settings but keeps the statistics.
void host_file_set_faults(const char *path, const struct host_file_faults *faults) {
  host_entries_lock.lock();
  struct host_entry *e = entry_find(path, true);
  if (faults)
    e->faults = *faults;
  else
    e->faults = {};
  host_entries_lock.unlock();
}

int host_file_get_stats(const char *path, struct host_file_stats *stats) {
  host_entries_lock.lock();
  struct host_entry *e = entry_find(path, false);
  if (e) *stats = e->stats;
  host_entries_lock.unlock();
  return e ? 0 : -ENOENT;
}

int host_file_get_io(const char *path, long i, struct host_file_io *io) {
  host_entries_lock.lock();
  struct host_entry *e = entry_find(path, false);
  bool found = e && i >= 0 && i < (long)e->io.size();
  // Copied out under the lock, because a concurrent account may make the vector move its elements.
  if (found) *io = e->io[i];
  host_entries_lock.unlock();
  return found ? 0 : -ENOENT;
}

void host_file_reset_stats(const char *path) {
  host_entries_lock.lock();
  struct host_entry *e = entry_find(path, false);
  if (e) {
    e->stats = {};
    e->io.clear();
  }
  host_entries_lock.unlock();
}

// Each open file holds a plain pointer to its entry, so the caller must have closed them all
// first.
void host_file_reset() {
  struct host_entry *e, *next;
  host_entries_lock.lock();
  list_for_each_entry_safe(e, next, &host_entries, list) {
    list_del(&e->list);
    delete e;
  }
  host_entries_lock.unlock();
}
