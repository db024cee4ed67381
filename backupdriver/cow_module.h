// The module's way into the kernel and out again: the control character device "xsndriver"
// (major 120) with its file operations and open count, the load routine (object caches, the
// bio-pair pool, the control device, the watchdog), the unload routine that ends all work and
// that the agent can call through Unload, and the exit routine run at removal. The driver's
// module record is defined here: module_load(THIS_MODULE) loads the driver.
#pragma once

#include "kernel/fs.h"

#define XSN_CHRDEV_MAJOR 120
#define XSN_CHRDEV_NAME "xsndriver"

extern struct file_operations cow_file_opts;

// Load and removal, by the module loader in process context: xsn_init 0 or -1.
int xsn_init(void);
void xsn_exit(void);
// Stops every session and the change tracking and refuses new sessions from now on: 0, or 1
// when a snapshot device is still in use. Process context; takes workLock.
int xsn_unload(void);
int handle_ioctlUnload(unsigned long arg);  // 0, or -1

// The control device's file operations. The last release clears change tracking: with no
// agent connected nothing can drain it.
int cow_open(struct inode *ino, struct file *file);
int cow_release(struct inode *ino, struct file *file);
ssize_t cow_read(struct file *filp, char __user *buf, size_t count, loff_t *ppos);
ssize_t cow_write(struct file *filp, const char __user *buf, size_t count, loff_t *ppos);
unsigned int cow_poll(struct file *filp, poll_table *wait);
int cow_mmap(struct file *file, struct vm_area_struct *vma);
