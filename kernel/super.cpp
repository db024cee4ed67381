// Mounted file systems, their write-back cache, the freeze, and the periodic flush.
//
// Locking, outermost first: bd_mount_sem (mount, unmount, freeze) → s_umount (shared by
// get_super holders and writers, exclusive for unmount) → s_sync_sem (one write-out at a time)
// → s_cache_sem (the cache tree and its counts) → s_lock (frozen state and writer count, a
// leaf). sb_lock guards the list of file systems, bd_super, s_count and the mount points.
//
// A write-out gathers dirty blocks under s_cache_sem and does the I/O without it, so writers
// go on meanwhile: while writers may run it writes copies of the blocks; while they cannot
// (frozen, or unmounting) it writes the cached pages themselves, so a freeze needs no memory
// beyond the bios. A block stays dirty until its write completed, and is cleaned then only if
// no writer changed it meanwhile (its version tells): a write-out that could not send a block
// (no bio) or whose I/O failed leaves it for the next one. Blocks stay cached until the
// write-out's I/O is done, so a writer never fills a block from a device that has not seen the
// block's last write yet; then the clean blocks are dropped.
#include "kernel/super.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "kernel/printk.h"
#include "kernel/sched.h"

#ifndef ENOTBLK
#define ENOTBLK 15
#endif

#define BLOCK_SECTORS (PAGE_SIZE >> 9)
#define WB_BATCH 128  // blocks per round of a write-out

static host_lock sb_lock;
static LIST_HEAD(super_blocks);

struct fs_block {
  struct rb_node node;
  sector_t nr;
  struct page *page;
  int dirty;
  unsigned long version;  // raised by every write into the block
};

// ---- references ----

static void put_super(struct super_block *sb) {
  sb_lock.lock();
  int left = --sb->s_count;
  sb_lock.unlock();
  BUG_ON(left < 0);
  if (!left) kfree(sb);
}

// Takes a reference and s_umount shared on sb, found under sb_lock (released here). Null when
// sb was unmounted meanwhile.
static struct super_block *grab_super(struct super_block *sb) {
  sb->s_count++;
  sb_lock.unlock();
  down_read(&sb->s_umount);
  if (sb->s_active) return sb;
  up_read(&sb->s_umount);
  put_super(sb);
  return nullptr;
}

static struct super_block *find_mountpoint(const char *dir) {
  struct super_block *sb;
  list_for_each_entry(sb, &super_blocks, s_list) {
    if (sb->s_active && !strcmp(sb->s_mountpoint, dir)) return sb;
  }
  return nullptr;
}

struct super_block *get_super(struct block_device *bdev) {
  might_sleep();
  if (!bdev) return nullptr;
  for (;;) {
    sb_lock.lock();
    struct super_block *sb = bdev->bd_super;
    if (!sb) {
      sb_lock.unlock();
      return nullptr;
    }
    sb = grab_super(sb);
    if (sb) return sb;
    // Unmounted meanwhile: bd_super is cleared already, or names a new mount.
  }
}

void drop_super(struct super_block *sb) {
  up_read(&sb->s_umount);
  put_super(sb);
}

static struct super_block *get_super_at(const char *dir) {
  might_sleep();
  for (;;) {
    sb_lock.lock();
    struct super_block *sb = find_mountpoint(dir);
    if (!sb) {
      sb_lock.unlock();
      return nullptr;
    }
    sb = grab_super(sb);
    if (sb) return sb;
  }
}

// ---- the cache (s_cache_sem held) ----

// The cached block nr, or when exact is 0 the first cached block at or after nr.
static struct fs_block *cache_lookup(struct super_block *sb, sector_t nr, int exact) {
  struct rb_node *n = sb->s_blocks.rb_node;
  struct fs_block *ge = nullptr;
  while (n) {
    struct fs_block *b = rb_entry(n, struct fs_block, node);
    if (nr < b->nr) {
      ge = b;
      n = n->rb_left;
    } else if (nr > b->nr) {
      n = n->rb_right;
    } else {
      return b;
    }
  }
  return exact ? nullptr : ge;
}

static void cache_insert(struct super_block *sb, struct fs_block *blk) {
  struct rb_node **link = &sb->s_blocks.rb_node, *parent = nullptr;
  while (*link) {
    parent = *link;
    struct fs_block *b = rb_entry(parent, struct fs_block, node);
    BUG_ON(b->nr == blk->nr);
    link = blk->nr < b->nr ? &parent->rb_left : &parent->rb_right;
  }
  rb_link_node(&blk->node, parent, link);
  rb_insert_color(&blk->node, &sb->s_blocks);
  sb->s_nr_cached++;
}

static void cache_drop(struct super_block *sb, struct fs_block *blk) {
  rb_erase(&blk->node, &sb->s_blocks);
  sb->s_nr_cached--;
  if (blk->dirty) sb->s_nr_dirty--;
  __free_page(blk->page);
  kfree(blk);
}

static struct fs_block *next_block(struct fs_block *b) {
  struct rb_node *n = rb_next(&b->node);
  return n ? rb_entry(n, struct fs_block, node) : nullptr;
}

// Drops every clean block, or every block when all is set.
static void cache_shrink(struct super_block *sb, int all) {
  struct rb_node *n = rb_first(&sb->s_blocks);
  while (n) {
    struct fs_block *b = rb_entry(n, struct fs_block, node);
    n = rb_next(n);
    if (all || !b->dirty) cache_drop(sb, b);
  }
}

// ---- block I/O ----

// Moves n whole blocks (block nrs[i] in pages[i], nrs ascending) between the device and the
// pages: runs of consecutive blocks go as bios as large as the queue allows, all submitted,
// then awaited. 0 or -errno; *done (when given): how many of the first blocks are known to be
// moved (none after an I/O error, those before a bio that could not be had).
static int blocks_io(struct super_block *sb, int rw, struct page **pages, const sector_t *nrs, int n, int *done) {
  struct bio_batch io;
  bio_batch_init(&io);
  struct bio *bio = nullptr;
  int err = 0, i = 0;
  while (i < n) {
    if (bio && nrs[i] == nrs[i - 1] + 1 && bio_add_page(bio, pages[i], PAGE_SIZE, 0) == (int)PAGE_SIZE) {
      i++;
      continue;
    }
    if (bio) bio_batch_submit(&io, bio);
    bio = bio_batch_alloc(&io, sb->s_bdev, nrs[i] * BLOCK_SECTORS, rw, min_t(int, n - i, BIO_MAX_PAGES), GFP_NOIO);
    if (!bio) {
      err = -ENOMEM;
      break;
    }
    if (bio_add_page(bio, pages[i], PAGE_SIZE, 0) != (int)PAGE_SIZE) {
      printk(KERN_ERR "fs: queue of %s takes no whole block\n", sb->s_id);
      err = -EIO;
      break;
    }
    i++;
  }
  if (bio) bio_batch_submit(&io, bio);
  int io_err = bio_batch_wait(&io, sb->s_bdev);
  if (done) *done = io_err ? 0 : err ? i : n;
  return err ? err : io_err;
}

// ---- write-out ----

// Writes every dirty block out and waits for it. stable: no writer can run (frozen, or
// unmounting), so the cached pages go out themselves instead of copies. 0 or -errno.
static int sync_super(struct super_block *sb, int stable) {
  if (sb->s_flags & MS_RDONLY) return 0;
  struct page *pages[WB_BATCH];
  sector_t nrs[WB_BATCH];
  unsigned long versions[WB_BATCH];
  int err = 0, nomem = 0;
  sector_t next = 0;
  down(&sb->s_sync_sem);
  for (int more = 1; more;) {
    int n = 0, done = 0;
    down(&sb->s_cache_sem);
    struct fs_block *b = cache_lookup(sb, next, 0);
    for (; b && n < WB_BATCH; b = next_block(b)) {
      if (!b->dirty) continue;
      struct page *page = b->page;
      if (!stable) {
        page = alloc_page(GFP_NOIO);
        if (!page) {
          nomem = 1;  // this block and the rest stay dirty for the next write-out
          break;
        }
        memcpy(page_address(page), page_address(b->page), PAGE_SIZE);
      }
      pages[n] = page;
      versions[n] = b->version;
      nrs[n++] = b->nr;
    }
    more = b && !nomem;
    if (n) next = nrs[n - 1] + 1;
    up(&sb->s_cache_sem);
    if (n) {
      int e = blocks_io(sb, WRITE, pages, nrs, n, &done);
      if (e && !err) err = e;
    }
    // Blocks are only dropped by this write-out or an unmount, which waits for it.
    down(&sb->s_cache_sem);
    for (int i = 0; i < done; i++) {
      struct fs_block *w = cache_lookup(sb, nrs[i], 1);
      if (w && w->dirty && w->version == versions[i]) {
        w->dirty = 0;
        sb->s_nr_dirty--;
      }
    }
    up(&sb->s_cache_sem);
    if (!stable)
      for (int i = 0; i < n; i++) __free_page(pages[i]);
  }
  if (nomem && !err) err = -ENOMEM;
  if (err) {
    printk(KERN_ERR "fs: write-out of %s failed (%d)\n", sb->s_id, err);
  }
  down(&sb->s_cache_sem);
  cache_shrink(sb, 0);
  up(&sb->s_cache_sem);
  up(&sb->s_sync_sem);
  return err;
}

int fsync_bdev(struct block_device *bdev) {
  struct super_block *sb = get_super(bdev);
  if (!sb) return 0;
  int err = sync_super(sb, 0);
  drop_super(sb);
  return err;
}

// ---- writers and the freeze ----

static int sb_frozen(struct super_block *sb) {
  spin_lock(&sb->s_lock);
  int frozen = sb->s_frozen;
  spin_unlock(&sb->s_lock);
  return frozen;
}

static int sb_writers(struct super_block *sb) {
  spin_lock(&sb->s_lock);
  int writers = sb->s_writers;
  spin_unlock(&sb->s_lock);
  return writers;
}

// Enters sb as a writer once it is not frozen; the freeze waits for every writer inside.
static void sb_start_write(struct super_block *sb) {
  for (;;) {
    wait_event(sb->s_wait_unfrozen, sb_frozen(sb) == SB_UNFROZEN);
    spin_lock(&sb->s_lock);
    if (sb->s_frozen == SB_UNFROZEN) {
      sb->s_writers++;
      spin_unlock(&sb->s_lock);
      return;
    }
    spin_unlock(&sb->s_lock);
  }
}

static void sb_end_write(struct super_block *sb) {
  spin_lock(&sb->s_lock);
  int wake = --sb->s_writers == 0 && sb->s_frozen != SB_UNFROZEN;
  spin_unlock(&sb->s_lock);
  if (wake) wake_up(&sb->s_wait_writers);
}

struct super_block *freeze_bdev(struct block_device *bdev) {
  might_sleep();
  down(&bdev->bd_mount_sem);
  struct super_block *sb = get_super(bdev);
  if (sb && !(sb->s_flags & MS_RDONLY)) {
    spin_lock(&sb->s_lock);
    sb->s_frozen = SB_FREEZE_WRITE;
    spin_unlock(&sb->s_lock);
    wait_event(sb->s_wait_writers, sb_writers(sb) == 0);
    if (sync_super(sb, 1)) {
      // Acknowledged writes are not all on the device, so there is no image to freeze: give
      // the writers back and fail as with nothing mounted.
      spin_lock(&sb->s_lock);
      sb->s_frozen = SB_UNFROZEN;
      spin_unlock(&sb->s_lock);
      wake_up_all(&sb->s_wait_unfrozen);
      drop_super(sb);
      return nullptr;
    }
    spin_lock(&sb->s_lock);
    sb->s_frozen = SB_FREEZE_TRANS;
    spin_unlock(&sb->s_lock);
  }
  return sb;  // thaw_bdev drops the reference and releases bd_mount_sem
}

void thaw_bdev(struct block_device *bdev, struct super_block *sb) {
  if (unlikely(bdev->bd_mount_sem.count.load() > 0))
    kernel_bug(__FILE__, __LINE__, "thaw_bdev of (%u,%u), which is not frozen", MAJOR(bdev->bd_dev),
               MINOR(bdev->bd_dev));
  if (sb) {
    BUG_ON(sb->s_bdev != bdev);
    spin_lock(&sb->s_lock);
    sb->s_frozen = SB_UNFROZEN;
    spin_unlock(&sb->s_lock);
    wake_up_all(&sb->s_wait_unfrozen);
    drop_super(sb);
  }
  up(&bdev->bd_mount_sem);
}

// Block b of the file from the cache, made (and filled from the device unless whole) when
// absent. s_cache_sem held. Null with *err set on failure.
static struct fs_block *cache_get(struct super_block *sb, sector_t nr, int whole, int *err) {
  struct fs_block *b = cache_lookup(sb, nr, 1);
  if (b) return b;
  b = (struct fs_block *)kmalloc(sizeof *b, GFP_NOFS);
  struct page *page = b ? alloc_page(GFP_NOFS) : nullptr;
  if (!page) {
    kfree(b);
    *err = -ENOMEM;
    return nullptr;
  }
  if (!whole) {
    *err = blocks_io(sb, READ, &page, &nr, 1, nullptr);
    if (*err) {
      __free_page(page);
      kfree(b);
      return nullptr;
    }
  }
  b->nr = nr;
  b->page = page;
  b->dirty = 0;
  b->version = 0;
  cache_insert(sb, b);
  return b;
}

// Cuts [pos, pos + len) to the file: the bytes to move, or -errno.
static ssize_t fs_range(struct super_block *sb, loff_t pos, size_t len, int write) {
  loff_t size = (loff_t)sb->s_nr_blocks * PAGE_SIZE;
  if (pos < 0) return -EINVAL;
  if (pos >= size) return write && len ? -ENOSPC : 0;
  return (ssize_t)min_t(loff_t, (loff_t)len, size - pos);
}

// One read or write through the cache. A write fills its blocks in the cache (a block it
// covers only in part is read from the device first); a read takes cached blocks from the
// cache and the others from the device.
static ssize_t fs_rw(const char *dir, loff_t pos, char *buf, size_t len, int rw) {
  struct super_block *sb = get_super_at(dir);
  if (!sb) return -ENOENT;
  ssize_t count = rw == WRITE && (sb->s_flags & MS_RDONLY) ? -EROFS : fs_range(sb, pos, len, rw == WRITE);
  struct page *tmp = nullptr;
  if (count > 0 && rw == READ && !(tmp = alloc_page(GFP_NOFS))) count = -ENOMEM;
  if (count <= 0) {
    drop_super(sb);
    return count;
  }
  if (rw == WRITE) sb_start_write(sb);
  down(&sb->s_cache_sem);
  size_t done = 0;
  int err = 0;
  while (done < (size_t)count) {
    loff_t at = pos + (loff_t)done;
    unsigned int off = (unsigned int)(at & (PAGE_SIZE - 1));
    unsigned int n = min_t(unsigned int, PAGE_SIZE - off, (size_t)count - done);
    sector_t nr = (sector_t)(at >> PAGE_SHIFT);
    struct fs_block *b;
    if (rw == WRITE) {
      b = cache_get(sb, nr, n == PAGE_SIZE, &err);
      if (!b) break;
      memcpy((char *)page_address(b->page) + off, buf + done, n);
      b->version++;
      if (!b->dirty) {
        b->dirty = 1;
        sb->s_nr_dirty++;
      }
    } else {
      b = cache_lookup(sb, nr, 1);
      if (!b) err = blocks_io(sb, READ, &tmp, &nr, 1, nullptr);
      if (err) break;
      memcpy(buf + done, (char *)page_address(b ? b->page : tmp) + off, n);
    }
    done += n;
  }
  up(&sb->s_cache_sem);
  if (rw == WRITE) sb_end_write(sb);
  if (tmp) __free_page(tmp);
  drop_super(sb);
  return done ? (ssize_t)done : err;
}

ssize_t fs_write(const char *dir, loff_t pos, const void *buf, size_t len) {
  return fs_rw(dir, pos, (char *)buf, len, WRITE);
}

ssize_t fs_read(const char *dir, loff_t pos, void *buf, size_t len) { return fs_rw(dir, pos, (char *)buf, len, READ); }

long fs_dirty_blocks(const char *dir) {
  struct super_block *sb = get_super_at(dir);
  if (!sb) return -ENOENT;
  down(&sb->s_cache_sem);
  long dirty = sb->s_nr_dirty;
  up(&sb->s_cache_sem);
  drop_super(sb);
  return dirty;
}

// ---- mount and unmount ----

int sys_mount(const char *dev_name, const char *dir, unsigned long flags) {
  might_sleep();
  umode_t mode;
  dev_t dev;
  if (devnode_lookup(dev_name, &mode, &dev)) return -ENOENT;
  if (!S_ISBLK(mode)) return -ENOTBLK;
  if (!dir || dir[0] != '/' || strlen(dir) >= sizeof(((struct super_block *)nullptr)->s_mountpoint)) return -EINVAL;
  struct block_device *bdev = bdget(dev);
  if (!bdev) return -ENXIO;
  int err = blkdev_get(bdev, FMODE_READ | ((flags & MS_RDONLY) ? 0 : FMODE_WRITE), 0);
  if (err) return err;  // the open dropped the reference

  struct super_block *sb = nullptr;
  sector_t nr_blocks = bdev_nr_sects(bdev) / BLOCK_SECTORS;
  err = -EINVAL;
  if (PAGE_SIZE % bdev_hardsect_size(bdev) || !nr_blocks) goto out_put;
  err = -ENOMEM;
  sb = (struct super_block *)kzalloc(sizeof *sb, GFP_KERNEL);
  if (!sb) goto out_put;
  sb->s_dev = dev;
  sb->s_bdev = bdev;
  sb->s_blocksize = PAGE_SIZE;
  sb->s_flags = flags & MS_RDONLY;
  sb->s_count = 1;
  sb->s_active = 1;
  init_rwsem(&sb->s_umount);
  bdevname(bdev, sb->s_id);
  snprintf(sb->s_mountpoint, sizeof sb->s_mountpoint, "%s", dir);
  sb->s_nr_blocks = nr_blocks;
  spin_lock_init(&sb->s_lock);
  init_waitqueue_head(&sb->s_wait_unfrozen);
  init_waitqueue_head(&sb->s_wait_writers);
  sema_init(&sb->s_cache_sem, 1);
  sema_init(&sb->s_sync_sem, 1);
  sb->s_blocks = RB_ROOT;

  down(&bdev->bd_mount_sem);
  sb_lock.lock();
  err = bdev->bd_super || find_mountpoint(dir) ? -EBUSY : 0;
  if (!err) {
    list_add_tail(&sb->s_list, &super_blocks);
    bdev->bd_super = sb;
  }
  sb_lock.unlock();
  up(&bdev->bd_mount_sem);
  if (!err) return 0;
  kfree(sb);
out_put:
  blkdev_put(bdev);
  return err;
}

int sys_umount(const char *dir) {
  might_sleep();
  sb_lock.lock();
  struct super_block *sb = find_mountpoint(dir);
  int busy = sb && sb->s_umounting;
  if (!sb || busy) {
    sb_lock.unlock();
    return busy ? -EBUSY : -ENOENT;
  }
  // The only unmount of sb from here on: the device stays open until its blkdev_put below.
  sb->s_umounting = 1;
  sb->s_count++;
  sb_lock.unlock();

  struct block_device *bdev = sb->s_bdev;
  down(&bdev->bd_mount_sem);
  down_write(&sb->s_umount);
  int err = sync_super(sb, 1);
  down(&sb->s_cache_sem);
  cache_shrink(sb, 1);
  up(&sb->s_cache_sem);
  sb_lock.lock();
  sb->s_active = 0;
  list_del(&sb->s_list);
  bdev->bd_super = nullptr;
  sb_lock.unlock();
  up_write(&sb->s_umount);
  up(&bdev->bd_mount_sem);
  blkdev_put(bdev);
  put_super(sb);  // ours
  put_super(sb);  // the mount's
  return err ? -EIO : 0;
}

// ---- the periodic flush ----

static struct {
  struct task_struct *task;
  std::atomic<int> stop;
  struct completion started, exited;
  std::atomic<unsigned long> passes;
  unsigned long pass;  // the flush thread's own
} flusher;

// One pass over every mounted file system. A file system being unmounted (or one whose
// s_umount is wanted exclusively) is passed over: its unmount writes it out.
static void sync_supers() {
  unsigned long pass = ++flusher.pass;
  sb_lock.lock();
restart:
  struct super_block *sb;
  list_for_each_entry(sb, &super_blocks, s_list) {
    if (sb->s_sync_pass == pass || !sb->s_active) continue;
    sb->s_sync_pass = pass;
    sb->s_count++;
    sb_lock.unlock();
    if (down_read_trylock(&sb->s_umount)) {
      if (sb->s_active) sync_super(sb, 0);
      up_read(&sb->s_umount);
    }
    put_super(sb);
    sb_lock.lock();
    goto restart;
  }
  sb_lock.unlock();
}

static int pdflush(void *arg) {
  daemonize("pdflush");
  flusher.task = current;
  get_task_struct(current);
  complete(&flusher.started);
  unsigned long next = jiffies + FLUSH_INTERVAL;
  for (;;) {
    set_current_state(TASK_INTERRUPTIBLE);
    if (flusher.stop.load()) break;
    long left = (long)(next - jiffies);
    if (left > 0) {
      if (signal_pending(current)) flush_signals(current);
      schedule_timeout(left);
      continue;
    }
    __set_current_state(TASK_RUNNING);
    sync_supers();
    flusher.passes++;
    next += FLUSH_INTERVAL;
    if (time_after_eq(jiffies, next)) next = jiffies + FLUSH_INTERVAL;  // fell behind: no catching up
  }
  __set_current_state(TASK_RUNNING);
  complete(&flusher.exited);
  return 0;
}

unsigned long super_flush_passes() { return flusher.passes.load(); }

void super_init() {
  BUG_ON(flusher.task);
  flusher.stop = 0;
  flusher.passes = 0;
  init_completion(&flusher.started);
  init_completion(&flusher.exited);
  if (kernel_thread(pdflush, nullptr, 0) < 0) kernel_bug(__FILE__, __LINE__, "cannot start pdflush");
  wait_for_completion(&flusher.started);
}

void super_exit() {
  BUG_ON(!flusher.task);
  flusher.stop = 1;
  wake_up_process(flusher.task);
  wait_for_completion(&flusher.exited);
  put_task_struct(flusher.task);
  flusher.task = nullptr;

  sb_lock.lock();
  int left = 0;
  char first[64] = "";
  struct super_block *sb;
  list_for_each_entry(sb, &super_blocks, s_list) {
    if (!left++) snprintf(first, sizeof first, "%s", sb->s_mountpoint);
  }
  sb_lock.unlock();
  if (left) kernel_bug(__FILE__, __LINE__, "%d file systems still mounted at super_exit, %s among them", left, first);
}
