// Open files and descriptor tables. A file, its dentry, its inode and a copy of the path it was
// opened by live together until the last fput. Opening sets f_op from what the path names
// (a host file, or a node's char or block operations), takes a reference on f_op->owner and
// calls f_op->open; an open may replace f_op (char devices do), and the reference held is then
// the new owner's. A descriptor is reserved before the file is opened, so a full table fails
// the open without running the driver's open and release.
#include <cstring>

#include "kernel/fs.h"
#include "kernel/module.h"

struct files_struct {
  host_lock lock;
  bool open_fds[NR_OPEN_DEFAULT];  // reserved or installed
  struct file *fd[NR_OPEN_DEFAULT];
};

struct file_node {
  struct file file;
  struct dentry dentry;
  struct inode inode;
  char *path;
};

static std::atomic<long> files_alive;

const struct file_operations *blkdev_fops;

long files_live() { return files_alive.load(); }

static struct file *file_alloc(const char *path, int flags) {
  auto *n = new file_node();
  size_t len = strlen(path);
  n->path = new char[len + 1];
  memcpy(n->path, path, len + 1);
  n->dentry.d_inode = &n->inode;
  n->dentry.d_name.name = n->path;
  n->dentry.d_name.len = (unsigned int)len;
  struct file *f = &n->file;
  f->f_dentry = &n->dentry;
  atomic_set(&f->f_count, 1);
  f->f_flags = (unsigned int)flags;
  int acc = flags & O_ACCMODE;
  f->f_mode = (acc == O_RDONLY || acc == O_RDWR ? FMODE_READ : 0) | (acc == O_WRONLY || acc == O_RDWR ? FMODE_WRITE : 0);
  struct task_struct *t = get_current();
  f->f_owner.pid = t->tgid;
  f->f_owner.tid = t->pid;
  memcpy(f->f_owner.comm, t->comm, sizeof f->f_owner.comm);
  files_alive++;
  return f;
}

static void file_free(struct file *f) {
  auto *n = container_of(f, struct file_node, file);
  delete[] n->path;
  delete n;
  files_alive--;
}

int file_open(const char *path, int flags, umode_t mode, struct file **filp) {
  might_sleep();
  *filp = nullptr;
  if ((flags & O_ACCMODE) == O_ACCMODE) return -EINVAL;
  const struct file_operations *fops;
  umode_t node_mode = S_IFREG;
  dev_t dev = 0;
  if (strncmp(path, "/dev/", 5) == 0) {
    int err = devnode_lookup(path, &node_mode, &dev);
    if (err) return err;
    fops = S_ISCHR(node_mode) ? &def_chr_fops : blkdev_fops;
    if (!fops) return -ENXIO;
  } else {
    fops = &host_file_fops;
  }
  if (!try_module_get(fops->owner)) return -ENXIO;

  struct file *f = file_alloc(path, flags);
  struct inode *inode = f->f_dentry->d_inode;
  inode->i_mode = node_mode;
  inode->i_rdev = dev;
  f->f_op = fops;
  int err = fops->open ? fops->open(inode, f) : 0;
  if (err) {
    module_put(f->f_op->owner);
    file_free(f);
    return err;
  }
  *filp = f;
  return 0;
}

void fput(struct file *file) {
  might_sleep();
  long left = atomic_dec_return(&file->f_count);
  if (left > 0) return;
  BUG_ON(left < 0);
  const struct file_operations *fops = file->f_op;
  if (fops->release) fops->release(file->f_dentry->d_inode, file);
  module_put(fops->owner);
  file_free(file);
}

// ---- descriptor tables ----

struct files_struct *files_create() { return new files_struct(); }

void files_destroy(struct files_struct *files) {
  for (int fd = 0; fd < NR_OPEN_DEFAULT; fd++) {
    BUG_ON(files->open_fds[fd] && !files->fd[fd]);  // an open still between reserve and install
    if (files->fd[fd]) fput(files->fd[fd]);
  }
  delete files;
}

struct file *fget(unsigned int fd) {
  struct files_struct *files = get_current()->files;
  if (fd >= NR_OPEN_DEFAULT) return nullptr;
  files->lock.lock();
  struct file *f = files->fd[fd];
  if (f) get_file(f);
  files->lock.unlock();
  return f;
}

static int get_unused_fd(struct files_struct *files) {
  files->lock.lock();
  for (int fd = 0; fd < NR_OPEN_DEFAULT; fd++) {
    if (!files->open_fds[fd]) {
      files->open_fds[fd] = true;
      files->lock.unlock();
      return fd;
    }
  }
  files->lock.unlock();
  return -EMFILE;
}

long sys_open(const char *path, int flags, umode_t mode) {
  struct files_struct *files = get_current()->files;
  int fd = get_unused_fd(files);
  if (fd < 0) return fd;
  struct file *f;
  int err = file_open(path, flags, mode, &f);
  files->lock.lock();
  if (err)
    files->open_fds[fd] = false;
  else
    files->fd[fd] = f;
  files->lock.unlock();
  return err ? err : fd;
}

long sys_close(unsigned int fd) {
  struct files_struct *files = get_current()->files;
  if (fd >= NR_OPEN_DEFAULT) return -EBADF;
  files->lock.lock();
  struct file *f = files->fd[fd];
  if (f) {
    files->fd[fd] = nullptr;
    files->open_fds[fd] = false;
  }
  files->lock.unlock();
  if (!f) return -EBADF;
  fput(f);
  return 0;
}

// ---- lifetime ----

// Returns the number of char majors that were still registered. Files still open would point
// into the tables being forgotten.
static int fs_forget(const char *when) {
  if (files_live()) kernel_bug(__FILE__, __LINE__, "%ld files still open at %s", files_live(), when);
  int majors = chrdev_reset();
  devnode_reset();
  host_file_reset();
  return majors;
}

void fs_init() { fs_forget("fs_init"); }

void fs_exit() {
  int majors = fs_forget("fs_exit");
  if (majors) kernel_bug(__FILE__, __LINE__, "%d char majors still registered at fs_exit", majors);
}
