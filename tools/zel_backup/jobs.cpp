// Full and incremental backups and their verification.
//
// Incremental correctness rests on the drains: every write after snapshot N's moment is in a
// record that run N drained before its end (its changes file), or one still queued at run N+1's
// start. Run N+1 therefore copies the chunks of the changes file and of every record it drains
// up to just after its own start. Records it drains after its start are written into its own
// changes file too: they may be writes after its snapshot's moment, which run N+2 must copy.
// The drain just before the start is the one that can see a loss since run N (the start clears
// the device's "records lost" state), so a loss there refuses the run, as does tracking that
// began after run N's snapshot or a snapshot whose time is before run N's (another clock).
//
// A drain hands the records to whoever asks, so the chain also follows the server's count of
// the device's records handed out: run N notes it after its last drain, and each drain of run
// N+1 must begin at the count the one before ended at. Records taken by anyone else in between
// (another backup of the device, a drain through the control socket, a run that failed after
// its drain) are missing from the chain: run N+1 is refused when they are missing from its
// image (up to its drain after the start), and its changes file is incomplete when they are
// missing from that alone.
#include "tools/zel_backup/jobs.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "tools/zel_backup/changes.h"
#include "tools/zel_backup/files.h"
#include "tools/zel_backup/image.h"
#include "tools/zel_backup/progress.h"

namespace {

const size_t piece = 1 << 20;

bool all_zero(const unsigned char *p, size_t len) { return len == 0 || (p[0] == 0 && !memcmp(p, p + 1, len - 1)); }

// Why the run's changes file cannot carry the chain on from its last drain, "" when it can.
// lost: the driver reported records lost; taken: another client took some during the run.
std::string untracked_why(const snapshot_source &src, bool lost, bool taken) {
  if (lost) return "change records were lost (the driver reported tracking as not complete)";
  if (taken) return "change records of the device were taken by another client during the run";
  if (!src.tracking_outlives_run()) return "tracking ends with this run: the embedded machine goes with the process";
  return "";
}

// The device's records handed out to clients, followed from drain to drain: at is the count
// after the last one (none before the chain's first drain, or after a version-1 file).
struct taken_count {
  std::optional<uint64_t> at;
  // Follows drain d: false when records were taken by another client since the last drain.
  bool follow(const drain_result &d) {
    bool kept = d.whole && (!at || *at == d.taken_before);
    at = d.taken_after;
    return kept;
  }
};

using byte_range = std::pair<uint64_t, uint64_t>;  // first byte, bytes

// The pieces of a list of ranges, in order, step bytes at most each: the copy's readers take
// them one at a time (under the copy's lock), so no list of pieces is kept, whatever the size.
struct piece_cursor {
  const std::vector<byte_range> &ranges;
  const uint64_t step;
  size_t range = 0;
  uint64_t at = 0;  // into ranges[range]

  bool next(byte_range *piece) {
    for (; range < ranges.size() && at >= ranges[range].second; range++) at = 0;
    if (range == ranges.size()) return false;
    *piece = {ranges[range].first + at, std::min(step, ranges[range].second - at)};
    at += piece->second;
    return true;
  }
};

// Copies the snapshot's bytes of ranges into out and returns how many. sparse: out holds zeros
// there, so pieces of zeros need no write (a fresh image); otherwise every byte is written (over
// a base). The readers take the ranges' pieces in order, each into a buffer of its own, so that
// many reads are in flight at once; each piece is written where it belongs. The first failure
// (or stop signal) ends every reader before its next piece and is thrown here.
uint64_t copy_ranges(snapshot_source &src, output_file &out, const std::vector<byte_range> &ranges, bool sparse,
                     copy_progress &bar, const job_options &o) {
  uint64_t pieces = 0;
  for (const byte_range &r : ranges) pieces += (r.second + o.read_bytes - 1) / o.read_bytes;
  std::mutex lock;  // guards what follows and the progress bar
  piece_cursor cursor{ranges, o.read_bytes};
  uint64_t done = 0;
  std::exception_ptr first;
  write_behind behind(out);
  src.readers((int)std::min<uint64_t>((uint64_t)o.readers, pieces), [&](int, const snapshot_read &read) {
    try {
      std::vector<unsigned char> buf(o.read_bytes);
      for (byte_range p;;) {
        {
          std::lock_guard<std::mutex> g(lock);
          if (first || !cursor.next(&p)) return;
        }
        const size_t n = (size_t)p.second;
        read(p.first, buf.data(), n);
        if (!sparse || !all_zero(buf.data(), n)) {
          out.pwrite_all(buf.data(), n, (off_t)p.first);
          behind.wrote(n);
        }
        std::lock_guard<std::mutex> g(lock);
        done += n;
        bar.update(done);  // keeps to the rate limit and notices stop signals
      }
    } catch (...) {
      std::lock_guard<std::mutex> g(lock);
      if (!first) first = std::current_exception();
    }
  });
  if (first) std::rethrow_exception(first);
  return done;
}

// The changes file of this run (the chunks of records drained after the start), written and
// synced under its temporary name: the caller renames it into place right after the image, so a
// failing write cannot leave a new image beside an old changes file, which would miss writes.
std::unique_ptr<output_file> stage_changes(const std::string &path, const snapshot_source &src,
                                           const snapshot_info &info, const chunk_set &since_start,
                                           const std::string &why, uint64_t taken) {
  changes_file c;
  c.device = src.device();
  c.device_bytes = info.bytes;
  c.chunk_bytes = info.chunk_bytes;
  c.session_time = info.time;
  c.tracking_complete = why.empty();
  c.incomplete_why = why;
  c.records_taken = taken;
  c.server = info.server;
  c.runs = since_start.runs();
  auto out = std::make_unique<output_file>(path);
  std::string text = format_changes(c);
  out->pwrite_all(text.data(), text.size(), 0);
  out->sync();
  return out;
}

// The end of a run whose image is copied: the snapshot checked and stopped, then the image and
// the changes file (why: see untracked_why; taken: the count after the last drain) put in place.
void finish(snapshot_source &src, const snapshot_info &info, output_file &image, const std::string &changes,
            const chunk_set &since_start, const std::string &why, uint64_t taken) {
  src.check_valid();
  check_interrupted();  // the last moment a stop signal cancels the run
  src.stop();
  std::unique_ptr<output_file> staged = stage_changes(changes, src, info, since_start, why, taken);
  image.commit();
  staged->commit();
}

nlohmann::json report_base(const char *verb, const snapshot_source &src, const snapshot_info &info) {
  return {{"ok", true},           {"verb", verb},           {"device", src.device()},
          {"snapshot", info.id},  {"bytes", info.bytes},    {"chunk_bytes", info.chunk_bytes},
          {"session_time", info.time}, {"freeze_ms", info.freeze_ms}, {"writers_held_ms", info.held_ms}};
}

void check_outputs(const std::string &image, const std::string &changes) {
  check_output_path(image, "image");
  check_output_path(changes, "changes file");
  check_distinct(image, "the image", changes, "the changes file", output_path);
}

}  // namespace

nlohmann::json run_full(snapshot_source &src, const std::string &image, const std::string &changes,
                        const job_options &o) {
  check_outputs(image, changes);
  // Writes before this snapshot are in it, whoever took their records; the count starts here.
  taken_count taken;
  taken.follow(src.drain([](uint64_t, uint64_t) {}));
  snapshot_info info = src.start(o.io_threads);
  output_file out(image);
  out.truncate((off_t)info.bytes);
  copy_progress bar("full", info.bytes, o.progress, o.rate_mib);
  const uint64_t done = copy_ranges(src, out, {{0, info.bytes}}, true, bar, o);
  chunk_set since(info.bytes, info.chunk_bytes);
  drain_result d = src.drain([&](uint64_t s, uint64_t n) { since.add_sectors(s, n); });
  const std::string why = untracked_why(src, !d.complete, !taken.follow(d));
  int64_t preserved = src.preserved_chunks();
  finish(src, info, out, changes, since, why, *taken.at);
  nlohmann::json r = report_base("full", src, info);
  if (preserved >= 0) r["chunks_preserved"] = preserved;
  r["image"] = image;
  r["bytes_copied"] = done;
  r["seconds"] = bar.seconds();
  r["changes"] = changes;
  r["tracking_complete"] = why.empty();
  if (!why.empty()) r["tracking_why"] = why;
  r["chunks_changed_during"] = since.count();
  return r;
}

nlohmann::json run_incremental(snapshot_source &src, const std::string &base, const std::string &changes,
                               const std::string &image, const std::string &new_changes, const job_options &o) {
  check_outputs(image, new_changes);
  check_distinct(image, "the image", changes, "the previous changes file", input_path);
  check_distinct(new_changes, "the new changes file", base, "the base image", input_path);
  changes_file prev = parse_changes(read_file(changes), changes);
  if (!prev.tracking_complete)
    throw zb_error(changes + ": the previous run's tracking was not complete (" + prev.incomplete_why +
                   "): an incremental backup on it would miss writes; take a full backup");
  if (prev.device != src.device())
    throw zb_error(changes + ": describes device " + prev.device + ", not " + src.device());
  off_t base_bytes = file_size(base);
  if ((uint64_t)base_bytes != prev.device_bytes)
    throw zb_error(base + ": " + std::to_string(base_bytes) + " bytes, but the changes file describes a device of " +
                   std::to_string(prev.device_bytes));

  chunk_set copy(prev.device_bytes, prev.chunk_bytes);
  for (auto &r : prev.runs) copy.add_chunks(r.first, r.second);
  taken_count taken{prev.records_taken};
  drain_result d = src.drain([&](uint64_t s, uint64_t n) { copy.add_sectors(s, n); });
  if (!d.complete)
    throw zb_error("change records of " + src.device() + " were lost since the previous backup: take a full backup");
  // Told after the start's checks: a restarted server counts from 0, and is to be named as such.
  const bool taken_since_prev = !taken.follow(d);
  snapshot_info info = src.start(o.io_threads);
  if (info.bytes != prev.device_bytes || info.chunk_bytes != prev.chunk_bytes)
    throw zb_error(src.device() + " now has " + std::to_string(info.bytes) + " bytes in chunks of " +
                   std::to_string(info.chunk_bytes) + ", the changes file " + std::to_string(prev.device_bytes) +
                   " in chunks of " + std::to_string(prev.chunk_bytes) + ": take a full backup");
  // The times below are of the driver's clock. A snapshot before the previous one says that the
  // clock is another one (a server restarted on a clock behind, or set back): a tracking start
  // on it cannot be told from one before the previous snapshot.
  if (info.time < prev.session_time)
    throw zb_error("the snapshot of " + src.device() + " is at " + std::to_string(info.time) +
                   ", before the previous backup's snapshot at " + std::to_string(prev.session_time) +
                   " (was the server restarted, or its clock set back?): writes in between may be in no record; " +
                   "take a full backup");
  // Tracking that began after the previous snapshot (a server restarted since) missed the
  // writes made before it began.
  if (info.tracked_since > prev.session_time)
    throw zb_error("change tracking of " + src.device() + " began at " + std::to_string(info.tracked_since) +
                   ", after the previous backup's snapshot at " + std::to_string(prev.session_time) +
                   " (was the server restarted?): writes in between are in no record; take a full backup");
  // Another run of the server counts its records from 0 and may have begun tracking before this
  // snapshot on a clock of its own: only its name tells that the records do not go back far enough.
  if (!prev.server.empty() && prev.server != info.server)
    throw zb_error("the previous backup of " + src.device() + " was taken on another run of the server (" +
                   prev.server + ", now " + (info.server.empty() ? "unnamed" : info.server) +
                   "; was the server restarted?): writes in between may be in no record; take a full backup");
  if (taken_since_prev)
    throw zb_error("change records of " + src.device() + " were taken by another client since the previous run " +
                   "(another backup of the device, a drain through the control socket, or a run that failed): " +
                   "the writes they name would be missing; take a full backup");
  chunk_set since(info.bytes, info.chunk_bytes);
  d = src.drain([&](uint64_t s, uint64_t n) { since.add_sectors(s, n); });
  if (!d.complete)
    throw zb_error("change records of " + src.device() + " were lost since the previous backup: take a full backup");
  if (!taken.follow(d))
    throw zb_error("change records of " + src.device() + " were taken by another client during this run: " +
                   "the writes they name would be missing; take a full backup");
  copy.add(since);

  output_file out(image);
  std::vector<unsigned char> buf(piece);
  {
    int in = open(base.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) throw_errno(base, errno);
    out.truncate(base_bytes);
    for (off_t at = 0; at < base_bytes;) {
      ssize_t n = pread(in, buf.data(), piece, at);
      if (n <= 0) {
        int err = n < 0 ? errno : EIO;
        close(in);
        throw_errno("reading " + base, err);
      }
      if (!all_zero(buf.data(), (size_t)n)) out.pwrite_all(buf.data(), (size_t)n, at);
      at += n;
      check_interrupted();
    }
    close(in);
  }
  const uint64_t chunk = info.chunk_bytes;
  std::vector<byte_range> ranges;
  for (auto &r : copy.runs()) ranges.emplace_back(r.first * chunk, std::min(r.second * chunk, info.bytes - r.first * chunk));
  copy_progress bar("incremental", copy.count() * chunk, o.progress, o.rate_mib);
  const uint64_t done = copy_ranges(src, out, ranges, false, bar, o);
  d = src.drain([&](uint64_t s, uint64_t n) { since.add_sectors(s, n); });
  const std::string why = untracked_why(src, !d.complete, !taken.follow(d));
  finish(src, info, out, new_changes, since, why, *taken.at);
  nlohmann::json r = report_base("incremental", src, info);
  r["image"] = image;
  r["base"] = base;
  r["chunks_copied"] = copy.count();
  r["bytes_copied"] = done;
  r["seconds"] = bar.seconds();
  r["changes"] = new_changes;
  r["tracking_complete"] = why.empty();
  if (!why.empty()) r["tracking_why"] = why;
  return r;
}

nlohmann::json run_verify(const std::string &image, const std::string &against) {
  image_source src = resolve_image(against);
  const uint64_t image_bytes = (uint64_t)file_size(image);
  nlohmann::json r = {{"verb", "verify"}, {"image", image}, {"against", against}, {"bytes", src.bytes}};
  int a = open(image.c_str(), O_RDONLY | O_CLOEXEC), b = open(src.path.c_str(), O_RDONLY | O_CLOEXEC);
  if (a < 0 || b < 0) {
    int err = errno;
    if (a >= 0) close(a);
    if (b >= 0) close(b);
    throw_errno(a < 0 ? image : src.path, err);
  }
  // The bytes both hold are compared; past the shorter one's end, the first difference is there.
  const uint64_t common = std::min(image_bytes, src.bytes);
  std::vector<unsigned char> x(piece), y(piece);
  uint64_t compared = 0, differing = 0, first = UINT64_MAX;
  std::string failure;
  while (compared < common) {
    size_t n = (size_t)std::min<uint64_t>(piece, common - compared);
    const ssize_t got_a = pread(a, x.data(), n, (off_t)compared);
    const int err_a = errno;
    const ssize_t got_b = pread(b, y.data(), n, (off_t)(src.offset + compared));
    const int err_b = errno;
    if (got_a != (ssize_t)n || got_b != (ssize_t)n) {
      const bool in_image = got_a != (ssize_t)n;
      const ssize_t got = in_image ? got_a : got_b;
      failure = (in_image ? image : against) + " cannot be read at byte " + std::to_string(compared) + ": " +
                (got < 0 ? strerror(in_image ? err_a : err_b) : "it ended");
      break;
    }
    for (size_t i = 0; i < n; i += 512) {
      const size_t len = std::min<size_t>(512, n - i);
      if (!memcmp(x.data() + i, y.data() + i, len)) continue;
      if (first == UINT64_MAX)
        first = compared + (uint64_t)(std::mismatch(x.begin() + i, x.begin() + i + len, y.begin() + i).first - x.begin());
      differing++;
    }
    compared += n;
    check_interrupted();
  }
  close(a);
  close(b);
  if (failure.empty() && image_bytes != src.bytes && first == UINT64_MAX) first = common;
  if (failure.empty() && first != UINT64_MAX) {
    const bool sizes = image_bytes != src.bytes;
    failure = (sizes ? image + " has " + std::to_string(image_bytes) + " bytes, the device " +
                           std::to_string(src.bytes) + "; "
                     : "") +
              std::to_string(differing) + " sectors differ" + (sizes ? " in the bytes both hold" : "") +
              ", the first difference at byte " + std::to_string(first);
    r["first_difference"] = first;
  }
  r["bytes_compared"] = compared;
  r["sectors_differing"] = differing;
  r["identical"] = failure.empty();
  r["ok"] = failure.empty();
  if (!failure.empty()) r["error"] = failure;
  return r;
}
