// Inside the daemon: its state and the steps the control commands are made of (server/xsnd.h
// is what the plugin sees). The locks are described in daemon.cpp.
#pragma once

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent.h"
#include "machine/machine.h"
#include "server/xsnd.h"

// The calling host thread runs as a thread of process p for the guard's life (no nesting).
struct in_process {
  explicit in_process(struct process *p);
  ~in_process();
  in_process(const in_process &) = delete;
  in_process &operator=(const in_process &) = delete;
};

// A lock that client writes to the origins share and a start takes alone, so that no write is
// on its way to a disk while the snapshot begins (the block layer's equivalent of a freeze):
// a write submitted before the start and completed after it could otherwise be overtaken by a
// later write's read of its chunk, and be missing from the snapshot while its change record
// went to the backup before. Writers (the start) go first, or steady client writes would
// starve it.
class write_gate {
 public:
  write_gate() {
    pthread_rwlockattr_t a;
    pthread_rwlockattr_init(&a);
    pthread_rwlockattr_setkind_np(&a, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&lock_, &a);
    pthread_rwlockattr_destroy(&a);
  }
  ~write_gate() { pthread_rwlock_destroy(&lock_); }
  write_gate(const write_gate &) = delete;
  write_gate &operator=(const write_gate &) = delete;
  void lock_shared() { pthread_rwlock_rdlock(&lock_); }
  void unlock_shared() { pthread_rwlock_unlock(&lock_); }
  void lock() { pthread_rwlock_wrlock(&lock_); }
  void unlock() { pthread_rwlock_unlock(&lock_); }

 private:
  pthread_rwlock_t lock_;
};

struct xsnd_export {
  std::string name;  // the node under /dev/ and the export's name
  dev_t dev = 0;
  sector_t sectors = 0;
  struct simdisk *disk = nullptr;  // the disk under an origin; null for a session's export
  int session = 0;                 // a session's export: its id
  // Origins: open from boot to shutdown. A session's export: opened by its first request,
  // closed by the stop; both under `lock`, with the requests in flight.
  long fd = -1;
  std::mutex lock;
  std::condition_variable idle;
  int inflight = 0;
  bool stopped = false;
};

struct change_range {
  uint64_t start, count;
};

struct kept_changes {
  std::deque<change_range> records;
  bool lost = false;  // some were lost before the driver handed these over
};

struct xsnd_session {
  int id = 0;
  std::string device;
  std::shared_ptr<xsnd_export> exp;
  std::vector<std::string> files;  // the session's backing file, then one per IO thread
  std::vector<struct task_struct *> io;
  uint32_t time = 0;
  uint32_t chunk_size = 0;
  bool tracking = false;
};

struct control_client {
  std::thread thread;
  int fd = -1;
  bool done = false;  // the thread has ended and may be joined
};

class xsnd_daemon {
 public:
  std::unique_ptr<machine> m;
  std::vector<struct simdisk *> disks;
  std::vector<std::string> mounts;  // the stand-in file system on each origin
  // Client I/O of the origins runs in `client`; of the snapshot exports in `reader`, a "zel"
  // process, which the driver fails when the frozen image cannot be had (the session invalid,
  // the origin's read failed) where it would serve any other process the origin's data.
  struct process *client = nullptr, *reader = nullptr, *zel = nullptr;
  agent ag;
  bool agent_open = false;
  std::string backing_dir;
  bool own_backing_dir = false;
  unsigned backing_seq = 0;
  // Per origin: the time (the driver's clock) of this server's first tracking start on it.
  // The driver tracks a device from then until the machine goes, and before then not at all:
  // a changes file of an earlier snapshot may name only some of the writes since. Under `work`.
  std::map<std::string, uint32_t> tracked_since;
  uint32_t boot_time = 0;  // the boot's second, on the driver's clock
  // Names this run of the server, made at random at boot: a backup chain begun on another run
  // has no records here of the writes made before this one's tracking began, whatever the clocks.
  std::string boot_id;

  std::mutex tables;
  std::vector<std::shared_ptr<xsnd_export>> exports;  // disks and partitions; fixed after boot
  std::map<int, xsnd_session> sessions;
  std::map<std::string, kept_changes> kept;
  // Per device: the change records handed out to clients through "changes" so far, and the
  // replies that reported records lost, one each. A backup chain follows it from run to run:
  // records or reports handed to anyone else break the chain.
  std::map<std::string, uint64_t> taken;
  std::mutex work;
  std::mutex drain;
  // Drains without wait that found a waiting client holding `drain`, and how often they
  // released it: a waiter released that way waits again.
  std::atomic<int> drains_waiting{0};
  std::atomic<unsigned> drain_yields{0};
  write_gate writes;

  // The control socket.
  std::string control_path;
  int listen_fd = -1;
  int stop_pipe[2] = {-1, -1};
  std::thread acceptor;
  std::mutex clients_lock;
  std::vector<std::unique_ptr<control_client>> clients;
};

struct start_request {
  std::string device;
  bool tracking = false;
  int io_threads = 2;
  std::vector<std::string> freeze;
};

struct start_reply {
  int id;
  std::string exp;
  uint32_t chunk_size;
  sector_t sectors;
  uint32_t time;
  bool tracking;
  uint32_t tracked_since;  // 0: the device is not tracked
  std::string server;      // the server's boot_id
};

struct changes_reply {
  std::vector<change_range> records;
  int tracking = 1;
  int inqueue = 0;
  uint64_t taken_before = 0;  // the device's records handed out before these
};

// Each returns false with the reason (and the driver's value in *result where it refused).
bool start_session(xsnd_daemon *d, const start_request &req, start_reply *out, std::string *why, int *result);
bool stop_session(xsnd_daemon *d, int id, std::string *why, int *result = nullptr);
// The records are counted as handed out once it succeeds, whether the client gets them or not.
bool drain_changes(xsnd_daemon *d, const std::string &device, int max, bool wait, changes_reply *out,
                   std::string *why, int *result);
// Puts records a client did not receive back in front of the device's kept ones.
void keep_changes(xsnd_daemon *d, const std::string &device, const changes_reply &r);
uint64_t backing_bytes(const xsnd_session &s);

// The control socket: listening starts at boot, control_close ends every connection (a
// waiting "changes" is released) and removes the socket.
bool control_listen(xsnd_daemon *d, const std::string &path, std::string *why);
void control_close(xsnd_daemon *d);
