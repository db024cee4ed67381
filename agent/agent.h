// The backup agent: the user-space side of the control device. It runs in threads of a process
// whose name begins with "zel" and speaks to the driver only through system calls on device
// nodes (open, ioctl, pread, close), with every record it hands over in the process's own
// memory, as the agent process does on a real machine:
//
//     agent a;                               // in a thread of the "zel-…" process
//     a.open();                              // /dev/xsndriver
//     a.start("/dev/sda1", MKDEV(8, 1), "/var/backup/sda1", CHANGE_TRACKING, &snap);
//     a.set_backing_file(snap.id, path);     // the session's backing file
//     // in each IO thread of the same process:  agent(...).serve_io_thread(id, n, file)
//     a.wait_io_thread(snap.id);             // once per lent thread
//     a.read_snapshot(snap.id, pos, buf, len);
//     a.stop(snap.id);
//
// Calls return 0 (or a byte count) on success and a negative value, the driver's ioctl result
// or -errno, on failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "backupdriver/xsndriver.h"
#include "kernel/types.h"

#define XSN_CONTROL_NODE "/dev/xsndriver"

struct agent_snapshot {
  int id;  // N of /dev/xsnN, the session's identifier
  uint32_t time;
  uint32_t sec_get_freez, nsec_get_freez, sec_froze, nsec_froze;
  int mode;
  int active_sessions;
};

class agent {
 public:
  // Descriptors belong to the process: close() them from one of its threads, or they close
  // when the process ends.
  agent() = default;
  agent(const agent &) = delete;
  agent &operator=(const agent &) = delete;

  int open();
  void close();

  int version(struct version_info *vi);
  // Starts a snapshot of device dev (node path names it for the driver): the session's reply.
  int start(const char *path, dev_t dev, const char *backing_file, int mode, struct agent_snapshot *snap);
  // Stops session id; a stop refused while the session stays listed is retried for up to 2 s.
  int stop(int id, std::string *backing_file = nullptr);
  // Opens (creating) the host file path in this process and hands it to session id.
  int set_backing_file(int id, const char *path);
  // Serves session id as IO thread number n with its own backing file path: returns when the
  // session no longer needs the thread (RunIOThread's result).
  // The buffer is the thread's window on its backing file: reads of the snapshot device are
  // served from it, so a larger one serves more of them per file read.
  int serve_io_thread(int id, int n, const char *path, int buffer_size = 1 << 20);
  // Waits (up to 30 s) until one more IO thread has joined session id.
  int wait_io_thread(int id);
  int no_thread_shutdown(int id);
  int session_error(int id, std::string *reason);
  int sessions(std::vector<struct session_list> *out);

  // Reads the frozen image of session id: bytes read or -errno. The node /dev/xsnN is made
  // when missing.
  long read_snapshot(int id, u64 pos, void *buf, size_t len);
  // Waits until max change records are queued (or an unblock came) and moves up to max of the
  // oldest into out: how many. *tracking is 0 once records were lost; *inqueue counts those left.
  int changed_records(std::vector<struct change_record_usr> *out, int max, int *tracking, int *inqueue = nullptr);
  // Releases a reader waiting in changed_records (the next one returns at once).
  int unblock_changed_records();
  // Asks the driver's watchdog for a listing of held locks and IO-thread counters (in the log).
  int list_locks();

 private:
  int ioctl(unsigned int cmd, void *rec, size_t len, bool copy_back);
  long control_ = -1;
  long snap_fd_ = -1;
  int snap_id_ = 0;
};
