// The file system calls a process makes on its descriptors: read and write at the file's
// position or at an explicit one, and ioctl. Each holds a reference on the file for the whole
// call, so a close by another thread meanwhile only drops the descriptor; the release runs
// when the call is done. f_pos is read before and stored after the operation without a lock,
// as the kernel of this era does: concurrent reads of one descriptor may see one position.
#include <climits>

#include "kernel/fs.h"

static ssize_t do_rw(unsigned int fd, unsigned long buf, size_t count, const loff_t *at, bool write) {
  might_sleep();
  struct file *file = fget(fd);
  if (!file) return -EBADF;
  ssize_t ret;
  if (!(file->f_mode & (write ? FMODE_WRITE : FMODE_READ))) {
    ret = -EBADF;
  } else if (write ? !file->f_op->write : !file->f_op->read) {
    ret = -EINVAL;
  } else {
    std::atomic_ref<loff_t> f_pos(file->f_pos);
    loff_t pos = at ? *at : f_pos.load();
    // As the kernel's area check: a negative position, or one that the count would carry past
    // the largest offset, is refused before any file sees it.
    if (count > (size_t)SSIZE_MAX || pos < 0 || (u64)pos + count > (u64)LLONG_MAX) {
      fput(file);
      return -EINVAL;
    }
    if (write)
      ret = file->f_op->write(file, (const char __user *)user_ptr(buf), count, &pos);
    else
      ret = file->f_op->read(file, (char __user *)user_ptr(buf), count, &pos);
    if (!at && ret >= 0) f_pos.store(pos);
  }
  fput(file);
  return ret;
}

ssize_t sys_read(unsigned int fd, unsigned long buf, size_t count) { return do_rw(fd, buf, count, nullptr, false); }
ssize_t sys_write(unsigned int fd, unsigned long buf, size_t count) { return do_rw(fd, buf, count, nullptr, true); }
ssize_t sys_pread64(unsigned int fd, unsigned long buf, size_t count, loff_t pos) {
  return do_rw(fd, buf, count, &pos, false);
}
ssize_t sys_pwrite64(unsigned int fd, unsigned long buf, size_t count, loff_t pos) {
  return do_rw(fd, buf, count, &pos, true);
}

long sys_ioctl(unsigned int fd, unsigned int cmd, unsigned long arg) {
  might_sleep();
  struct file *file = fget(fd);
  if (!file) return -EBADF;
  long ret = -ENOTTY;
  if (file->f_op->unlocked_ioctl)
    ret = file->f_op->unlocked_ioctl(file, cmd, arg);
  else if (file->f_op->ioctl)
    ret = file->f_op->ioctl(file->f_dentry->d_inode, file, cmd, arg);
  fput(file);
  return ret;
}
