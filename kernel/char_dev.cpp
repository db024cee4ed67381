// Character device majors. Opening a char node goes through def_chr_fops, whose open finds
// the driver's operations by the node's major, takes a reference on their owner under the
// table lock (so an unregister cannot slip between the lookup and the reference) and puts
// them in the file, as the kernel's chrdev_open does.
#include <cstdio>
#include <cstring>

#include "kernel/fs.h"
#include "kernel/module.h"
#include "kernel/sched.h"

struct char_major {
  char name[64];
  const struct file_operations *fops;
};

static host_lock chrdev_lock;
static struct char_major chrdevs[MAX_CHRDEV];

int register_chrdev(unsigned int major, const char *name, const struct file_operations *fops) {
  might_sleep();
  if (major >= MAX_CHRDEV || !fops) return -EINVAL;
  bool dynamic = major == 0;
  chrdev_lock.lock();
  if (dynamic) {
    // Dynamic majors are handed out from the top, as the kernel does.
    for (major = MAX_CHRDEV - 1; major > 0 && chrdevs[major].fops; major--) {
    }
  }
  if (major == 0 || chrdevs[major].fops) {
    chrdev_lock.unlock();
    return -EBUSY;
  }
  snprintf(chrdevs[major].name, sizeof chrdevs[major].name, "%s", name);
  chrdevs[major].fops = fops;
  chrdev_lock.unlock();
  return dynamic ? (int)major : 0;
}

int unregister_chrdev(unsigned int major, const char *name) {
  might_sleep();
  if (major >= MAX_CHRDEV) return -EINVAL;
  chrdev_lock.lock();
  struct char_major *cd = &chrdevs[major];
  int err = cd->fops && strcmp(cd->name, name) == 0 ? 0 : -EINVAL;
  if (!err) {
    cd->fops = nullptr;
    cd->name[0] = 0;
  }
  chrdev_lock.unlock();
  return err;
}

static int chrdev_open(struct inode *inode, struct file *filp) {
  unsigned int major = MAJOR(inode->i_rdev);
  const struct file_operations *fops = nullptr;
  chrdev_lock.lock();
  if (major < MAX_CHRDEV && chrdevs[major].fops && try_module_get(chrdevs[major].fops->owner))
    fops = chrdevs[major].fops;
  chrdev_lock.unlock();
  if (!fops) return -ENXIO;
  filp->f_op = fops;  // def_chr_fops has no owner, so there is no reference to give back
  return fops->open ? fops->open(inode, filp) : 0;
}

const struct file_operations def_chr_fops = {.open = chrdev_open};

int chrdev_reset() {
  int registered = 0;
  chrdev_lock.lock();
  for (auto &cd : chrdevs) {
    if (cd.fops) registered++;
    cd.fops = nullptr;
    cd.name[0] = 0;
  }
  chrdev_lock.unlock();
  return registered;
}
