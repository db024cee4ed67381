// The demonstration job.
#include "tools/zel_backup/demo.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "kernel/genhd.h"
#include "kernel/super.h"
#include "machine/machine.h"
#include "tools/zel_backup/embedded.h"
#include "tools/zel_backup/files.h"
#include "tools/zel_backup/image.h"

namespace {

const uint64_t part_start = 2048;  // sectors
const size_t block_size = 4096;
const uint32_t block_magic = 0x7a656c42;  // "Blez"

// The filled disk is put on the host's disk before the backup begins: otherwise the host
// writes the fill out while the copy runs, and the copy measures that too.
void sync_host_file(const std::string &path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw_errno(path, errno);
  int err = fdatasync(fd) ? errno : 0;
  close(fd);
  if (err) throw_errno("syncing " + path, err);
}

}  // namespace

// A block's contents name the block and the write that made it (0: the initial fill).
void make_demo_block(unsigned char *b, uint32_t block, uint64_t seq) {
  uint64_t x = (uint64_t)block * 0x9e3779b97f4a7c15ull ^ seq * 0xbf58476d1ce4e5b9ull;
  for (size_t i = 0; i < block_size; i += 8) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    memcpy(b + i, &x, 8);
  }
  memcpy(b, &block_magic, 4);
  memcpy(b + 4, &block, 4);
  memcpy(b + 8, &seq, 8);
}

// Some moment splits the writes into those in the image and those not; the writes acknowledged
// before the snapshot began are all before it.
void check_demo_image(const std::string &path, uint32_t blocks, const std::vector<uint32_t> &log, uint64_t before,
                      nlohmann::json *r) {
  FILE *img = fopen(path.c_str(), "rb");
  if (!img) throw_errno(path, errno);
  std::vector<unsigned char> got(block_size), want(block_size);
  std::vector<uint64_t> seq(blocks);
  uint64_t cut = 0, bad = 0, read_back = 0;
  for (uint32_t i = 0; i < blocks; i++, read_back++) {
    if (fread(got.data(), 1, block_size, img) != block_size) break;
    memcpy(&seq[i], got.data() + 8, 8);
    make_demo_block(want.data(), i, seq[i]);
    if (got != want) bad++;
    if (seq[i] > cut) cut = seq[i];
  }
  fclose(img);
  std::vector<uint64_t> last(blocks, 0);
  for (uint64_t n = 1; n <= cut && n <= log.size(); n++) last[log[n - 1]] = n;
  for (uint32_t i = 0; i < read_back; i++)
    if (seq[i] != last[i]) bad++;
  (*r)["blocks_read_back"] = read_back;
  (*r)["blocks_wrong"] = bad;
  (*r)["snapshot_after_write"] = cut;
  (*r)["consistent"] = read_back == blocks && bad == 0 && cut >= before;
}

nlohmann::json run_demo(const demo_options &o) {
  private_dir dir;
  const std::string image = o.image.empty() ? dir.file("image") : o.image;
  const std::string changes = o.changes.empty() ? dir.file("changes") : o.changes;
  check_output_path(image, "image");
  check_output_path(changes, "changes file");
  check_distinct(image, "the image", changes, "the changes file", output_path);
  const uint64_t sects = (uint64_t)o.mib << 11;
  const uint32_t blocks = (uint32_t)(sects / 8);
  std::string disk = dir.file("disk");
  make_mbr_image(disk, (part_start + sects) * 512, {{part_start, sects}});

  embedded_source src(resolve_image(disk + ":1"), dir);
  machine &m = src.host();
  if (m.run(src.writer_process(), [&] {
        std::vector<unsigned char> b(block_size);
        struct block_device *bdev = bdget(MKDEV(8, 1));
        int err = 0;
        for (uint32_t i = 0; i < blocks && !err; i++) {
          make_demo_block(b.data(), i, 0);
          err = fs_write(embedded_source::mount_point, (loff_t)i * block_size, b.data(), b.size()) != (ssize_t)block_size;
          // Written out every 4 MiB: the cache of dirty blocks stays small whatever the disk's size.
          if (!err && i % 1024 == 1023) err = fsync_bdev(bdev);
        }
        bdput(bdev);
        return err;
      }))
    throw zb_error("cannot fill the demo disk");
  sync_host_file(disk);

  // The writer rewrites random blocks, one at a time, and pushes them to the disk now and then.
  std::atomic<bool> writing{true};
  std::atomic<uint64_t> writes{0};
  std::vector<uint32_t> log;  // write n (1-based) went to log[n - 1]; the writer's alone until joined
  struct task_struct *writer = m.thread(src.writer_process(), [&] {
    std::vector<unsigned char> b(block_size);
    uint64_t x = 88172645463325252ull;
    struct block_device *bdev = bdget(MKDEV(8, 1));
    while (writing.load()) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      uint32_t block = (uint32_t)(x % blocks);
      uint64_t seq = log.size() + 1;
      make_demo_block(b.data(), block, seq);
      if (fs_write(embedded_source::mount_point, (loff_t)block * block_size, b.data(), b.size()) != (ssize_t)block_size) break;
      log.push_back(block);
      writes.store(seq);
      if (seq % 64 == 0) fsync_bdev(bdev);
    }
    bdput(bdev);
    return 0;
  });
  // The writer stops with the job, whichever way the job ends.
  struct stop_writer {
    std::atomic<bool> &writing;
    machine &m;
    struct task_struct *&t;
    ~stop_writer() {
      writing = false;
      if (t) m.join(t);
    }
  } stopper{writing, m, writer};
  while (writes.load() < blocks / 8) sleep_interruptibly(0.001);

  uint64_t before = writes.load();
  nlohmann::json r = run_full(src, image, changes, o.job);
  writing = false;
  m.join(writer);
  writer = nullptr;
  r["verb"] = "demo";
  r["writes_before"] = before;
  r["writes_during"] = writes.load() - before;
  r["io_threads"] = o.job.io_threads;
  check_demo_image(image, blocks, log, before, &r);
  r["ok"] = r["consistent"];
  if (o.image.empty()) r.erase("image");
  if (o.changes.empty()) r.erase("changes");
  return r;
}
