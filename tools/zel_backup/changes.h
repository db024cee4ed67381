// The chunks a backup must copy and the changes file that carries them to the next run.
//
// A changes file is text, version 3:
//
//     zel-backup changes 3
//     device sda1                  the device the backup copied
//     device_bytes 8388608         its size
//     chunk_bytes 65536            the unit of the chunk list
//     session_time 1766090000      the snapshot's time, seconds since 1970 (the driver's clock)
//     tracking complete            or: tracking incomplete <why>
//     records_taken 1234           the device's change records handed out to clients (a
//                                  report of lost ones counting as one), right after the
//                                  run's last drain
//     server 5f0c…                 the run of the server that tracks the device (its boot's
//                                  name, 32 hex digits); a later run on another one is refused
//     chunks 2                     how many lines follow
//     0 4                          first chunk, number of chunks: runs in ascending order
//     130 1
//     end
//
// The chunks are those written after the snapshot, up to the run's last drain of the change
// records. "tracking complete" says that no record was lost up to that drain and that tracking
// goes on after the run; an incremental backup based on an incomplete file is refused, and so
// is one whose first drain finds more records handed out than records_taken (another client
// took some, which the chain needs). The count is the server's; an embedded machine's is the
// records its own drains took, since no other client can drain its driver.
//
// Version 2 is the same without server (an embedded machine's run, which no other run follows,
// writes it still); version 1 is version 2 without records_taken. Both are read: an incremental
// backup on version 2 cannot tell a restarted server whose clock ran behind, one on version 1
// neither whether records were taken by another client before its first drain.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// A set of chunks of a device: one bit per chunk (2 MiB for a 1 TiB device at 64 KiB chunks).
class chunk_set {
 public:
  chunk_set(uint64_t device_bytes, uint32_t chunk_bytes);
  // Marks the chunks that sectors [start, start + count) touch; sectors past the end are ignored.
  void add_sectors(uint64_t start, uint64_t count);
  void add_chunks(uint64_t first, uint64_t count);
  void add(const chunk_set &other);
  uint64_t count() const;
  uint64_t chunks() const { return chunks_; }
  uint32_t chunk_bytes() const { return chunk_bytes_; }
  uint64_t device_bytes() const { return device_bytes_; }
  // The runs of marked chunks, in ascending order: {first, count}.
  std::vector<std::pair<uint64_t, uint64_t>> runs() const;

 private:
  bool test(uint64_t c) const { return bits_[c / 64] >> (c % 64) & 1; }
  uint64_t device_bytes_;
  uint32_t chunk_bytes_;
  uint64_t chunks_;
  std::vector<uint64_t> bits_;
};

struct changes_file {
  std::string device;
  uint64_t device_bytes = 0;
  uint32_t chunk_bytes = 0;
  uint32_t session_time = 0;
  bool tracking_complete = false;
  std::string incomplete_why;  // when not complete
  std::vector<std::pair<uint64_t, uint64_t>> runs;
  std::optional<uint64_t> records_taken;  // none: a version-1 file
  std::string server;                     // empty: a version-1 or version-2 file
};

// Version 3; version 2 when c has no server, version 1 when it has no records_taken either.
std::string format_changes(const changes_file &c);
// Parses a changes file's text; a zb_error naming path and line when it is not a whole,
// well-formed file of version 1, 2 or 3.
changes_file parse_changes(const std::string &text, const std::string &path);
