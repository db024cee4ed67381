// The test machine: the stand-in kernel booted with simulated disks, device nodes, mounted file
// systems, processes, their threads and loaded modules, built in a few lines and torn down
// completely, so tests and tools can embed it (one machine per process at a time):
//
//     machine m;
//     m.add_disk(sd_disk(0, 1 << 16), {{2048, 16384}, {18432, 16384}});  // sda, sda1, sda2
//     m.mount("/dev/sda1", "/mnt/data");
//     struct process *dd = m.process("dd");
//     m.thread(dd, [] { return (int)fs_write("/mnt/data", 0, "x", 1); });
//     ...                              // the destructor (or shutdown()) takes it all down
//
// The constructing thread becomes the kernel's boot task and must be the one that shuts the
// machine down. Teardown runs in reverse: the machine's threads are joined (they must end by
// themselves), its processes freed (closing their open files), its modules unloaded, its file
// systems unmounted, its disks destroyed, then the file-system stand-in and the kernel are
// shut down, which reports leaked memory, files, disks and threads as kernel bugs.
#pragma once

#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "drivers/disk.h"
#include "kernel/sched.h"
#include "kernel/super.h"

struct module;

struct machine_partition {
  sector_t start, nr_sects;
  int number = 0;  // its partition number (sdaN); 0: the one after the partition before it
};

// The primary partitions of the MBR in the first sector of an image of `sectors` sectors, in
// entry order (empty entries skipped, extended ones too), each numbered by its entry (1..4), as
// every partitioning tool numbers them: 0, -ENOENT when the sector holds no MBR signature,
// -EINVAL (with the reason in *why) for a malformed table.
int mbr_partitions(const unsigned char sector0[512], sector_t sectors, std::vector<machine_partition> *out,
                   std::string *why);

// The configuration of SCSI-style disk n: "sda", "sdb", … on major 8, minors 16 n .. 16 n + 15,
// memory-backed, completing on its own thread.
simdisk_config sd_disk(int n, sector_t capacity);

struct machine {
  // time_scale: ticks per host millisecond for this machine's life (0: leave the scale as it is,
  // such as XSN_TIME_SCALE made it). Set here, before the boot, so every sleep uses it.
  explicit machine(unsigned int time_scale = 0);
  ~machine();
  machine(const machine &) = delete;
  machine &operator=(const machine &) = delete;

  // A simulated disk with partitions 1, 2, … as given, and its nodes /dev/<disk> and
  // /dev/<disk><n>. Null on failure (logged), with nothing left behind.
  struct simdisk *add_disk(const simdisk_config &cfg, std::initializer_list<machine_partition> parts = {});
  struct simdisk *add_disk(const simdisk_config &cfg, const std::vector<machine_partition> &parts);
  // The host image file path attached as disk n (sd_disk(n, …) backed by the file, its size the
  // capacity), with the primary partitions of its MBR when it has a valid one. The file must
  // exist, be readable and writable, and hold a whole number of sectors; a partition table with
  // an entry past the end or overlapping another is malformed. The file is locked (flock) until
  // shutdown: an image attached already, here or by another machine, is refused. threads: the disk's completion
  // threads (1 .. image_threads_max), 0 for XSN_DISK_THREADS (1 when unset or out of range), so
  // that in-process benchmarks can measure a disk that serves several transfers at once.
  // partitions false attaches the whole disk alone, whatever its first sector holds (the boot
  // sector of a volume without a partition table ends in the MBR signature too). Null on
  // failure, with the reason in *why.
  static const int image_threads_max = 8;  // the simulated disk's most completion threads
  struct simdisk *add_image(int n, const std::string &path, std::string *why, int threads = 0, bool partitions = true);
  // sys_mount and sys_umount; what is still mounted at shutdown is unmounted then.
  int mount(const char *dev, const char *dir, unsigned long flags = 0);
  int umount(const char *dir);
  // A process named comm, freed at shutdown.
  struct process *process(const char *comm);
  // Starts fn as a thread of p; joined at shutdown unless join took it before.
  struct task_struct *thread(struct process *p, std::function<int()> fn);
  int join(struct task_struct *t);
  // A thread of p running fn, joined: fn's result.
  int run(struct process *p, std::function<int()> fn);
  // module_load (the driver's module is its __this_module); unloaded at shutdown.
  int load(struct module *mod);
  int unload(struct module *mod);

  void shutdown();  // idempotent; the destructor calls it

 private:
  bool up_ = false;
  unsigned int old_scale_ = 0;
  std::vector<struct simdisk *> disks_;
  std::vector<std::string> mounts_;
  std::vector<struct process *> procs_;
  std::vector<struct task_struct *> threads_;
  std::vector<struct module *> modules_;
  std::vector<int> image_locks_;  // a locked descriptor of each attached image file
};
