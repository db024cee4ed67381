// What a backup copies from: a device whose snapshot can be started, read and stopped, and
// whose change records can be drained. Two kinds: the embedded machine (embedded.h) and a
// device of the xsnd server (remote.h). Methods fail with a zb_error naming the cause.
// Called from the run's one thread; the snapshot is read by readers (readers()), each in a
// thread of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

struct snapshot_info {
  int id = 0;                  // N of xsnN
  uint64_t bytes = 0;          // the device's size
  uint32_t chunk_bytes = 0;    // the driver's chunk
  uint32_t time = 0;           // the snapshot's time (seconds since 1970)
  double freeze_ms = -1, held_ms = -1;  // the freeze's cost and how long writers were held; -1: unknown
  // When the device's change tracking began (the driver's clock): the records name every write
  // since then, none before.
  uint32_t tracked_since = 0;
  // The run of the server that holds the tracking (its boot's name); empty for the embedded
  // machine, whose tracking ends with the process.
  std::string server;
};

// One change record: sectors of the device written.
using record_sink = std::function<void(uint64_t start_sector, uint64_t sectors)>;

// What a drain of the change records found.
struct drain_result {
  bool complete = true;  // false: the driver said that tracking was not complete (records lost)
  // The device's records handed out to clients (this one included) before the drain's first
  // record and after its last, a report of lost records counting as one; whole: no other
  // client took any between its first and its last.
  uint64_t taken_before = 0, taken_after = 0;
  bool whole = true;
};

// Reads bytes [pos, pos + len) of the running snapshot into buf, or throws a zb_error.
using snapshot_read = std::function<void(uint64_t pos, void *buf, size_t len)>;
// The work of reader k of a copy, given its own read; it catches its own failures.
using reader_body = std::function<void(int k, const snapshot_read &read)>;

class snapshot_source {
 public:
  virtual ~snapshot_source() = default;
  virtual std::string device() const = 0;
  // Whether the device's tracking goes on after this process ends (a server holds it).
  virtual bool tracking_outlives_run() const = 0;
  // Hands every queued change record of the device to sink.
  virtual drain_result drain(const record_sink &sink) = 0;
  // Starts a snapshot with change tracking, served by io_threads IO threads.
  virtual snapshot_info start(int io_threads) = 0;
  // Runs body for readers 0 … n-1 of the running snapshot, all at once, each in a thread of
  // its own with its own open of the snapshot; returns when every one has returned.
  virtual void readers(int n, const reader_body &body) = 0;
  // Fails when the running snapshot was invalidated (its image can no longer be trusted).
  virtual void check_valid() = 0;
  // The chunks the running snapshot has preserved so far, -1 when unknown.
  virtual int64_t preserved_chunks() { return -1; }
  // Stops the running snapshot (nothing when none runs). A snapshot that cannot be stopped
  // ends the process (abandon_run): its IO threads would serve on.
  virtual void stop() = 0;
};
