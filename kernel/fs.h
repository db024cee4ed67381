// Files: open files and their operations, per-process descriptor tables, character devices,
// the device-node table under /dev/ and the file system calls processes use.
//
//  - A path under /dev/ names a device node (sys_mknod): opening a char node finds the driver's
//    file_operations by major (register_chrdev); opening a block node uses blkdev_fops, which
//    the block layer sets at its init. Either open takes a reference on f_op->owner.
//  - Any other path is a host file (a regular file). Its read and write work at *pos through
//    copy_to_user/copy_from_user, so they honour the task's addr_limit like the kernel's file
//    I/O; faults can be injected per path and every call is counted (host_file_*).
//  - fget/fput count references; the last fput runs f_op->release, drops the module reference
//    and frees the file, in whichever task drops it.
// Each open has its own dentry and inode (d_name holds the path it was opened by); they live
// as long as the file. The block layer may set i_bdev at open and must drop it at release.
#pragma once

#include <fcntl.h>     // open flags: the host's values are Linux's
#include <sys/stat.h>  // S_IF* mode bits: likewise

#include "kernel/atomic.h"
#include "kernel/types.h"
#include "kernel/uaccess.h"

typedef unsigned short umode_t;
static_assert(sizeof(loff_t) == 8, "loff_t is 64-bit");

#ifndef O_LARGEFILE
#define O_LARGEFILE 0100000
#endif

#define FMODE_READ 0x1
#define FMODE_WRITE 0x2

#define MAX_CHRDEV 255
#define NR_OPEN_DEFAULT 1024  // descriptors per process

struct block_device;
struct module;
struct poll_table_struct;
typedef struct poll_table_struct poll_table;
struct vm_area_struct;
struct file;

struct inode {
  umode_t i_mode;                // S_IFCHR, S_IFBLK or S_IFREG
  dev_t i_rdev;                  // device nodes: the device number
  loff_t i_size;                 // regular files: size at open
  struct block_device *i_bdev;   // block nodes: set by the block layer's open
  void *i_private;
};

struct qstr {
  const char *name;
  unsigned int len;
};

struct dentry {
  struct inode *d_inode;
  struct qstr d_name;  // the path the file was opened by
};

// Who opened the file: its process (tgid), its thread and the thread's name at open.
struct fown_struct {
  pid_t pid;
  pid_t tid;
  char comm[16];
};

// Every entry may be null. read/write take a user pointer (honouring addr_limit) and the
// position to use, which they advance; they return bytes moved or -errno. ioctl results pass
// through sys_ioctl unchanged.
struct file_operations {
  struct module *owner;
  loff_t (*llseek)(struct file *, loff_t, int);
  ssize_t (*read)(struct file *, char __user *, size_t, loff_t *);
  ssize_t (*write)(struct file *, const char __user *, size_t, loff_t *);
  unsigned int (*poll)(struct file *, poll_table *);
  int (*ioctl)(struct inode *, struct file *, unsigned int, unsigned long);
  long (*unlocked_ioctl)(struct file *, unsigned int, unsigned long);
  int (*mmap)(struct file *, struct vm_area_struct *);
  int (*open)(struct inode *, struct file *);
  int (*release)(struct inode *, struct file *);
};

struct file {
  struct dentry *f_dentry;
  const struct file_operations *f_op;
  atomic_t f_count;
  unsigned int f_flags;  // O_* flags of the open
  unsigned int f_mode;   // FMODE_READ, FMODE_WRITE
  loff_t f_pos;          // moved by sys_read/sys_write, read and stored atomically
  struct fown_struct f_owner;
  void *private_data;
};

// ---- references ----
// A reference to the file that descriptor fd of the calling process names, or null.
struct file *fget(unsigned int fd);
static inline void get_file(struct file *f) { atomic_inc(&f->f_count); }
// Drops a reference; the last one releases the file. May sleep.
void fput(struct file *file);
static inline long file_count(struct file *f) { return atomic_read(&f->f_count); }
long files_live();  // struct files in existence, for leak checks

// Opens path as sys_open does but hands back the file itself (one reference, in no
// descriptor table): 0, or -errno with *filp null. May sleep.
int file_open(const char *path, int flags, umode_t mode, struct file **filp);

// ---- character devices (registering and unregistering may sleep) ----
// 0 (major > 0), the major chosen (major 0: dynamic), -EBUSY when taken, -EINVAL when out of range.
int register_chrdev(unsigned int major, const char *name, const struct file_operations *fops);
// 0, or -EINVAL when major is not registered under name. Open files keep their operations.
int unregister_chrdev(unsigned int major, const char *name);

// Set by the block layer at its init (null before: opening a block node fails with -ENXIO).
extern const struct file_operations *blkdev_fops;

// ---- device nodes ----
// Creates a node under /dev/: mode is S_IFCHR or S_IFBLK (permission bits ignored).
// 0, -EEXIST, or -EINVAL for another type or a path outside /dev/.
int sys_mknod(const char *path, umode_t mode, dev_t dev);
int sys_unlink(const char *path);  // removes a node: 0, -ENOENT; -EPERM outside /dev/
// 0 with the node's type and number, or -ENOENT.
int devnode_lookup(const char *path, umode_t *mode, dev_t *dev);

// ---- system calls of the calling task (current->files, user addresses of current->mm) ----
// Results are as the kernel's: a count or descriptor, or -errno.
long sys_open(const char *path, int flags, umode_t mode);
long sys_close(unsigned int fd);
ssize_t sys_read(unsigned int fd, unsigned long buf, size_t count);
ssize_t sys_write(unsigned int fd, unsigned long buf, size_t count);
ssize_t sys_pread64(unsigned int fd, unsigned long buf, size_t count, loff_t pos);
ssize_t sys_pwrite64(unsigned int fd, unsigned long buf, size_t count, loff_t pos);
// f_op->unlocked_ioctl, else f_op->ioctl; -ENOTTY when the file has neither.
long sys_ioctl(unsigned int fd, unsigned int cmd, unsigned long arg);

// ---- host files: fault injection and I/O accounting, by the path given to open ----
#define HOST_FAULT_ENOSPC 0x1      // writes stop after `space` more bytes: a short write, then -ENOSPC
#define HOST_FAULT_EIO_READ 0x2    // a read touching [eio_start, eio_start + eio_len) fails with -EIO
#define HOST_FAULT_EIO_WRITE 0x4   // likewise for writes; nothing of such a write reaches the file
#define HOST_FAULT_SHORT_READ 0x8  // a read returns at most read_max bytes

struct host_file_faults {
  unsigned int enable;  // HOST_FAULT_* bits; 0: no faults
  long long space;      // bytes that may still be written, over all opens, from the setting on
  loff_t eio_start, eio_len;
  size_t read_max;
};
// Applies to every present and later open of path; null clears.
void host_file_set_faults(const char *path, const struct host_file_faults *faults);

// One f_op->read or f_op->write call on a host file.
struct host_file_io {
  int write;
  loff_t pos;
  size_t count;  // asked for
  long result;   // bytes moved or -errno
};
struct host_file_stats {
  long reads, writes;
  long long bytes_read, bytes_written;
};
// Since the path's first open or fault setting (or the last reset): 0, or -ENOENT.
int host_file_get_stats(const char *path, struct host_file_stats *stats);
// The i-th call (from 0, in call order; the first 1,048,576 are kept): 0, or -ENOENT.
int host_file_get_io(const char *path, long i, struct host_file_io *io);
void host_file_reset_stats(const char *path);

// ---- between the stand-in's own file services ----
extern const struct file_operations def_chr_fops;    // open finds the driver's operations by major
extern const struct file_operations host_file_fops;  // regular files
int chrdev_reset();     // forgets every major; returns how many were registered
void devnode_reset();
void host_file_reset();  // no host file may be open

// ---- lifetime ----
// fs_init forgets nodes, char majors, fault settings and statistics of an earlier run; fs_exit
// forgets them too and reports a char major still registered as a kernel bug. A file still
// open at either is a kernel bug. blkdev_fops belongs to the block layer and stays.
void fs_init();
void fs_exit();
