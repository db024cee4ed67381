// The device-node table: what /dev/ holds. Nodes are only names for device numbers; a node can
// be removed while files opened through it stay open, as in the kernel.
#include <cerrno>
#include <cstring>

#include "kernel/fs.h"

#define DEVNODE_NAME_MAX 64

struct devnode {
  char path[DEVNODE_NAME_MAX];
  // Type bits only: sys_mknod masks off the permissions.
  umode_t mode;
  dev_t dev;
  struct list_head list;
};

static host_lock devnode_lock;
static LIST_HEAD(devnodes);

// Call with devnode_lock held. The node returned stays valid only under that lock, or once the
// caller has unlinked it.
static struct devnode *devnode_find(const char *path) {
  struct devnode *n;
  list_for_each_entry(n, &devnodes, list) {
    if (strcmp(n->path, path) == 0) return n;
  }
  return nullptr;
}

int sys_mknod(const char *path, umode_t mode, dev_t dev) {
  if (strncmp(path, "/dev/", 5) != 0 || !path[5]) return -EINVAL;
  if (!S_ISCHR(mode) && !S_ISBLK(mode)) return -EINVAL;
  // The longest path is 63 characters, leaving room for the terminator that strcpy writes below.
  if (strlen(path) >= DEVNODE_NAME_MAX) return -ENAMETOOLONG;
  auto *n = new devnode();
  strcpy(n->path, path);
  n->mode = mode & S_IFMT;
  n->dev = dev;
  // The duplicate check and the insertion share one hold of the lock, so two calls for the same
  // path cannot both add it; the loser's node is deleted after the unlock.
  devnode_lock.lock();
  int err = devnode_find(path) ? -EEXIST : 0;
  if (!err) list_add_tail(&n->list, &devnodes);
  devnode_lock.unlock();
  if (err) delete n;
  return err;
}

int sys_unlink(const char *path) {
  if (strncmp(path, "/dev/", 5) != 0) return -EPERM;
  devnode_lock.lock();
  struct devnode *n = devnode_find(path);
  if (n) list_del(&n->list);
  devnode_lock.unlock();
  if (!n) return -ENOENT;
  // Already off the list, so no later lookup can reach it.
  delete n;
  return 0;
}

// Copies the values out under the lock, because sys_unlink may free the node right after it. On
// -ENOENT the outputs are left untouched.
int devnode_lookup(const char *path, umode_t *mode, dev_t *dev) {
  devnode_lock.lock();
  struct devnode *n = devnode_find(path);
  if (n) {
    *mode = n->mode;
    *dev = n->dev;
  }
  devnode_lock.unlock();
  return n ? 0 : -ENOENT;
}

void devnode_reset() {
  struct devnode *n, *next;
  devnode_lock.lock();
  list_for_each_entry_safe(n, next, &devnodes, list) {
    list_del(&n->list);
    delete n;
  }
  devnode_lock.unlock();
}
