// Cost of the driver's request paths on a whole machine: 4 KiB process writes and reads of a
// snapshotted partition, through the hook and the snapshot device, against the same I/O on the
// partition before the snapshot, measured in one run. Ratios are plain time / path time: 1.0
// means the driver costs nothing. A first write to a chunk also reads the chunk's 64 KiB of old
// contents, so it is expected to cost about 17 times a plain write. Prints a JSON report.
// Usage: bench_cow_paths [part of a case's name]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "backupdriver/cow_module.h"
#include "kernel/module.h"
#include "kernel/uaccess.h"
#include "machine/machine.h"

namespace {

const sector_t part_start = 2048, part_sects = 128 << 11;  // 128 MiB: 2,048 chunks
const size_t chunks = part_sects / 128, io = 4096;

// Process I/O of io bytes at each position, in one thread of p: nanoseconds per operation.
double timed_io(machine &m, struct process *p, const char *node, int rw, const std::vector<u64> &positions) {
  double ns = 0;
  m.run(p, [&] {
    long fd = sys_open(node, rw == WRITE ? O_RDWR : O_RDONLY, 0);
    if (fd < 0) return 1;
    std::vector<unsigned char> buf(io, 0x5a);
    unsigned long u = mm_map_host(current->mm, buf.data(), io, VM_READ | VM_WRITE);
    auto t0 = std::chrono::steady_clock::now();
    for (u64 pos : positions) {
      ssize_t r = rw == WRITE ? sys_pwrite64((unsigned)fd, u, io, (loff_t)pos) : sys_pread64((unsigned)fd, u, io, (loff_t)pos);
      if (r != (ssize_t)io) {
        fprintf(stderr, "I/O at %llu failed: %zd\n", (unsigned long long)pos, r);
        exit(1);
      }
    }
    ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() / positions.size();
    mm_unmap(current->mm, u);
    sys_close((unsigned)fd);
    return 0;
  });
  return ns;
}

// The first page of chunks [first, first + n).
std::vector<u64> chunk_starts(size_t first, size_t n) {
  std::vector<u64> v;
  for (size_t c = first; c < first + n; c++) v.push_back((u64)c * 65536);
  return v;
}

struct result {
  std::string name;
  double ns, plain_ns;
};

}  // namespace

int main(int argc, char **argv) {
  const char *filter = argc > 1 ? argv[1] : "";
  auto wanted = [&](const std::string &n) { return n.find(filter) != std::string::npos; };
  std::string backing = "/tmp/bench_cow_paths." + std::to_string(getpid());
  std::vector<result> results;
  const size_t quarter = chunks / 4;
  {
    machine m;
    m.add_disk(sd_disk(0, part_start + part_sects), {{part_start, part_sects}});
    m.mount("/dev/sda1", "/mnt/data");  // a snapshot is taken of a mounted device
    m.load(THIS_MODULE);
    struct process *dd = m.process("dd"), *zel = m.process("zel-bench");
    // The baselines, on the partition without a snapshot; every chunk written once, so the
    // reads below find data.
    double plain_write = timed_io(m, dd, "/dev/sda1", WRITE, chunk_starts(0, chunks));
    double plain_read = timed_io(m, dd, "/dev/sda1", READ, chunk_starts(0, chunks));

    agent a;
    struct agent_snapshot snap = {};
    if (m.run(zel, [&] {
          return a.open() || a.start("/dev/sda1", MKDEV(8, 1), backing.c_str(), USER_SPACE_FILE, &snap) ||
                 a.set_backing_file(snap.id, backing.c_str());
        })) {
      fprintf(stderr, "the snapshot did not start\n");
      return 1;
    }
    std::string t0 = backing + ".0";
    struct task_struct *iot = m.thread(zel, [&] { return a.serve_io_thread(snap.id, 0, t0.c_str()); });
    m.run(zel, [&] { return a.wait_io_thread(snap.id); });
    sys_mknod("/dev/xsn1", S_IFBLK, MKDEV(121, 1));

    // Quarters of the partition: untouched, first-written, written again.
    if (wanted("snapshot_read_untouched"))
      results.push_back({"snapshot_read_untouched", timed_io(m, zel, "/dev/xsn1", READ, chunk_starts(0, quarter)), plain_read});
    double first = timed_io(m, dd, "/dev/sda1", WRITE, chunk_starts(quarter, quarter));
    if (wanted("origin_first_write")) results.push_back({"origin_first_write_4k", first, plain_write});
    if (wanted("origin_write_preserved"))
      results.push_back({"origin_write_preserved_4k", timed_io(m, dd, "/dev/sda1", WRITE, chunk_starts(quarter, quarter)), plain_write});
    if (wanted("origin_read"))
      results.push_back({"origin_read_hooked_4k", timed_io(m, dd, "/dev/sda1", READ, chunk_starts(2 * quarter, quarter)), plain_read});
    if (wanted("snapshot_read_preserved"))
      results.push_back({"snapshot_read_preserved_4k", timed_io(m, zel, "/dev/xsn1", READ, chunk_starts(quarter, quarter)), plain_read});

    m.run(zel, [&] { return a.stop(snap.id); });
    m.join(iot);
    m.run(zel, [&] {
      a.close();
      return 0;
    });
    unlink(t0.c_str());
    unlink(backing.c_str());
  }

  printf("{\n  \"benchmark\": \"cow_paths\",\n  \"ratio\": \"plain 4 KiB I/O time / time through the driver\",\n  \"results\": [\n");
  for (size_t i = 0; i < results.size(); i++) {
    const result &r = results[i];
    printf("    {\"name\": \"%s\", \"ns_per_op\": %.1f, \"plain_ns_per_op\": %.1f, \"ratio\": %.3f}%s\n", r.name.c_str(), r.ns,
           r.plain_ns, r.plain_ns / r.ns, i + 1 < results.size() ? "," : "");
  }
  printf("  ]\n}\n");
  return 0;
}
