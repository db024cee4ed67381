// Whole-machine workloads with and without a snapshot: a 1 GiB partition on a host image file,
// 16 threads of process I/O (non-agent processes on the partition, the agent on the snapshot
// device), an agent lending IO threads (8 unless told, what serves its reads of preserved chunks
// best; the writes are the same with 4) with host backing files, all in a fresh mkdtemp
// directory. Each round measures every case once without a snapshot (the baseline) and once
// with one, so both meet the same state of the machine; the ratio is snapshot throughput /
// baseline throughput (1.0: the snapshot costs nothing). Three rounds; the report gives each
// ratio's min/median/max and the median throughputs. Prints a JSON report.
//
// The partition, 16,384 chunks of 64 KiB, is used in quarters A, B and a half C: sequential
// 64 KiB writes go to A, random 4 KiB writes to B, the snapshot read under writes reads C while
// 16 more threads write random pages of C, and the last case reads all of it with every chunk
// preserved.
//
// Usage: bench_workloads [part of a case's name] [--io-threads N] [--rounds N]
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "backupdriver/cow_module.h"
#include "kernel/fs.h"
#include "kernel/module.h"
#include "kernel/uaccess.h"
#include "machine/machine.h"

namespace {

const sector_t part_start = 2048;
const u64 part_bytes = 1ull << 30, chunk = 65536, page = 4096;
const u64 quarter = part_bytes / 4;
const int threads = 16;
const size_t read_piece = 1 << 20;  // as the main job reads

using clk = std::chrono::steady_clock;

// An image of a 1 MiB gap, an MBR with one partition, and the partition filled with a pattern
// (so origin reads move real data).
bool make_image(const std::string &path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return false;
  std::vector<unsigned char> buf(1 << 20, 0);
  unsigned char *e = buf.data() + 446;
  e[4] = 0x83;
  u32 start = (u32)part_start, count = (u32)(part_bytes >> 9);
  memcpy(e + 8, &start, 4);
  memcpy(e + 12, &count, 4);
  buf[510] = 0x55;
  buf[511] = 0xaa;
  bool ok = pwrite(fd, buf.data(), buf.size(), 0) == (ssize_t)buf.size();
  for (u64 off = 0; ok && off < part_bytes; off += buf.size()) {
    for (size_t i = 0; i < buf.size(); i += 8) {
      u64 v = (off + i) * 0x9e3779b97f4a7c15ull;
      memcpy(&buf[i], &v, 8);
    }
    ok = pwrite(fd, buf.data(), buf.size(), (off_t)((part_start << 9) + off)) == (ssize_t)buf.size();
  }
  return ::close(fd) == 0 && ok;
}

// n threads of process p, each with node open and a buffer of len bytes mapped, start together
// and run body(thread, fd, user buffer) once. Seconds from the start to the last one's end.
struct gang {
  machine &m;
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  clk::time_point t0;
  std::atomic<long> end_ns{0};
  std::vector<struct task_struct *> tasks;
  explicit gang(machine &mm) : m(mm) {}

  void add(struct process *p, int n, const char *node, int flags, size_t len,
           std::function<void(int, unsigned, unsigned long)> body) {
    std::string nd = node;
    for (int i = 0; i < n; i++)
      tasks.push_back(m.thread(p, [this, nd, flags, len, body, i] {
        long fd = sys_open(nd.c_str(), flags, 0);
        std::vector<unsigned char> buf(len, 0x5a);
        unsigned long u = mm_map_host(current->mm, buf.data(), len, VM_READ | VM_WRITE);
        if (fd < 0 || !u) {
          fprintf(stderr, "cannot open %s\n", nd.c_str());
          exit(1);
        }
        ready.fetch_add(1);
        while (!go.load()) sched_yield();
        body(i, (unsigned)fd, u);
        long ns = std::chrono::duration_cast<std::chrono::nanoseconds>(clk::now() - t0).count();
        long cur = end_ns.load();
        while (ns > cur && !end_ns.compare_exchange_weak(cur, ns)) {
        }
        mm_unmap(current->mm, u);
        sys_close((unsigned)fd);
        return 0;
      }));
  }
  double run() {
    while (ready.load() < (int)tasks.size()) usleep(100);
    t0 = clk::now();
    go.store(true);
    for (auto *t : tasks) m.join(t);
    return end_ns.load() / 1e9;
  }
};

void check(ssize_t r, ssize_t want, const char *what, u64 pos) {
  if (r == want) return;
  fprintf(stderr, "%s at %llu failed: %zd\n", what, (unsigned long long)pos, r);
  exit(1);
}

// 64 KiB writes, each thread through its own slice of [base, base + bytes) in order.
double seq_writes(machine &m, struct process *p, const char *node, u64 base, u64 bytes) {
  gang g(m);
  u64 slice = bytes / threads;
  g.add(p, threads, node, O_RDWR, chunk, [=](int i, unsigned fd, unsigned long u) {
    for (u64 off = 0; off < slice; off += chunk) {
      u64 pos = base + (u64)i * slice + off;
      check(sys_pwrite64(fd, u, chunk, (loff_t)pos), (ssize_t)chunk, "write", pos);
    }
  });
  return (double)bytes / g.run();
}

// 4 KiB writes at the given positions, dealt out to the threads in turn. Bytes per second.
double page_writes(machine &m, struct process *p, const char *node, const std::vector<u64> &pos) {
  gang g(m);
  g.add(p, threads, node, O_RDWR, page, [&pos](int i, unsigned fd, unsigned long u) {
    for (size_t k = (size_t)i; k < pos.size(); k += threads)
      check(sys_pwrite64(fd, u, page, (loff_t)pos[k]), (ssize_t)page, "write", pos[k]);
  });
  return (double)(pos.size() * page) / g.run();
}

// One random page in each chunk of [base, base + bytes), the chunks in random order.
std::vector<u64> one_page_per_chunk(std::mt19937_64 &rng, u64 base, u64 bytes) {
  std::vector<u64> v;
  for (u64 c = 0; c < bytes / chunk; c++) v.push_back(base + c * chunk + (rng() % (chunk / page)) * page);
  std::shuffle(v.begin(), v.end(), rng);
  return v;
}

std::vector<u64> random_pages(std::mt19937_64 &rng, u64 base, u64 bytes, size_t n) {
  std::vector<u64> v;
  for (size_t k = 0; k < n; k++) v.push_back(base + (rng() % (bytes / page)) * page);
  return v;
}

// The readers of a sequential read: 1 MiB pieces of [base, base + bytes) taken in order from
// one cursor by all threads, as a queue of 16 requests in flight reads.
void add_readers(gang &g, struct process *p, const char *node, u64 base, u64 bytes, std::atomic<u64> *cursor) {
  g.add(p, threads, node, O_RDONLY, read_piece, [=](int, unsigned fd, unsigned long u) {
    for (;;) {
      u64 off = cursor->fetch_add(read_piece);
      if (off >= bytes) return;
      check(sys_pread64(fd, u, read_piece, (loff_t)(base + off)), (ssize_t)read_piece, "read", base + off);
    }
  });
}

double seq_read(machine &m, struct process *p, const char *node, u64 base, u64 bytes) {
  gang g(m);
  std::atomic<u64> cursor{0};
  add_readers(g, p, node, base, bytes, &cursor);
  return (double)bytes / g.run();
}

// A sequential read of [base, base + bytes) by reader while writer's threads write random
// pages of the same range until the read is done: {read, write} bytes per second.
std::pair<double, double> read_under_writes(machine &m, struct process *reader, const char *rnode,
                                            struct process *writer, const char *wnode, u64 base, u64 bytes,
                                            u64 seed) {
  gang g(m);
  std::atomic<u64> cursor{0};
  std::atomic<int> readers_left{threads};
  std::atomic<long> read_end_ns{0}, writes{0};
  clk::time_point *t0 = &g.t0;
  g.add(reader, threads, rnode, O_RDONLY, read_piece, [&, base, bytes](int, unsigned fd, unsigned long u) {
    for (;;) {
      u64 off = cursor.fetch_add(read_piece);
      if (off >= bytes) break;
      check(sys_pread64(fd, u, read_piece, (loff_t)(base + off)), (ssize_t)read_piece, "read", base + off);
    }
    if (readers_left.fetch_sub(1) == 1)
      read_end_ns.store(std::chrono::duration_cast<std::chrono::nanoseconds>(clk::now() - *t0).count());
  });
  g.add(writer, threads, wnode, O_RDWR, page, [&, base, bytes, seed](int i, unsigned fd, unsigned long u) {
    std::mt19937_64 rng(seed + (u64)i);
    long n = 0;
    while (readers_left.load() > 0) {
      u64 pos = base + (rng() % (bytes / page)) * page;
      check(sys_pwrite64(fd, u, page, (loff_t)pos), (ssize_t)page, "write", pos);
      n++;
    }
    writes.fetch_add(n);
  });
  double all = g.run();
  double read_s = read_end_ns.load() / 1e9;
  return {(double)bytes / read_s, (double)writes.load() * page / all};
}

struct session {
  machine &m;
  struct process *zel;
  agent &a;
  std::string dir;
  int io_threads, round;
  struct agent_snapshot snap = {};
  std::vector<struct task_struct *> iot;
  std::vector<std::string> files;
  std::string node;

  bool start() {
    std::string backing = dir + "/cow." + std::to_string(round);
    if (m.run(zel, [&] {
          return a.start("/dev/sda1", MKDEV(8, 1), backing.c_str(), USER_SPACE_FILE, &snap) ||
                 a.set_backing_file(snap.id, backing.c_str());
        }))
      return false;
    files.push_back(backing);
    for (int i = 0; i < io_threads; i++) {
      std::string f = backing + "." + std::to_string(i);
      files.push_back(f);
      iot.push_back(m.thread(zel, [this, i, f] { return a.serve_io_thread(snap.id, i, f.c_str()); }));
    }
    if (m.run(zel, [&] {
          for (int i = 0; i < io_threads; i++)
            if (a.wait_io_thread(snap.id)) return 1;
          return 0;
        }))
      return false;
    node = "/dev/xsn" + std::to_string(snap.id);
    sys_mknod(node.c_str(), S_IFBLK, MKDEV(121, (unsigned)snap.id));
    return true;
  }
  void stop() {
    m.run(zel, [&] { return a.stop(snap.id); });
    for (auto *t : iot) m.join(t);
    iot.clear();
    for (auto &f : files) unlink(f.c_str());
    files.clear();
  }
};

struct result {
  std::string name;
  std::vector<double> base, snap;  // bytes per second, one per round
};

double median3(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char **argv) {
  std::string filter;
  int io_threads = 8, rounds = 3;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      printf("usage: bench_workloads [part of a case's name] [--io-threads N] [--rounds N]\n");
      return 0;
    }
    if (a == "--io-threads" && i + 1 < argc) io_threads = atoi(argv[++i]);
    else if (a == "--rounds" && i + 1 < argc) rounds = atoi(argv[++i]);
    else filter = a;
  }
  if (io_threads < 1 || io_threads > 8 || rounds < 1) {
    fprintf(stderr, "bench_workloads: --io-threads 1..8, --rounds at least 1\n");
    return 2;
  }
  const char *names[] = {"seq_64k_first_writes",   "seq_64k_writes_preserved", "rand_4k_first_write_per_chunk",
                         "rand_4k_writes_preserved", "snapshot_read_under_writes", "snapshot_read_all_preserved",
                         "origin_writes_under_snapshot_read"};
  std::vector<result> results;
  std::vector<double> file_reads;
  for (const char *n : names) results.push_back({n, {}, {}});
  auto wanted = [&](int k) { return results[k].name.find(filter) != std::string::npos; };
  bool any = false;
  for (int k = 0; k < 7; k++) any |= wanted(k);
  if (!any) {
    fprintf(stderr, "bench_workloads: no case matches \"%s\"\n", filter.c_str());
    return 2;
  }

  const char *tmp = getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/bench_workloads.XXXXXX";
  std::vector<char> t(tmpl.begin(), tmpl.end());
  t.push_back(0);
  if (!mkdtemp(t.data())) {
    perror("mkdtemp");
    return 1;
  }
  std::string dir = t.data(), image = dir + "/disk.img";
  if (!make_image(image)) {
    fprintf(stderr, "cannot write %s\n", image.c_str());
    return 1;
  }
  {
    machine m;
    std::string why;
    if (!m.add_image(0, image, &why) || m.mount("/dev/sda1", "/mnt/data") || m.load(THIS_MODULE)) {
      fprintf(stderr, "bench_workloads: %s\n", why.empty() ? "the machine did not come up" : why.c_str());
      return 1;
    }
    struct process *dd = m.process("dd"), *zel = m.process("zel-bench");
    agent a;
    m.run(zel, [&] { return a.open(); });
    const char *origin = "/dev/sda1";
    const u64 A = 0, B = quarter, C = 2 * quarter;
    std::mt19937_64 rng(13);

    for (int r = 0; r < rounds; r++) {
      // The same positions for both halves of the round.
      std::vector<u64> firsts = one_page_per_chunk(rng, B, quarter), again = random_pages(rng, B, quarter, 16384);
      std::vector<u64> every = one_page_per_chunk(rng, 0, part_bytes);
      u64 seed = rng();
      for (int with = 0; with < 2; with++) {
        session s{m, zel, a, dir, io_threads, r};
        if (with && !s.start()) {
          fprintf(stderr, "bench_workloads: the snapshot did not start\n");
          return 1;
        }
        auto put = [&](int k, double v) {
          if (wanted(k)) (with ? results[k].snap : results[k].base).push_back(v);
        };
        // Progress on stderr, before each timed case, so a profiler can be pointed at one.
        auto next = [&](int k) {
          if (wanted(k)) fprintf(stderr, "round %d %s: %s\n", r + 1, with ? "snapshot" : "baseline", names[k]);
        };
        // Later cases build on the state the earlier ones leave, so those run whenever a later
        // one is wanted; untimed they only prepare.
        bool w01 = wanted(0) || wanted(1), w23 = wanted(2) || wanted(3), w46 = wanted(4) || wanted(6);
        if (w01) next(0), put(0, seq_writes(m, dd, origin, A, quarter));
        if (wanted(1)) next(1), put(1, seq_writes(m, dd, origin, A, quarter));
        if (w23) next(2), put(2, page_writes(m, dd, origin, firsts));
        if (wanted(3)) next(3), put(3, page_writes(m, dd, origin, again));
        if (w46) {
          next(4), next(6);
          auto rw = read_under_writes(m, with ? zel : dd, with ? s.node.c_str() : origin, dd, origin, C, 2 * quarter,
                                      seed);
          put(4, rw.first);
          put(6, rw.second);
        }
        if (wanted(5)) {
          if (with) page_writes(m, dd, origin, every);
          next(5);
          if (with)
            for (auto &f : s.files) host_file_reset_stats(f.c_str());
          put(5, seq_read(m, with ? zel : dd, with ? s.node.c_str() : origin, 0, part_bytes));
          // How often the IO threads read each byte of their files for it (1.0: once).
          long long bytes = 0;
          struct host_file_stats st;
          for (auto &f : s.files)
            if (with && !host_file_get_stats(f.c_str(), &st)) bytes += st.bytes_read;
          if (with) file_reads.push_back((double)bytes / (double)part_bytes);
        }
        if (with) s.stop();
      }
    }
    m.run(zel, [&] {
      a.close();
      return 0;
    });
  }
  unlink(image.c_str());
  rmdir(dir.c_str());

  printf("{\n  \"benchmark\": \"workloads\",\n  \"ratio\": \"throughput with a snapshot / throughput without\",\n");
  printf("  \"rounds\": %d,\n  \"io_threads\": %d,\n  \"results\": [\n", rounds, io_threads);
  bool first = true;
  for (int k = 0; k < 7; k++) {
    const result &r = results[k];
    if (r.base.empty()) continue;
    std::vector<double> ratio;
    for (size_t i = 0; i < r.base.size(); i++) ratio.push_back(r.snap[i] / r.base[i]);
    printf("%s    {\"name\": \"%s\", \"ratio_min\": %.3f, \"ratio_median\": %.3f, \"ratio_max\": %.3f, "
           "\"baseline_mib_s\": %.1f, \"snapshot_mib_s\": %.1f, \"ratios\": [",
           first ? "" : ",\n", r.name.c_str(), *std::min_element(ratio.begin(), ratio.end()), median3(ratio),
           *std::max_element(ratio.begin(), ratio.end()), median3(r.base) / 1048576, median3(r.snap) / 1048576);
    for (size_t i = 0; i < ratio.size(); i++) printf("%s%.3f", i ? ", " : "", ratio[i]);
    printf("]}");
    first = false;
  }
  printf("\n  ]");
  if (!file_reads.empty())
    printf(",\n  \"backing_file_bytes_read_per_byte_all_preserved\": %.2f", median3(file_reads));
  printf("\n}\n");
  return 0;
}
