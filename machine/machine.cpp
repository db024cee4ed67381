// The test machine: boot, the pieces a test adds, and the teardown in reverse.
#include "machine/machine.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>

#include "kernel/boot.h"
#include "kernel/fs.h"
#include "kernel/genhd.h"
#include "kernel/jiffies.h"
#include "kernel/module.h"
#include "kernel/printk.h"

// Set by the constructor and cleared as the last step of shutdown, so the next machine can start
// only when this one is wholly down. The exchange tests and sets in one step: of two threads
// constructing at once, only one sees false.
static std::atomic<bool> machine_running{false};

// XSN_DISK_THREADS: the completion threads of an image disk whose caller chose none.
static int image_disk_threads() {
  const char *v = getenv("XSN_DISK_THREADS");
  // atoi gives 0 for text that is not a number, and the range check turns that into 1, as it does
  // a 9 when the most is 8.
  int n = v ? atoi(v) : 1;
  return n >= 1 && n <= machine::image_threads_max ? n : 1;
}

simdisk_config sd_disk(int n, sector_t capacity) {
  static const char *const names[] = {"sda", "sdb", "sdc", "sdd", "sde", "sdf", "sdg", "sdh",
                                      "sdi", "sdj", "sdk", "sdl", "sdm", "sdn", "sdo", "sdp"};
  BUG_ON(n < 0 || n >= (int)ARRAY_SIZE(names));
  simdisk_config cfg;
  cfg.name = names[n];
  cfg.major = 8;
  // Sixteen minors for each disk keep the ranges apart: disk 2 (sdc) gets 32..47.
  cfg.first_minor = 16 * n;
  cfg.minors = 16;
  cfg.capacity = capacity;
  return cfg;
}

machine::machine(unsigned int time_scale) {
  if (machine_running.exchange(true)) host_panic("BUG: a second machine in one process\n");
  // old_scale_ is filled only when a scale was asked for; left at 0, it tells shutdown to restore
  // nothing. The :: is needed because the parameter hides the function.
  if (time_scale) {
    old_scale_ = ::time_scale();
    time_scale_set(time_scale);
  }
  kernel_boot();
  up_ = true;
}

machine::~machine() { shutdown(); }

// Removes the nodes of the disk's partitions numbers[0 .. made).
static void unlink_nodes(struct gendisk *gd, const std::vector<int> &numbers, size_t made) {
  // made counts entries of numbers, not partition numbers: with {0, 5} and made 1, only the whole
  // disk's node goes.
  for (size_t i = 0; i < made; i++) {
    char name[BDEVNAME_SIZE], path[BDEVNAME_SIZE + 8];
    snprintf(path, sizeof path, "/dev/%s", disk_name(gd, numbers[i], name));
    sys_unlink(path);
  }
}

struct simdisk *machine::add_disk(const simdisk_config &cfg, std::initializer_list<machine_partition> parts) {
  return add_disk(cfg, std::vector<machine_partition>(parts));
}

struct simdisk *machine::add_disk(const simdisk_config &cfg, const std::vector<machine_partition> &parts) {
  struct simdisk *d = simdisk_create(&cfg);
  if (!d) return nullptr;
  struct gendisk *gd = simdisk_gendisk(d);
  // The leading 0 also seeds the numbering: an unnumbered first partition becomes 0 + 1, and one
  // after a partition given as 5 becomes 6.
  std::vector<int> numbers = {0};  // the whole disk's, then each partition's
  int err = 0;
  for (const machine_partition &part : parts) {
    int p = part.number ? part.number : numbers.back() + 1;
    err = simdisk_add_partition(d, p, part.start, part.nr_sects);
    if (err) {
      printk(KERN_ERR "machine: partition %d of %s refused (%d)\n", p, cfg.name, err);
      simdisk_destroy(d);
      return nullptr;
    }
    numbers.push_back(p);
  }
  // Nodes are made only once every partition is accepted, so a refusal above has just the disk to
  // destroy. The same number yields both the node's name and its device number, which keeps the
  // two in step.
  for (size_t i = 0; i < numbers.size(); i++) {
    char name[BDEVNAME_SIZE], path[BDEVNAME_SIZE + 8];
    snprintf(path, sizeof path, "/dev/%s", disk_name(gd, numbers[i], name));
    err = sys_mknod(path, S_IFBLK, simdisk_devt(d, numbers[i]));
    if (err) {
      printk(KERN_ERR "machine: cannot make %s (%d)\n", path, err);
      // Only the i nodes before this one exist; they are removed while gd, which supplies their
      // names, is still there.
      unlink_nodes(gd, numbers, i);
      simdisk_destroy(d);
      return nullptr;
    }
  }
  // Listed only on full success: shutdown destroys what is listed, and the failure paths have
  // already destroyed theirs.
  disks_.push_back(d);
  return d;
}

// Reads byte by byte, as the table's fields are little-endian and not aligned: 00 08 00 00 gives
// 2048. The top byte is widened to u32 first, since 0x80 or more would shift into the sign bit of
// an int.
static u32 le32(const unsigned char *p) { return p[0] | p[1] << 8 | p[2] << 16 | (u32)p[3] << 24; }

int mbr_partitions(const unsigned char sector0[512], sector_t sectors, std::vector<machine_partition> *out,
                   std::string *why) {
  // Cleared first, so a sector without a signature leaves nothing from an earlier call. On -EINVAL
  // the entries accepted before the bad one are still in *out.
  out->clear();
  if (sector0[510] != 0x55 || sector0[511] != 0xAA) return -ENOENT;
  for (int i = 0; i < 4; i++) {
    // The four 16-byte entries begin at byte 446; each has its type at offset 4, first sector at 8
    // and sector count at 12.
    const unsigned char *e = sector0 + 446 + 16 * i;
    unsigned char type = e[4];
    sector_t start = le32(e + 8), nr = le32(e + 12);
    // Extended containers hold logical partitions, not data; a protective entry means GPT.
    if (!type || !nr || type == 0x05 || type == 0x0f || type == 0x85) continue;
    if (type == 0xee) {
      *why = "a GPT disk (protective MBR): only MBR partition tables are read";
      return -EINVAL;
    }
    // A start of 0 would cover the table itself. The end is exclusive: in an image of 4096
    // sectors, 2048 sectors from 2048 just fit.
    if (!start || start + nr > sectors) {
      *why = "MBR entry " + std::to_string(i + 1) + " lies outside the image";
      return -EINVAL;
    }
    // Two ranges overlap when each starts before the other ends; 2048..4095 and a partition
    // starting at 4096 merely touch and pass.
    for (const machine_partition &p : *out)
      if (start < p.start + p.nr_sects && p.start < start + nr) {
        *why = "MBR entry " + std::to_string(i + 1) + " overlaps an earlier one";
        return -EINVAL;
      }
    // Numbered by slot, so skipped entries leave gaps: slots 1 and 3 in use give partitions 1 and
    // 3.
    out->push_back({start, nr, i + 1});
  }
  return 0;
}

struct simdisk *machine::add_image(int n, const std::string &path, std::string *why, int threads, bool partitions) {
  if (threads < 0 || threads > image_threads_max) {
    *why = path + ": " + std::to_string(threads) + " completion threads (1 to " + std::to_string(image_threads_max) +
           ")";
    return nullptr;
  }
  // A flock belongs to the open file description, and each call opens the file anew, so attaching
  // one file twice in this process conflicts just as another process would.
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    *why = path + ": " + strerror(errno);
    return nullptr;
  }
  struct stat st;
  unsigned char sector0[512];
  std::vector<machine_partition> parts;
  bool ok = false;
  if (fstat(fd, &st) != 0)
    *why = path + ": " + strerror(errno);
  else if (!S_ISREG(st.st_mode))
    *why = path + ": not a regular file";
  else if (st.st_size < 512 || st.st_size % 512)
    *why = path + ": size " + std::to_string(st.st_size) + " is not a positive multiple of 512 bytes";
  else if (pread(fd, sector0, sizeof sector0, 0) != (ssize_t)sizeof sector0)
    *why = path + ": cannot read the first sector";
  // Writes through a second disk on the same file (of this machine or another) would pass
  // this disk's driver by: its snapshots would change under their readers.
  else if (flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK)
    *why = path + ": in use by another machine (or attached twice)";
  else if (!partitions)
    ok = true;
  else {
    std::string bad;
    // No signature (-ENOENT) is not an error: parts stays empty and the disk is attached whole.
    // The shift is exact, as the size was checked to be a multiple of 512.
    int err = mbr_partitions(sector0, (sector_t)st.st_size >> 9, &parts, &bad);
    if (err == -EINVAL)
      *why = path + ": malformed partition table: " + bad;
    else
      ok = true;
  }
  if (!ok) {
    ::close(fd);
    return nullptr;
  }
  simdisk_config cfg = sd_disk(n, 0);
  cfg.image = path.c_str();
  cfg.threads = threads ? threads : image_disk_threads();
  struct simdisk *d = add_disk(cfg, parts);
  if (!d) {
    *why = path + ": the disk could not be attached (see the kernel log)";
    ::close(fd);
    return nullptr;
  }
  image_locks_.push_back(fd);  // the lock is held until the disk is gone
  return d;
}

int machine::mount(const char *dev, const char *dir, unsigned long flags) {
  int err = sys_mount(dev, dir, flags);
  if (!err) mounts_.push_back(dir);
  return err;
}

int machine::umount(const char *dir) {
  int err = sys_umount(dir);
  // The entry is found by the exact string given to mount; a directory not listed is unmounted
  // without any bookkeeping.
  auto it = std::find(mounts_.begin(), mounts_.end(), dir);
  if ((!err || err == -EIO) && it != mounts_.end()) mounts_.erase(it);  // -EIO: unmounted all the same
  return err;
}

struct process *machine::process(const char *comm) {
  struct process *p = process_create(comm);
  procs_.push_back(p);
  return p;
}

struct task_struct *machine::thread(struct process *p, std::function<int()> fn) {
  struct task_struct *t = process_thread(p, std::move(fn));
  threads_.push_back(t);
  return t;
}

// t must come from thread and not have been joined yet. It leaves the list before the wait, so
// shutdown cannot join it again.
int machine::join(struct task_struct *t) {
  auto it = std::find(threads_.begin(), threads_.end(), t);
  BUG_ON(it == threads_.end());
  threads_.erase(it);
  return task_join(t);
}

int machine::run(struct process *p, std::function<int()> fn) { return join(thread(p, std::move(fn))); }

int machine::load(struct module *mod) {
  int err = module_load(mod);
  if (!err) modules_.push_back(mod);
  return err;
}

int machine::unload(struct module *mod) {
  int err = module_unload(mod);
  auto it = std::find(modules_.begin(), modules_.end(), mod);
  // A module that refuses to unload stays listed, and shutdown tries it again.
  if (!err && it != modules_.end()) modules_.erase(it);
  return err;
}

// Each step frees what the later ones must find unused: threads end before their processes are
// released, file systems are unmounted before their disks go, and the image locks are dropped only
// after the disks that write to those files. Clearing up_ first makes a second call, such as the
// destructor's, return at once.
void machine::shutdown() {
  if (!up_) return;
  up_ = false;
  for (struct task_struct *t : threads_) task_join(t);
  threads_.clear();
  for (struct process *p : procs_) process_put(p);
  procs_.clear();
  for (auto it = modules_.rbegin(); it != modules_.rend(); ++it) {
    int err = module_unload(*it);
    if (err) kernel_bug(__FILE__, __LINE__, "machine: module %s not unloaded at shutdown (%d)", (*it)->name, err);
  }
  modules_.clear();
  for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it) {
    int err = sys_umount(it->c_str());
    if (err && err != -ENOENT) printk(KERN_ERR "machine: unmounting %s at shutdown: %d\n", it->c_str(), err);
  }
  mounts_.clear();
  for (auto it = disks_.rbegin(); it != disks_.rend(); ++it) simdisk_destroy(*it);
  disks_.clear();
  for (int fd : image_locks_) ::close(fd);
  image_locks_.clear();
  kernel_shutdown();
  // The scale is put back only now, so the whole teardown ran at the machine's own. The flag comes
  // last, since another machine may be constructed as soon as it is false.
  if (old_scale_) time_scale_set(old_scale_);
  machine_running = false;
}
