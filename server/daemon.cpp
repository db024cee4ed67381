// The daemon: boot and shutdown of the machine, the exports and their client I/O, the sessions
// started through the control socket. Locks: `tables` guards the export and session tables,
// the kept change records and the counts of those handed out; `work` orders starts and stops;
// `drain` lets one request at a time read the driver's change queue (one waiting in the driver
// for records gives way to one that does not wait), and is held while the records it takes are
// counted; `writes` is shared by client writes to the origins and taken
// alone by a start (after `work`, before `drain`). Each export of a session has its own lock
// for its open and its requests in flight.
#include "server/daemon.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
#include <shared_mutex>

#include "backupdriver/cow_module.h"
#include "kernel/blkdev.h"
#include "kernel/fs.h"
#include "kernel/genhd.h"
#include "kernel/jiffies.h"
#include "kernel/printk.h"
#include "kernel/super.h"
#include "kernel/module.h"
#include "kernel/uaccess.h"
#include "machine/host_dir.h"

extern char **environ;

#define XSN_SNAPSHOT_MAJOR 121

// Host threads that are threads of the client or reader process (see as_client).
static std::atomic<int> client_threads{0};

in_process::in_process(struct process *p) { task_attach(p); }
in_process::~in_process() { task_detach(); }

// ---- boot and shutdown ----

// The backing files' directory: checked as host_dir_private does, a what prefixing the reason.
static bool backing_path(const std::string &what, const std::string &dir, std::string *real, std::string *why) {
  if (host_dir_private(dir, real, why)) return true;
  *why = what + dir + ": " + *why;
  return false;
}

static bool make_backing_dir(xsnd_daemon *d, const std::string &dir, std::string *why) {
  if (!dir.empty()) return backing_path("backing=", dir, &d->backing_dir, why);
  const char *tmp = getenv("TMPDIR");
  std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/xsnd-XXXXXX";
  if (!mkdtemp(templ.data())) {
    *why = templ + ": " + strerror(errno);
    return false;
  }
  if (!backing_path("", templ, &d->backing_dir, why)) {
    rmdir(templ.c_str());
    return false;
  }
  d->own_backing_dir = true;
  return true;
}

// Opens every disk and partition node in the client process and records it as an export.
static bool open_origins(xsnd_daemon *d, std::string *why) {
  in_process in(d->client);
  for (size_t n = 0; n < d->disks.size(); n++) {
    struct gendisk *gd = simdisk_gendisk(d->disks[n]);
    for (int part = 0; part < gd->minors; part++) {
      char name[BDEVNAME_SIZE];
      disk_name(gd, part, name);
      std::string node = std::string("/dev/") + name;
      umode_t mode;
      dev_t dev;
      if (devnode_lookup(node.c_str(), &mode, &dev)) continue;  // no such partition
      auto e = std::make_shared<xsnd_export>();
      e->name = name;
      e->dev = dev;
      e->disk = d->disks[n];
      e->fd = sys_open(node.c_str(), O_RDWR, 0);
      if (e->fd < 0) {
        *why = node + ": cannot open (" + std::to_string(e->fd) + ")";
        return false;
      }
      // The driver snapshots only a device that carries a mounted file system: the stand-in's,
      // through which nothing is written, holds each one (its cache stays empty).
      if (sys_mount(node.c_str(), ("/mnt/" + e->name).c_str(), 0))
        printk(KERN_WARNING "xsnd: %s could not be mounted: no snapshot of it\n", node.c_str());
      else
        d->mounts.push_back("/mnt/" + e->name);
      struct block_device *bdev = bdget(dev);
      e->sectors = bdev_nr_sects(bdev);
      bdput(bdev);
      d->exports.push_back(e);
    }
  }
  return true;
}

// 128 random bits in hex.
static std::string random_boot_id() {
  std::random_device rd;
  std::string id;
  char hex[9];
  for (int i = 0; i < 4; i++) {
    snprintf(hex, sizeof hex, "%08x", (unsigned)rd());
    id += hex;
  }
  return id;
}

xsnd_daemon *xsnd_boot(const xsnd_config &cfg, std::string *why) {
  if (cfg.disks.empty()) {
    *why = "no disk= image given";
    return nullptr;
  }
  if (cfg.disks.size() > 16) {
    *why = "at most 16 disk= images";
    return nullptr;
  }
  auto d = std::make_unique<xsnd_daemon>();
  if (!make_backing_dir(d.get(), cfg.backing, why)) return nullptr;
  d->m = std::make_unique<machine>();
  d->boot_time = (uint32_t)xtime.tv_sec;
  d->boot_id = random_boot_id();
  bool ok = true;
  for (size_t n = 0; ok && n < cfg.disks.size(); n++) {
    struct simdisk *disk = d->m->add_image((int)n, cfg.disks[n], why, cfg.disk_threads);
    if (disk)
      d->disks.push_back(disk);
    else
      ok = false;
  }
  if (ok) {
    d->client = d->m->process("nbd-client");
    d->reader = d->m->process("zel-xsnd-read");
    d->zel = d->m->process("zel-xsnd");
    ok = open_origins(d.get(), why);
  }
  if (ok && d->m->load(THIS_MODULE)) {
    *why = "the driver did not load (see the kernel log)";
    ok = false;
  }
  if (ok) {
    in_process in(d->zel);
    int err = d->ag.open();
    if (err) {
      *why = "cannot open the control device (" + std::to_string(err) + ")";
      ok = false;
    }
    d->agent_open = !err;
  }
  if (ok && !cfg.control.empty() && !control_listen(d.get(), cfg.control, why)) ok = false;
  if (!ok) {
    xsnd_shutdown(d.release(), [](int, const std::string &) {});
    return nullptr;
  }
  return d.release();
}

static void remove_files(const std::vector<std::string> &files) {
  for (const std::string &f : files) unlink(f.c_str());
}

// The backing files are made here, new, before the driver opens them by name: in a directory
// others may write to, a link planted under one of the names would have the snapshot's chunks
// written through it into the file it points at. A file of ours left by an earlier server goes
// first; a name that cannot be had new refuses the start.
static bool make_backing_files(const std::vector<std::string> &files, std::string *why) {
  for (size_t i = 0; i < files.size(); i++) {
    unlink(files[i].c_str());
    int fd = open(files[i].c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      *why = files[i] + ": cannot make the backing file: " + strerror(errno);
      remove_files(std::vector<std::string>(files.begin(), files.begin() + (long)i));
      return false;
    }
    close(fd);
  }
  return true;
}

void xsnd_shutdown(xsnd_daemon *d, const std::function<void(int, const std::string &)> &log) {
  unsigned long from;
  klog_lines_since(~0UL, &from);
  control_close(d);
  std::vector<int> ids;
  {
    std::lock_guard<std::mutex> g(d->tables);
    for (auto &s : d->sessions) ids.push_back(s.first);
  }
  for (int id : ids) {
    std::string err;
    if (!stop_session(d, id, &err)) log(3, "xsn" + std::to_string(id) + " not stopped: " + err);
  }
  if (d->agent_open) {
    in_process in(d->zel);
    d->ag.close();
  }
  if (int n = client_threads.load())
    log(3, "BUG: xsnd: " + std::to_string(n) + " client threads still in the machine at its shutdown");
  if (d->client) {
    in_process in(d->client);
    for (auto it = d->mounts.rbegin(); it != d->mounts.rend(); ++it) sys_umount(it->c_str());
    for (auto &e : d->exports)
      if (e->fd >= 0) sys_close((unsigned)e->fd);
  }
  d->exports.clear();
  if (d->m) d->m->shutdown();  // what is left behind is reported as a kernel bug
  unsigned long next;
  for (const klog_line &l : klog_lines_since(from, &next)) log(l.level, l.text);
  log(6, "xsnd: machine shut down, nothing left behind");
  if (d->own_backing_dir) rmdir(d->backing_dir.c_str());
  delete d;
}

// ---- exports ----

std::vector<std::string> xsnd_exports(xsnd_daemon *d) {
  std::lock_guard<std::mutex> g(d->tables);
  std::vector<std::string> names;
  for (auto &e : d->exports) names.push_back(e->name);
  for (auto &s : d->sessions) names.push_back(s.second.exp->name);
  return names;
}

std::shared_ptr<xsnd_export> xsnd_find(xsnd_daemon *d, const std::string &name) {
  std::lock_guard<std::mutex> g(d->tables);
  for (auto &e : d->exports)
    if (e->name == name) return e;
  for (auto &s : d->sessions)
    if (s.second.exp->name == name) return s.second.exp;
  return nullptr;
}

bool xsnd_writable(const xsnd_export &e) { return e.session == 0; }
uint64_t xsnd_size(const xsnd_export &e) { return (uint64_t)e.sectors << 9; }

namespace {

// A request on a session's export holds it open: the stop waits for the requests in flight
// and closes the descriptor before it asks the driver (which refuses while others hold it).
struct snapshot_use {
  xsnd_export &e;
  long fd = -1;
  explicit snapshot_use(xsnd_export &ex) : e(ex) {
    std::lock_guard<std::mutex> g(e.lock);
    if (e.stopped) return;
    if (e.fd < 0) {
      std::string node = "/dev/" + e.name;
      e.fd = sys_open(node.c_str(), O_RDONLY, 0);
      if (e.fd < 0) return;
    }
    fd = e.fd;
    e.inflight++;
  }
  ~snapshot_use() {
    if (fd < 0) return;
    std::lock_guard<std::mutex> g(e.lock);
    if (!--e.inflight) e.idle.notify_all();
  }
};

int errno_of(long ret) { return ret == -ENOSPC ? ENOSPC : EIO; }

// A host thread that serves clients (one of nbdkit's workers) stays a thread of the client or
// the reader process, not a new one per request: the end of a task waits out every
// semaphore spin under way, a cost each request would otherwise pay whenever writes contend
// for the driver's locks. nbdkit ends a connection's workers before it closes the connection,
// and every connection before the plugin's cleanup, so each task ends before the machine.
struct client_thread {
  struct process *p = nullptr;
  ~client_thread() {
    if (!p) return;
    task_detach();
    client_threads--;
  }
};
thread_local client_thread client_task;

// A worker serves one connection, so one export: it changes process at most once.
void as_client(struct process *p) {
  if (client_task.p == p) return;
  if (client_task.p)
    task_detach();
  else
    client_threads++;
  task_attach(p);  // a thread attached to another process is a bug reported there
  client_task.p = p;
}

int client_io(xsnd_daemon *d, xsnd_export &e, void *buf, uint32_t count, uint64_t offset, bool write) {
  as_client(e.session ? d->reader : d->client);
  if (!count) return 0;
  if (offset + count > xsnd_size(e)) return write ? ENOSPC : EIO;
  // An origin's descriptor is fixed from boot to shutdown; a session's is read under its lock.
  std::unique_ptr<snapshot_use> use;
  if (e.session) {
    use = std::make_unique<snapshot_use>(e);
    if (use->fd < 0) return EIO;
  }
  long fd = use ? use->fd : e.fd;
  unsigned long u = mm_map_host(current->mm, buf, count, VM_READ | VM_WRITE);
  if (!u) return ENOMEM;
  long ret;
  if (write) {
    std::shared_lock<write_gate> g(d->writes);
    ret = sys_pwrite64((unsigned)fd, u, count, (loff_t)offset);
  } else {
    ret = sys_pread64((unsigned)fd, u, count, (loff_t)offset);
  }
  mm_unmap(current->mm, u);
  if (ret == (long)count) return 0;
  return ret < 0 ? errno_of(ret) : EIO;
}

}  // namespace

int xsnd_pread(xsnd_daemon *d, xsnd_export &e, void *buf, uint32_t count, uint64_t offset) {
  return client_io(d, e, buf, count, offset, false);
}

int xsnd_pwrite(xsnd_daemon *d, xsnd_export &e, const void *buf, uint32_t count, uint64_t offset) {
  if (e.session) return EROFS;
  return client_io(d, e, const_cast<void *>(buf), count, offset, true);
}

int xsnd_flush(xsnd_daemon *d, xsnd_export &e) {
  if (e.session) return 0;
  as_client(d->client);
  return simdisk_flush(e.disk) ? EIO : 0;
}

// ---- sessions ----

static std::string dev_name(xsnd_daemon *d, dev_t dev) {
  if (MAJOR(dev) == XSN_SNAPSHOT_MAJOR) return "xsn" + std::to_string(MINOR(dev));
  for (auto &e : d->exports)
    if (e->dev == dev) return e->name;
  return std::to_string(MAJOR(dev)) + ":" + std::to_string(MINOR(dev));
}

// fsfreeze -f or -u on a host mount point, run without a shell: true when it succeeded.
static bool fsfreeze(const std::string &how, const std::string &path, std::string *why) {
  const char *argv[] = {"fsfreeze", how.c_str(), "--", path.c_str(), nullptr};
  pid_t pid;
  int err = posix_spawnp(&pid, "fsfreeze", nullptr, nullptr, const_cast<char *const *>(argv), environ);
  if (err) {
    *why = std::string("cannot run fsfreeze: ") + strerror(err);
    return false;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
  *why = "fsfreeze " + how + " " + path + " failed";
  return false;
}

// Thaws what the start froze, whatever became of the start.
struct frozen_set {
  std::vector<std::string> paths;
  ~frozen_set() {
    std::string why;
    for (auto it = paths.rbegin(); it != paths.rend(); ++it) fsfreeze("-u", *it, &why);
  }
};

static void join_io(xsnd_session &s) {
  for (struct task_struct *t : s.io) task_join(t);
  s.io.clear();
}

static bool drain_held(xsnd_daemon *d, const std::string &device, int max, bool wait, changes_reply *out,
                       std::string *why, int *result);

// Takes d->drain, which a client waiting in the driver for records holds: it is released
// (again and again, as a release before its wait began is lost). yield: the waiter is to wait
// again once this drain is through; else it returns with what is there.
static std::unique_lock<std::mutex> take_drain(xsnd_daemon *d, bool yield) {
  std::unique_lock<std::mutex> dr(d->drain, std::try_to_lock);
  if (dr.owns_lock()) return dr;
  if (yield) d->drains_waiting++;
  while (!dr.owns_lock()) {
    if (yield) d->drain_yields++;
    {
      in_process in(d->zel);
      d->ag.unblock_changed_records();
    }
    usleep(1000);
    dr.try_lock();
  }
  if (yield) d->drains_waiting--;
  return dr;
}

// The driver forgets a loss of a device's records when its tracking starts again: what is
// queued, and whether records were lost, is taken in first and kept for the clients. A drain
// that failed cannot tell, so the device is taken to have lost records. A client waiting in
// the driver for records holds the queue: it is released with what is there.
static void take_in_changes(xsnd_daemon *d, const std::string &device) {
  std::unique_lock<std::mutex> dr = take_drain(d, false);
  changes_reply before;
  std::string ignored;
  int res = 0;
  if (!drain_held(d, device, 65536, false, &before, &ignored, &res)) before.tracking = 0;
  keep_changes(d, device, before);
}

bool start_session(xsnd_daemon *d, const start_request &req, start_reply *out, std::string *why, int *result) {
  std::lock_guard<std::mutex> w(d->work);
  std::shared_ptr<xsnd_export> origin;
  for (auto &e : d->exports)
    if (e->name == req.device) origin = e;
  if (!origin) {
    *why = "no device \"" + req.device + "\"";
    return false;
  }
  // A device's first tracking start comes after the boot's second, so that its time tells this
  // server's tracking from an earlier server's, whose snapshots all came before the boot.
  if (req.tracking && !d->tracked_since.count(req.device))
    while ((uint32_t)xtime.tv_sec <= d->boot_time) usleep(10000);
  unsigned seq = ++d->backing_seq;
  xsnd_session s;
  s.device = req.device;
  std::string base = d->backing_dir + "/" + req.device + "-" + std::to_string(seq) + ".cow";
  s.files.push_back(base);
  for (int i = 0; i < req.io_threads; i++) s.files.push_back(base + "." + std::to_string(i));
  if (!make_backing_files(s.files, why)) return false;

  struct agent_snapshot snap = {};
  int ret = 0;
  {
    frozen_set frozen;
    for (const std::string &p : req.freeze) {
      if (!fsfreeze("-f", p, why)) {
        remove_files(s.files);
        return false;
      }
      frozen.paths.push_back(p);
    }
    // After the freezes, whose write-out comes through the exports. With no client write under
    // way, what is taken in before the start is all there was.
    std::lock_guard<write_gate> quiet(d->writes);
    if (req.tracking) take_in_changes(d, req.device);
    in_process in(d->zel);
    int mode = USER_SPACE_FILE | (req.tracking ? CHANGE_TRACKING : 0);
    std::string node = "/dev/" + req.device;
    ret = d->ag.start(node.c_str(), origin->dev, base.c_str(), mode, &snap);
    if (ret) {
      *why = "the driver refused the start (see the log)";
      *result = ret;
      remove_files(s.files);
      return false;
    }
    ret = d->ag.set_backing_file(snap.id, base.c_str());
  }
  in_process in(d->zel);
  s.id = snap.id;
  s.time = snap.time;
  if (!ret) {
    for (int i = 0; i < req.io_threads; i++) {
      std::string file = s.files[(size_t)i + 1];
      int id = snap.id;
      s.io.push_back(process_thread(d->zel, [d, id, i, file] { return d->ag.serve_io_thread(id, i, file.c_str()); }));
    }
    for (int i = 0; !ret && i < req.io_threads; i++) ret = d->ag.wait_io_thread(snap.id);
  }
  std::vector<struct session_list> list;
  if (!ret) ret = d->ag.sessions(&list);
  if (ret) {
    *why = "the session could not be set up (see the log)";
    *result = ret;
    if (!d->ag.stop(snap.id)) {
      join_io(s);
      remove_files(s.files);
      return false;
    }
    // Its IO threads serve until a stop succeeds: it stays the daemon's, to be stopped later
    // (at the latest by the shutdown), rather than waited for here.
    *why += "; the driver refused to stop it, so it stays as xsn" + std::to_string(snap.id) + " until stopped";
  }
  for (auto &l : list)
    if (l.id == snap.id) s.chunk_size = l.block_size;
  char node[32];
  snprintf(node, sizeof node, "/dev/xsn%d", snap.id);
  sys_mknod(node, S_IFBLK, MKDEV(XSN_SNAPSHOT_MAJOR, (unsigned)snap.id));  // no udev here
  s.exp = std::make_shared<xsnd_export>();
  s.exp->name = node + 5;
  s.exp->dev = MKDEV(XSN_SNAPSHOT_MAJOR, (unsigned)snap.id);
  s.exp->sectors = origin->sectors;
  s.exp->session = snap.id;
  s.tracking = req.tracking;
  if (req.tracking) d->tracked_since.emplace(req.device, snap.time);
  auto since = d->tracked_since.find(req.device);
  *out = {snap.id,   s.exp->name,  s.chunk_size,
          origin->sectors, snap.time, req.tracking, since == d->tracked_since.end() ? 0 : since->second,
          d->boot_id};
  std::lock_guard<std::mutex> g(d->tables);
  d->sessions[snap.id] = std::move(s);
  return !ret;
}

bool stop_session(xsnd_daemon *d, int id, std::string *why, int *result) {
  std::lock_guard<std::mutex> w(d->work);
  std::shared_ptr<xsnd_export> e;
  {
    std::lock_guard<std::mutex> g(d->tables);
    auto it = d->sessions.find(id);
    if (it == d->sessions.end()) {
      *why = "no session " + std::to_string(id);
      return false;
    }
    e = it->second.exp;
  }
  long fd;
  {
    std::unique_lock<std::mutex> g(e->lock);
    e->stopped = true;
    e->idle.wait(g, [&] { return e->inflight == 0; });
    fd = e->fd;
    e->fd = -1;
  }
  if (fd >= 0) {
    in_process in(d->reader);
    sys_close((unsigned)fd);
  }
  int ret;
  {
    in_process in(d->zel);
    ret = d->ag.stop(id);
  }
  if (ret) {
    // Still running: its export serves again (reopened on the next request).
    std::lock_guard<std::mutex> g(e->lock);
    e->stopped = false;
    *why = "the driver refused the stop (see the log)";
    if (result) *result = ret;
    return false;
  }
  xsnd_session s;
  {
    std::lock_guard<std::mutex> g(d->tables);
    auto it = d->sessions.find(id);
    s = std::move(it->second);
    d->sessions.erase(it);
    d->kept.erase(e->name);
  }
  {
    in_process in(d->zel);
    join_io(s);
    sys_unlink(("/dev/" + e->name).c_str());
  }
  remove_files(s.files);
  return true;
}

// ---- change records ----

// The caller holds d->drain.
static bool drain_held(xsnd_daemon *d, const std::string &device, int max, bool wait, changes_reply *out,
                       std::string *why, int *result) {
  out->tracking = 1;
  {
    std::lock_guard<std::mutex> g(d->tables);
    auto &kept = d->kept[device];
    while (!kept.records.empty() && (int)out->records.size() < max) {
      out->records.push_back(kept.records.front());
      kept.records.pop_front();
    }
    if (kept.lost) out->tracking = 0;
    kept.lost = false;
  }
  in_process in(d->zel);
  bool first = true;
  int inqueue = 0;
  // The driver is asked at least once, so that inqueue counts its queue too, even when the
  // kept records fill the reply: what does not fit is kept. Without wait, each call is released
  // at once; with it, the first call waits for the driver, unless the reply is full already.
  bool full = (int)out->records.size() >= max;
  while (first || (int)out->records.size() < max) {
    if (!wait || !first || full) d->ag.unblock_changed_records();
    std::vector<struct change_record_usr> got;
    int tracking = 1;
    // The driver's array is one allocation of at most 128 KiB: larger asks go in turns.
    int room = std::max(max - (int)out->records.size(), 1);
    int n = d->ag.changed_records(&got, std::min(room, 4096), &tracking, &inqueue);
    if (n < 0) {
      *why = "the driver refused to hand over change records";
      *result = n;
      return false;
    }
    std::lock_guard<std::mutex> g(d->tables);
    for (auto &r : got) {
      std::string name = dev_name(d, MKDEV(r.major, r.minor));
      change_range c = {r.start_sector, r.num_sectors};
      if (name == device && (int)out->records.size() < max)
        out->records.push_back(c);
      else
        d->kept[name].records.push_back(c);
    }
    // The driver's flag covers every tracked device and a lost write leaves no record: any
    // device may have lost one, whether or not records of it came with the answer.
    if (!tracking) {
      out->tracking = 0;
      for (auto &e : d->exports) d->kept[e->name];
      for (auto &[name, k] : d->kept)
        if (name != device) k.lost = true;
    }
    first = false;
    if (!inqueue || (wait && n == 0)) break;
  }
  std::lock_guard<std::mutex> g(d->tables);
  out->inqueue = inqueue + (int)d->kept[device].records.size();
  return true;
}

// Counts the reply's records as handed out, and a report of lost records as one more: the
// report is gone once given (a start of the device clears the driver's), and a chain that did
// not get it must not go on as if nothing was lost. The caller holds d->drain, so that the
// count before them is the count of every record handed out before these were taken.
static void count_taken(xsnd_daemon *d, const std::string &device, changes_reply *out) {
  std::lock_guard<std::mutex> g(d->tables);
  uint64_t &taken = d->taken[device];
  out->taken_before = taken;
  taken += out->records.size() + (out->tracking ? 0 : 1);
}

bool drain_changes(xsnd_daemon *d, const std::string &device, int max, bool wait, changes_reply *out,
                   std::string *why, int *result) {
  if (!wait) {
    std::unique_lock<std::mutex> dr = take_drain(d, true);
    if (!drain_held(d, device, max, false, out, why, result)) return false;
    count_taken(d, device, out);
    return true;
  }
  for (;;) {
    while (d->drains_waiting.load()) usleep(1000);  // let them through first
    unsigned yields = d->drain_yields.load();
    std::lock_guard<std::mutex> dr(d->drain);
    if (!drain_held(d, device, max, true, out, why, result)) return false;
    // Released with nothing only to let a drain without wait through: wait again.
    if (!out->records.empty() || !out->tracking || d->drain_yields.load() == yields) {
      count_taken(d, device, out);
      return true;
    }
  }
}

void keep_changes(xsnd_daemon *d, const std::string &device, const changes_reply &r) {
  std::lock_guard<std::mutex> g(d->tables);
  auto &kept = d->kept[device];
  kept.records.insert(kept.records.begin(), r.records.begin(), r.records.end());
  if (!r.tracking) kept.lost = true;
}

uint64_t backing_bytes(const xsnd_session &s) {
  uint64_t n = 0;
  for (const std::string &f : s.files) {
    struct stat st;
    if (stat(f.c_str(), &st) == 0) n += (uint64_t)st.st_size;
  }
  return n;
}
