// The embedded machine as a source: every agent call runs in a thread of the machine's
// "zel-backup" process, as the agent's calls do on a real machine.
#include "tools/zel_backup/embedded.h"

#include <unistd.h>

#include <cstring>
#include <vector>

#include "agent/agent.h"
#include "backupdriver/cow_module.h"
#include "kernel/genhd.h"
#include "kernel/mm.h"
#include "kernel/module.h"
#include "kernel/printk.h"
#include "machine/machine.h"
#include "tools/zel_backup/files.h"

struct embedded_source::state {
  machine m;
  struct process *zel = nullptr, *dd = nullptr;
  agent a;
  bool open = false;
  int sessions = 0;  // snapshots started so far, for distinct backing-file names
  int id = 0;        // the running snapshot, 0: none
  uint32_t tracked_since = 0;  // the first start's time: the machine tracks the device from then
  uint64_t taken = 0;          // the device's records the drains took
  std::vector<struct task_struct *> io;
  std::vector<std::string> backing;
  private_dir *dir;
  explicit state(private_dir &d) : dir(&d) {}
};

const char *const embedded_source::mount_point = "/mnt/source";

namespace {

// The driver's error lines logged since the machine booted, for a failure's message.
std::string driver_errors() {
  std::string out;
  for (const klog_line &l : klog_lines())
    if (l.level <= 3) out += "\n  kernel: " + l.text;
  return out;
}

}  // namespace

embedded_source::embedded_source(const image_source &img, private_dir &dir, bool runs_follow)
    : img_(img), runs_follow_(runs_follow), s_(new state(dir)) {
  std::string why;
  // A backup of the whole image needs no partition table, and a volume's boot sector is none.
  if (!s_->m.add_image(0, img.path, &why, 0, img.partition != 0))
    throw zb_error("cannot attach " + img.path + ": " + why);
  if (s_->m.load(THIS_MODULE)) throw zb_error("the driver did not load:" + driver_errors());
  s_->zel = s_->m.process("zel-backup");
  s_->dd = s_->m.process("dd");
  // The driver snapshots mounted devices: the stand-in file system (one flat file over the
  // device, nothing of its own written to it) is mounted on the source, as a real machine's
  // file system would be.
  const std::string node = "/dev/" + device();
  if (int err = s_->m.mount(node.c_str(), mount_point))
    throw zb_error("cannot mount " + node + " of " + img.path + ": " +
                   (img.bytes < PAGE_SIZE ? "it holds " + std::to_string(img.bytes) + " bytes, the file system's block " +
                                                std::to_string(PAGE_SIZE) + " (the driver snapshots mounted devices only)"
                                          : std::string(strerror(-err))));
  int err = s_->m.run(s_->zel, [&] { return s_->a.open(); });
  if (err) throw zb_error("cannot open the control device: " + std::string(strerror(-err)));
  s_->open = true;
}

embedded_source::~embedded_source() {
  stop();
  if (s_->open) s_->m.run(s_->zel, [&] {
    s_->a.close();
    return 0;
  });
  s_->m.shutdown();
}

drain_result embedded_source::drain(const record_sink &sink) {
  const unsigned int minor = (unsigned int)img_.partition;
  drain_result d;
  d.taken_before = s_->taken;
  bool complete = true;
  std::string failed;
  s_->m.run(s_->zel, [&] {
    std::vector<struct change_record_usr> records;
    for (int inqueue = 1; inqueue > 0;) {
      int tracking = 0;
      s_->a.unblock_changed_records();  // take what is queued, without waiting for more
      int n = s_->a.changed_records(&records, 4096, &tracking, &inqueue);
      if (n < 0) {
        failed = "cannot read the change records (" + std::to_string(n) + ")" + driver_errors();
        return 1;
      }
      complete &= tracking == 1;
      for (auto &r : records)
        if (r.major == 8 && r.minor == minor) {
          sink(r.start_sector, r.num_sectors);
          s_->taken++;
        }
    }
    return 0;
  });
  if (!failed.empty()) throw zb_error(failed);
  d.complete = complete;
  d.taken_after = s_->taken;
  return d;
}

snapshot_info embedded_source::start(int io_threads) {
  const int k = ++s_->sessions;
  const std::string node = "/dev/" + device();
  const dev_t dev = MKDEV(8, (unsigned)img_.partition);
  std::string backing = s_->dir->file("cow-" + std::to_string(k));
  struct agent_snapshot snap = {};
  std::string failed;
  s_->m.run(s_->zel, [&] {
    if (s_->a.start(node.c_str(), dev, backing.c_str(), CHANGE_TRACKING | USER_SPACE_FILE, &snap)) {
      failed = "the snapshot of " + node + " did not start";
      return 1;
    }
    s_->id = snap.id;
    if (s_->a.set_backing_file(snap.id, backing.c_str())) failed = "the snapshot refused its backing file " + backing;
    return 0;
  });
  s_->backing.push_back(backing);
  if (failed.empty()) {
    for (int i = 0; i < io_threads; i++) {
      std::string f = s_->dir->file("cow-" + std::to_string(k) + "." + std::to_string(i));
      s_->backing.push_back(f);
      const int id = s_->id;
      s_->io.push_back(s_->m.thread(s_->zel, [this, id, i, f] { return s_->a.serve_io_thread(id, i, f.c_str()); }));
    }
    s_->m.run(s_->zel, [&] {
      for (int i = 0; i < io_threads && failed.empty(); i++)
        if (s_->a.wait_io_thread(s_->id)) failed = "the snapshot's IO threads did not join";
      return 0;
    });
  }
  if (!failed.empty()) {
    std::string reason;
    if (s_->id) s_->m.run(s_->zel, [&] { return s_->a.session_error(s_->id, &reason); });
    failed += driver_errors();
    stop();
    throw zb_error(failed + (reason.empty() || reason == "NO ERROR" ? "" : " (" + reason + ")"));
  }
  if (!s_->tracked_since) s_->tracked_since = snap.time;
  return {snap.id, img_.bytes, 65536, snap.time, snap.sec_get_freez * 1e3 + snap.nsec_get_freez / 1e6,
          snap.sec_froze * 1e3 + snap.nsec_froze / 1e6, s_->tracked_since};
}

// Reads through a, in a thread of the "zel-backup" process; a failure names the cause.
static void read_through(struct embedded_source::state &s, agent &a, uint64_t pos, void *buf, size_t len) {
  const long got = a.read_snapshot(s.id, pos, buf, len);
  if (got == (long)len) return;
  std::string reason;
  s.a.session_error(s.id, &reason);
  std::string what = "reading the snapshot xsn" + std::to_string(s.id) + " at byte " + std::to_string(pos) + ": " +
                     (got < 0 ? strerror((int)-got) : "short read");
  throw zb_error(what + (reason.empty() ? "" : " (" + reason + ")") + driver_errors());
}

// Each reader is a thread of the "zel-backup" process with an agent of its own, so with its
// own descriptor of the snapshot device, as a backup agent's reader threads would be.
void embedded_source::readers(int n, const reader_body &body) {
  std::vector<struct task_struct *> threads;
  for (int k = 0; k < n; k++)
    threads.push_back(s_->m.thread(s_->zel, [this, k, &body] {
      agent a;
      body(k, [&](uint64_t pos, void *buf, size_t len) { read_through(*s_, a, pos, buf, len); });
      a.close();
      return 0;
    }));
  for (struct task_struct *t : threads) s_->m.join(t);
}

void embedded_source::check_valid() {
  std::string reason;
  s_->m.run(s_->zel, [&] { return s_->a.session_error(s_->id, &reason); });
  if (!reason.empty()) throw zb_error("the snapshot xsn" + std::to_string(s_->id) + " became invalid: " + reason + driver_errors());
}

void embedded_source::stop() {
  if (s_->id) {
    int err = s_->m.run(s_->zel, [&] { return s_->a.stop(s_->id); });
    if (err) abandon_run("the snapshot xsn" + std::to_string(s_->id) + " could not be stopped (" + std::to_string(err) +
                         ")" + driver_errors());
    s_->id = 0;
  }
  for (struct task_struct *t : s_->io) s_->m.join(t);
  s_->io.clear();
  for (const std::string &f : s_->backing) unlink(f.c_str());  // the directory goes at the end
  s_->backing.clear();
}

int64_t embedded_source::preserved_chunks() {
  int64_t n = -1;
  s_->m.run(s_->zel, [&] {
    std::vector<struct session_list> list;
    if (!s_->a.sessions(&list))
      for (auto &l : list)
        if (l.id == s_->id) n = (int64_t)l.changed_blocks;
    return 0;
  });
  return n;
}

struct machine &embedded_source::host() { return s_->m; }

struct process *embedded_source::writer_process() { return s_->dd; }
