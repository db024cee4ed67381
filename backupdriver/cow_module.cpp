// Load, unload and exit; the control device.
#include "backupdriver/cow_module.h"

#include "backupdriver/cow.h"
#include "backupdriver/cow_commands.h"
#include "backupdriver/cow_records.h"
#include "backupdriver/cow_watchdog.h"
#include "backupdriver/fc.h"
#include "backupdriver/mrf.h"
#include "backupdriver/session.h"
#include "backupdriver/session_cts.h"
#include "kernel/mempool.h"
#include "kernel/module.h"
#include "kernel/printk.h"
#include "kernel/semaphore.h"
#include "kernel/slab.h"

// Brings the driver up and takes it down, and gives the agent its control device. Loading builds
// the object caches and the pool, registers the device and starts the watchdog; a failure of the
// pool or the registration undoes the caches again. Unloading ends sessions, then change tracking,
// then the queued records, under workLock, and is reached both from the agent's command and from
// module removal, which afterwards also frees the caches. Opens are counted in users, so that the
// last close can drop the tracking.
DEFINE_THIS_MODULE("xsndriver", xsn_init, xsn_exit);

// The uniprocessor kernels the module is built for.
#define NR_CPUS 1
#define BP_POOL_SIZE 256

struct file_operations cow_file_opts = {
    .owner = nullptr,
    .llseek = nullptr,
    .read = cow_read,
    .write = cow_write,
    .poll = cow_poll,
    .ioctl = cow_ioctl,
    .unlocked_ioctl = nullptr,
    .mmap = cow_mmap,
    .open = cow_open,
    .release = cow_release,
};

// ---- the control device ----

int cow_open(struct inode *ino, struct file *file) {
  atomic_inc(&users);
  return 0;
}

// Only the close that brings users to 0 acts: with two opens the first close leaves 1 and changes
// nothing. The flush also releases readers waiting for records.
int cow_release(struct inode *ino, struct file *file) {
  if (atomic_dec_and_test(&users)) {
    clear_all_cts();
    safe_flush_changed_records();
  }
  return 0;
}

ssize_t cow_read(struct file *filp, char __user *buf, size_t count, loff_t *ppos) { return 0; }
ssize_t cow_write(struct file *filp, const char __user *buf, size_t count, loff_t *ppos) { return 0; }
unsigned int cow_poll(struct file *filp, poll_table *wait) { return 0; }
int cow_mmap(struct file *file, struct vm_area_struct *vma) { return 0; }

// ---- caches ----

// The records of the 32-bit kernels are 32, 56, 40, 84 and 28 bytes; the objects here are
// this build's records.
static const struct {
  const char *name;
  size_t size;
  // Address of the global pointer, so the load loop can store the new cache in it.
  kmem_cache_kq **cache;
  const char *failure;
} caches[] = {
    {"zel_record_cache", sizeof(struct change_record), &record_cache,
     KERN_ERR "%s: ERROR: Could not create zel record cache.\n"},
    {"zel_saved_cache", sizeof(struct saved_info), &saved_cache, KERN_ERR "%s: ERROR: Could not create zel saved cache.\n"},
    {"zel_chunk_list_cache", sizeof(struct chunk_list), &cl_cache,
     KERN_ERR "%s: ERROR: Could not create zel cunk list cache.\n"},
    {"zel_fc_cache", sizeof(struct file_copy), &fc_cache, KERN_ERR "%s: ERROR: Could not create zle fc cache.\n"},
    {"zel_rb_cache", sizeof(struct rb_cache), &rb_cache, KERN_ERR "%s: ERROR: Could not create zel rb cache.\n"},
};

// Also serves a load that failed halfway: pointers still null are skipped, and each one destroyed
// is nulled, so a repeated call does nothing.
static void destroy_caches(void) {
  kmem_cache_kq **order[] = {&record_cache, &saved_cache, &cl_cache, &rb_cache, &fc_cache};

  for (kmem_cache_kq **c : order) {
    if (*c) kmem_cache_destroy(*c);
    *c = nullptr;
  }
  if (zel_bp_cache) mempool_destroy(zel_bp_cache);
  zel_bp_cache = nullptr;
}

// ---- load, unload, exit ----

int xsn_init(void) {
  init_globals();
  for (auto &c : caches) {
    *c.cache = kmem_cache_create_kq(c.name, c.size);
    if (!*c.cache) printk(c.failure, XSN_TAG);
  }
  zel_bp_cache = mempool_create(BP_POOL_SIZE, bp_alloc, bp_free, nullptr);
  if (!zel_bp_cache) {
    printk(KERN_ERR "%s: ERROR: Could not create zel bp cache.\n", XSN_TAG);
    goto undo;
  }
  // Set before registering, so that every open through the device takes a reference on the module.
  cow_file_opts.owner = THIS_MODULE;
  if (register_chrdev(XSN_CHRDEV_MAJOR, XSN_CHRDEV_NAME, &cow_file_opts) < 0) {
    printk(KERN_ERR "%s: ERROR: Could not register char device.\n", XSN_TAG);
    goto undo;
  }
  printk(KERN_INFO "%s: INFO: xsn driver loaded: %d.%d.%d %s, NR_CPUS: %d\n", XSN_TAG, XSN_VERSION_MAJOR,
         XSN_VERSION_MINOR, XSN_VERSION_MAINT, "build 18929", NR_CPUS);
  // Started last, after the steps that can fail, so the undo path has no watchdog to stop.
  lock_watchdog_start();
  return 0;

undo:
  destroy_caches();
  return -1;
}

int xsn_unload(void) {
  int ret = 0;

  down(&workLock);
  signal_lock_wait();
  // Stays set even when stopping fails below; in that case tracking and the queued records are
  // left as they are.
  atomic_set(&shutdown_requested, 1);
  if (stop_all_xsn_sessions()) {
    printk(KERN_ERR "%s: ERROR: could not stop all xsn sessions!\n", XSN_TAG);
    ret = 1;
    goto out;
  }
  stop_all_cts(savedMRFS);
  // Must follow the end of tracking, or a write could still queue a record behind the flush.
  shutdown_flush_changed_recores();
  printk(KERN_INFO "%s: INFO: xsn driver has been shutdown.\n", XSN_TAG);
out:
  up(&workLock);
  return ret;
}

int handle_ioctlUnload(unsigned long arg) { return xsn_unload() ? -1 : 0; }

void xsn_exit(void) {
  atomic_set(&global_shutdown, 1);
  if (lock_wait_pid >= 0) lock_watchdog_stop();
  xsn_unload();
  unregister_chrdev(XSN_CHRDEV_MAJOR, XSN_CHRDEV_NAME);
  // Before the caches go: it waits for the requests still inside the hook.
  put_saved_mrfs(savedMRFS);
  destroy_caches();
  printk(KERN_INFO "%s: INFO: driver unloaded.\n", XSN_TAG);
}
