// The agent's control-device calls. Records go through a mapping of the process's memory made
// for each call, so the agent's threads can call at the same time.
#include "agent/agent.h"

#include <cstdio>
#include <cstring>

#include "kernel/fs.h"
#include "kernel/jiffies.h"
#include "kernel/pause.h"
#include "kernel/sched.h"
#include "kernel/uaccess.h"

// Puts each request record into a temporary mapping of the calling process, makes the system call
// on that copy and, where results are wanted, copies the record back before the mapping goes.
// Control requests funnel through agent::ioctl, which needs the descriptor that open() left in
// control_. The id that start() reports is what the per-session calls take. Snapshot reads bypass
// the control device and keep one device open between calls in snap_fd_ and snap_id_, which stop()
// and close() also manage.
#define XSN_CONTROL_MAJOR 120
#define XSN_SNAPSHOT_MAJOR 121

namespace {

// A record's copy in the calling process's memory for the length of one call.
struct user_copy {
  unsigned long uaddr;
  size_t len;
  // A null rec leaves the mapping for the driver to fill; a failed mapping leaves uaddr 0 and
  // skips the copy.
  user_copy(const void *rec, size_t n) : uaddr(mm_map(current->mm, n, VM_READ | VM_WRITE)), len(n) {
    if (uaddr && rec) memcpy(host(), rec, n);
  }
  ~user_copy() {
    if (uaddr) mm_unmap(current->mm, uaddr);
  }
  void *host() { return mm_host_addr(current->mm, uaddr, len); }
};

// Cuts an overlong name to fit and still terminates it; a null src becomes an empty string.
void copy_name(char *dst, size_t len, const char *src) { snprintf(dst, len, "%s", src ? src : ""); }

}  // namespace

int agent::open() {
  // The result is ignored: if no usable node exists, the open below reports it.
  sys_mknod(XSN_CONTROL_NODE, S_IFCHR, MKDEV(XSN_CONTROL_MAJOR, 0));  // no udev here; made once
  control_ = sys_open(XSN_CONTROL_NODE, O_RDWR, 0);
  return control_ < 0 ? (int)control_ : 0;
}

void agent::close() {
  if (snap_fd_ >= 0) sys_close((unsigned)snap_fd_);
  if (control_ >= 0) sys_close((unsigned)control_);
  // Resetting both makes a second close() harmless and later ioctls return -EBADF.
  snap_fd_ = control_ = -1;
}

int agent::ioctl(unsigned int cmd, void *rec, size_t len, bool copy_back) {
  if (control_ < 0) return -EBADF;
  // Calls without a record pass length 0; mapping four bytes anyway gives the driver a real
  // address and keeps a zero uaddr meaning out of memory.
  user_copy u(rec, len ? len : sizeof(int32_t));
  if (!u.uaddr) return -ENOMEM;
  long ret = sys_ioctl((unsigned)control_, cmd, u.uaddr);
  // Done even when the driver returned an error, and before u's destructor unmaps the copy.
  if (copy_back && rec) memcpy(rec, u.host(), len);
  return (int)ret;
}

int agent::version(struct version_info *vi) { return ioctl(GetVersion, vi, sizeof *vi, true); }

int agent::start(const char *path, dev_t dev, const char *backing_file, int mode, struct agent_snapshot *snap) {
  auto *ssr = new snap_shot_request();
  ssr->major = (int32_t)MAJOR(dev);
  ssr->minor = (int32_t)MINOR(dev);
  ssr->mode = mode;
  // The name is the last path component: "/dev/sda1" gives "sda1", and a path without a slash is
  // used whole.
  copy_name(ssr->device_name, sizeof ssr->device_name, strrchr(path, '/') ? strrchr(path, '/') + 1 : path);
  copy_name(ssr->device_path, sizeof ssr->device_path, path);
  copy_name(ssr->backing_file, sizeof ssr->backing_file, backing_file);
  int ret = ioctl(StartXS2, ssr, sizeof *ssr, true);
  // Filled whatever ret is, so callers must check the result before trusting the id.
  if (snap) {
    *snap = {ssr->id, ssr->time, ssr->sec_get_freez, ssr->nsec_get_freez, ssr->sec_froze, ssr->nsec_froze,
             ssr->mode, ssr->active_sessions};
  }
  delete ssr;
  return ret;
}

// A refused stop (-1) is tried again while the session is still listed: the driver refuses a
// stop for want of memory for its record, and the session's IO threads serve until a stop
// succeeds. The retries end 2 s after the first attempt, so a stop refused for a mounted
// snapshot device (itself a 5 s wait) is not repeated.
int agent::stop(int id, std::string *backing_file) {
  // A descriptor kept past the stop would still match snap_id_ if a later session got the same
  // number, and reads would go to the dead device.
  if (snap_fd_ >= 0 && snap_id_ == id) {
    sys_close((unsigned)snap_fd_);
    snap_fd_ = -1;
  }
  const unsigned long give_up = jiffies + 2 * HZ;
  int ret;
  for (;;) {
    auto *ssr = new snap_shot_request();
    ssr->id = id;
    ret = ioctl(StopXS, ssr, sizeof *ssr, true);
    if (!ret && backing_file) *backing_file = ssr->backing_file;
    delete ssr;
    // Tested after the attempt, so at least one stop is always sent; results other than -1 end the
    // loop at once.
    if (ret != -1 || time_after_eq(jiffies, give_up)) break;
    std::vector<struct session_list> list;
    // A failed listing proves nothing about the session, so the stop is simply tried again.
    if (!sessions(&list)) {
      bool listed = false;
      for (auto &s : list) listed |= s.id == id;
      // Counts as success, but *backing_file stays unset because this call got no successful
      // reply.
      if (!listed) return 0;  // another stop (or the unload) ended it meanwhile
    }
    msleep(10);
  }
  return ret;
}

int agent::set_backing_file(int id, const char *path) {
  long fd = sys_open(path, O_RDWR | O_CREAT, 0600);
  if (fd < 0) return (int)fd;
  auto *scf = new set_cow_file();
  scf->id = id;
  scf->fd = (int32_t)fd;
  copy_name(scf->backing_file, sizeof scf->backing_file, path);
  // The record carries a descriptor number, so the file must stay open until the driver has
  // returned.
  int ret = ioctl(SetCowFile, scf, sizeof *scf, false);
  delete scf;
  sys_close((unsigned)fd);  // the session holds its own reference
  // Any driver failure becomes -EIO, while a failed open above keeps its own code.
  return ret ? -EIO : 0;
}

int agent::serve_io_thread(int id, int n, const char *path, int buffer_size) {
  long fd = sys_open(path, O_RDWR | O_CREAT, 0600);
  if (fd < 0) return (int)fd;
  unsigned long buf = mm_map(current->mm, (unsigned long)buffer_size, VM_READ | VM_WRITE);
  struct kq_thread_info ti = {n, id, (int32_t)fd, buffer_size, (user_ptr32)buf};
  // The call lasts as long as the thread serves, so buffer and descriptor are released only
  // afterwards; a failed mapping still reaches the close.
  int ret = buf ? ioctl(RunIOThread, &ti, sizeof ti, false) : -ENOMEM;
  if (buf) mm_unmap(current->mm, buf);
  sys_close((unsigned)fd);
  return ret;
}

int agent::wait_io_thread(int id) {
  auto *ssr = new snap_shot_request();
  ssr->id = id;
  int ret = ioctl(ThreadWaitTimeout, ssr, sizeof *ssr, false);
  delete ssr;
  return ret;
}

int agent::no_thread_shutdown(int id) {
  auto *ssr = new snap_shot_request();
  ssr->id = id;
  int ret = ioctl(NoThreadShutdown, ssr, sizeof *ssr, false);
  delete ssr;
  return ret;
}

// Sets *reason even when the request fails; strnlen keeps the copy inside the array if the text
// fills it.
int agent::session_error(int id, std::string *reason) {
  auto *gs = new get_string();
  gs->id = id;
  int ret = ioctl(GetSessionError, gs, sizeof *gs, true);
  *reason = std::string(gs->string, strnlen(gs->string, sizeof gs->string));
  delete gs;
  return ret;
}

int agent::sessions(std::vector<struct session_list> *out) {
  int32_t count = 0;
  int ret = ioctl(GetXSListCount, &count, sizeof count, true);
  if (ret) return ret;
  out->assign((size_t)count, session_list{});
  if (!count) return 0;
  PAUSE_POINT("agent:counted");
  user_copy list(nullptr, (size_t)count * sizeof(struct session_list));
  struct session_list_request req = {count, (user_ptr32)list.uaddr};
  ret = ioctl(GetXSList2, &req, sizeof req, false);
  if (!ret) memcpy(out->data(), list.host(), list.len);
  // Sessions that stopped since the count leave their entries at the end as the driver zeroed
  // them; a session's id is never 0.
  while (!out->empty() && out->back().id == 0) out->pop_back();
  return ret;
}

long agent::read_snapshot(int id, u64 pos, void *buf, size_t len) {
  // One device is cached: reading session 1 and then 2 closes the first descriptor and opens
  // /dev/xsn2. After a failed open the negative snap_fd_ forces a new attempt next time.
  if (snap_fd_ < 0 || snap_id_ != id) {
    char node[32];
    snprintf(node, sizeof node, "/dev/xsn%d", id);
    sys_mknod(node, S_IFBLK, MKDEV(XSN_SNAPSHOT_MAJOR, (unsigned)id));  // no udev here
    if (snap_fd_ >= 0) sys_close((unsigned)snap_fd_);
    snap_fd_ = sys_open(node, O_RDONLY, 0);
    snap_id_ = id;
    if (snap_fd_ < 0) return snap_fd_;
  }
  // Maps the caller's own buffer, so the data needs no copy afterwards.
  unsigned long u = mm_map_host(current->mm, buf, len, VM_READ | VM_WRITE);
  if (!u) return -ENOMEM;
  long ret = sys_pread64((unsigned)snap_fd_, u, len, (loff_t)pos);
  mm_unmap(current->mm, u);
  return ret;
}

int agent::changed_records(std::vector<struct change_record_usr> *out, int max, int *tracking, int *inqueue) {
  user_copy records(nullptr, (size_t)max * sizeof(struct change_record_usr));
  struct change_recrod_request crr = {max, 0, 0, (user_ptr32)records.uaddr};
  // The result is the number of records; crr returns the tracking state and queue length. On
  // failure the outputs stay untouched.
  int n = ioctl(GetChangedRecords, &crr, sizeof crr, true);
  if (n < 0) return n;
  *tracking = crr.tracking;
  if (inqueue) *inqueue = crr.inqueue;
  auto *got = (struct change_record_usr *)records.host();
  out->assign(got, got + n);
  return n;
}

int agent::unblock_changed_records() { return ioctl(UnblockChangeRecords, nullptr, 0, false); }

int agent::list_locks() { return ioctl(ListLokcs, nullptr, 0, false); }
