// zel-backup: a consistent backup of a device that keeps being written. On a machine of its
// own it makes a disk with one partition, mounts it, fills it, starts a writer that keeps
// rewriting blocks through the file system, loads the driver and, as the backup agent, takes a
// snapshot, lends IO threads, copies the snapshot device to an image with a progress bar,
// writes the change records for the next incremental backup, stops the snapshot and reports
// what it measured. The image is then checked against the device's contents at the snapshot:
// every block must hold the last write the writer made before some one moment.
//
// Usage: zel-backup [--size MiB] [--threads N] [--image PATH] [--changes PATH] [--quiet]
// Exit status 0 when the image is consistent.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "backupdriver/cow_module.h"
#include "kernel/genhd.h"
#include "kernel/module.h"
#include "kernel/uaccess.h"
#include "machine/machine.h"

namespace {

const sector_t part_start = 2048;
const size_t block_size = 4096;
const uint32_t block_magic = 0x7a656c42;  // "Blez"

struct options {
  size_t mib = 64;
  int threads = 2;
  std::string image, changes;
  bool quiet = false;
};

void usage() {
  fprintf(stderr, "usage: zel-backup [--size MiB] [--threads N] [--image PATH] [--changes PATH] [--quiet]\n");
  exit(2);
}

options parse(int argc, char **argv) {
  options o;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    auto value = [&]() -> const char * {
      if (i + 1 >= argc) usage();
      return argv[++i];
    };
    if (a == "--size") o.mib = strtoul(value(), nullptr, 10);
    else if (a == "--threads") o.threads = atoi(value());
    else if (a == "--image") o.image = value();
    else if (a == "--changes") o.changes = value();
    else if (a == "--quiet") o.quiet = true;
    else usage();
  }
  if (o.mib < 1 || o.mib > 4096 || o.threads < 1 || o.threads > 64) usage();
  return o;
}

// A block's contents name the block and the write that made it (0: the initial fill).
void make_block(unsigned char *b, uint32_t block, uint64_t seq) {
  uint64_t x = (uint64_t)block * 0x9e3779b97f4a7c15ull ^ seq * 0xbf58476d1ce4e5b9ull;
  for (size_t i = 0; i < block_size; i += 8) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    memcpy(b + i, &x, 8);
  }
  memcpy(b, &block_magic, 4);
  memcpy(b + 4, &block, 4);
  memcpy(b + 8, &seq, 8);
}

uint64_t block_seq(const unsigned char *b) {
  uint64_t seq;
  memcpy(&seq, b + 8, 8);
  return seq;
}

struct write_log {
  std::vector<uint32_t> block;  // write n (1-based) went to block[n - 1]
};

void progress(bool quiet, size_t done, size_t total, double seconds) {
  if (quiet) return;
  const int width = 40;
  int filled = (int)(width * done / total);
  fprintf(stderr, "\rcopying [%.*s%*s] %3d%%  %6.1f MiB  %6.1f MiB/s", filled, "########################################",
          width - filled, "", (int)(100 * done / total), done / 1048576.0, seconds > 0 ? done / 1048576.0 / seconds : 0);
  if (done == total) fputc('\n', stderr);
}

std::string temp_path(const char *what) {
  const char *dir = getenv("TMPDIR");
  return std::string(dir && *dir ? dir : "/tmp") + "/zel-backup." + std::to_string(getpid()) + "." + what;
}

double since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char **argv) {
  options o = parse(argc, argv);
  if (!isatty(2)) o.quiet = true;  // a progress bar only where someone watches it
  bool keep_image = !o.image.empty();
  if (o.image.empty()) o.image = temp_path("img");
  if (o.changes.empty()) o.changes = temp_path("changes");
  const sector_t sects = (sector_t)o.mib << 11;
  const uint32_t blocks = (uint32_t)(sects / 8);
  std::string backing = temp_path("cow");
  std::vector<std::string> thread_files;
  for (int i = 0; i < o.threads; i++) thread_files.push_back(backing + "." + std::to_string(i));

  machine m;
  if (!m.add_disk(sd_disk(0, part_start + sects), {{part_start, sects}}) || m.mount("/dev/sda1", "/mnt/data")) {
    fprintf(stderr, "zel-backup: cannot set up the demo disk\n");
    return 1;
  }
  struct process *dd = m.process("dd"), *zel = m.process("zel-backup");
  m.run(dd, [&] {
    std::vector<unsigned char> b(block_size);
    for (uint32_t i = 0; i < blocks; i++) {
      make_block(b.data(), i, 0);
      fs_write("/mnt/data", (loff_t)i * block_size, b.data(), b.size());
    }
    return 0;
  });
  if (m.load(THIS_MODULE)) {
    fprintf(stderr, "zel-backup: the driver did not load\n");
    return 1;
  }

  // The writer rewrites random blocks, one at a time, and pushes them to the disk now and then.
  std::atomic<bool> writing{true};
  std::atomic<uint64_t> writes{0};
  write_log log;
  struct task_struct *writer = m.thread(dd, [&] {
    std::vector<unsigned char> b(block_size);
    uint64_t x = 88172645463325252ull;
    struct block_device *bdev = bdget(MKDEV(8, 1));
    while (writing.load()) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      uint32_t block = (uint32_t)(x % blocks);
      uint64_t seq = log.block.size() + 1;
      make_block(b.data(), block, seq);
      if (fs_write("/mnt/data", (loff_t)block * block_size, b.data(), b.size()) != (ssize_t)block_size) break;
      log.block.push_back(block);
      writes.store(seq);
      if (seq % 64 == 0) fsync_bdev(bdev);
    }
    bdput(bdev);
    return 0;
  });
  while (writes.load() < blocks / 8) usleep(1000);

  // The backup, as the agent.
  agent a;
  struct agent_snapshot snap = {};
  std::vector<struct task_struct *> io;
  double freeze_ms = 0, frozen_ms = 0, copy_s = 0;
  uint64_t writes_at_start = 0, writes_during = 0, preserved = 0, change_sectors = 0;
  size_t change_records = 0;
  int tracking = 0;
  int failed = m.run(zel, [&] {
    struct version_info vi;
    if (a.open() || a.version(&vi)) return 1;
    if (!o.quiet)
      fprintf(stderr, "xsndriver %llu.%llu.%llu build %llu: snapshot of /dev/sda1 (%zu MiB) while it is written\n",
              (unsigned long long)vi.major, (unsigned long long)vi.minor, (unsigned long long)vi.maint,
              (unsigned long long)vi.build, o.mib);
    writes_at_start = writes.load();
    if (a.start("/dev/sda1", MKDEV(8, 1), backing.c_str(), CHANGE_TRACKING | USER_SPACE_FILE, &snap) ||
        a.set_backing_file(snap.id, backing.c_str()))
      return 1;
    freeze_ms = snap.sec_get_freez * 1e3 + snap.nsec_get_freez / 1e6;
    frozen_ms = snap.sec_froze * 1e3 + snap.nsec_froze / 1e6;
    return 0;
  });
  if (!failed) {
    for (int i = 0; i < o.threads; i++)
      io.push_back(m.thread(zel, [&, i] { return a.serve_io_thread(snap.id, i, thread_files[i].c_str()); }));
    failed = m.run(zel, [&] {
      for (int i = 0; i < o.threads; i++)
        if (a.wait_io_thread(snap.id)) return 1;
      long img = sys_open(o.image.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
      if (img < 0) return 1;
      const size_t piece = 1 << 20, total = (size_t)sects * 512;
      std::vector<unsigned char> buf(piece);
      unsigned long ubuf = mm_map_host(current->mm, buf.data(), piece, VM_READ | VM_WRITE);
      auto t0 = std::chrono::steady_clock::now();
      int err = 0;
      for (size_t pos = 0; pos < total && !err; pos += piece) {
        size_t len = std::min(piece, total - pos);
        err = a.read_snapshot(snap.id, pos, buf.data(), len) != (long)len ||
              sys_pwrite64((unsigned)img, ubuf, len, (loff_t)pos) != (ssize_t)len;
        progress(o.quiet, pos + len, total, since(t0));
      }
      copy_s = since(t0);
      mm_unmap(current->mm, ubuf);
      sys_close((unsigned)img);
      if (err) return 1;

      std::vector<struct session_list> list;
      if (!a.sessions(&list) && !list.empty()) preserved = list[0].changed_blocks;
      FILE *out = fopen(o.changes.c_str(), "w");
      if (!out) return 1;
      fprintf(out, "# major minor start_sector num_sectors: writes to the device after the snapshot\n");
      for (int inqueue = 1; inqueue > 0;) {
        std::vector<struct change_record_usr> records;
        a.unblock_changed_records();
        if (a.changed_records(&records, 4096, &tracking, &inqueue) < 0) break;
        for (auto &r : records) {
          fprintf(out, "%u %u %llu %llu\n", r.major, r.minor, (unsigned long long)r.start_sector,
                  (unsigned long long)r.num_sectors);
          change_sectors += r.num_sectors;
        }
        change_records += records.size();
      }
      fclose(out);
      writes_during = writes.load() - writes_at_start;
      return a.stop(snap.id) ? 1 : 0;
    });
    for (struct task_struct *t : io) m.join(t);
  }
  writing = false;
  m.join(writer);
  m.run(zel, [&] {
    a.close();
    return 0;
  });
  m.shutdown();
  for (auto &f : thread_files) unlink(f.c_str());
  unlink(backing.c_str());
  if (failed) {
    fprintf(stderr, "zel-backup: the backup failed (see the kernel log above)\n");
    return 1;
  }

  // The image against the writes: some moment S splits them into those in and those not.
  FILE *img = fopen(o.image.c_str(), "rb");
  std::vector<unsigned char> got(block_size), want(block_size);
  std::vector<uint64_t> seq(blocks);
  uint64_t cut = 0;
  size_t bad = 0;
  for (uint32_t i = 0; img && i < blocks; i++) {
    if (fread(got.data(), 1, block_size, img) != block_size) break;
    seq[i] = block_seq(got.data());
    make_block(want.data(), i, seq[i]);
    if (got != want) bad++;
    if (seq[i] > cut) cut = seq[i];
  }
  if (img) fclose(img);
  std::vector<uint64_t> last(blocks, 0);
  for (uint64_t n = 1; n <= cut && n <= log.block.size(); n++) last[log.block[n - 1]] = n;
  for (uint32_t i = 0; i < blocks; i++)
    if (seq[i] != last[i]) bad++;
  if (!keep_image) unlink(o.image.c_str());

  printf("snapshot xsn%d of /dev/sda1: %zu MiB, %d IO threads\n", snap.id, o.mib, o.threads);
  printf("  freeze took          %.3f ms; writers held for %.3f ms\n", freeze_ms, frozen_ms);
  printf("  image copied         %.1f MiB in %.2f s (%.1f MiB/s)%s%s\n", o.mib * 1.0, copy_s, o.mib / copy_s,
         keep_image ? " to " : "", keep_image ? o.image.c_str() : "");
  printf("  writes meanwhile     %llu (%llu before the snapshot)\n", (unsigned long long)writes_during,
         (unsigned long long)writes_at_start);
  printf("  chunks preserved     %llu (%.1f MiB)\n", (unsigned long long)preserved, preserved / 16.0);
  printf("  change records       %zu, %llu sectors, tracking %s -> %s\n", change_records,
         (unsigned long long)change_sectors, tracking ? "complete" : "INCOMPLETE", o.changes.c_str());
  printf("  image                %s: the device as it was after write %llu\n", bad ? "INCONSISTENT" : "consistent",
         (unsigned long long)cut);
  return bad ? 1 : 0;
}
