// The chunk set and the changes file's text.
#include "tools/zel_backup/changes.h"

#include <bit>
#include <charconv>
#include <sstream>

#include "tools/zel_backup/files.h"

// Turns sector ranges into a bitmap of touched chunks, and carries the resulting runs through a
// line-based text format. Marks go through add_sectors or add_chunks, or are merged from another
// set, and runs() condenses the bitmap into the pairs a changes_file holds. Formatting and parsing
// share one fixed line order, so a field added to one needs the same place in the other. Sizes
// round up: 65537 bytes at 65536 per chunk make two chunks, the second partly filled.
chunk_set::chunk_set(uint64_t device_bytes, uint32_t chunk_bytes)
    : device_bytes_(device_bytes), chunk_bytes_(chunk_bytes),
      chunks_((device_bytes + chunk_bytes - 1) / chunk_bytes), bits_((chunks_ + 63) / 64) {}

void chunk_set::add_chunks(uint64_t first, uint64_t count) {
  for (uint64_t c = first; c < first + count && c < chunks_; c++) bits_[c / 64] |= 1ull << (c % 64);
}

// Both ends widen to whole chunks. With 65536-byte chunks, start 120 and count 16 cover bytes
// 61440 to 69631, so first is 0, the last chunk is 1 and two chunks are marked. An end past the
// device is clipped by the loop in add_chunks.
void chunk_set::add_sectors(uint64_t start, uint64_t count) {
  if (!count || start >= device_bytes_ / 512) return;
  uint64_t first = start * 512 / chunk_bytes_, last = (start + count) * 512 - 1;
  add_chunks(first, last / chunk_bytes_ - first + 1);
}

// Words are matched by index with no conversion, so a bit names the same chunk only when both sets
// use one chunk size.
void chunk_set::add(const chunk_set &other) {
  for (size_t i = 0; i < bits_.size() && i < other.bits_.size(); i++) bits_[i] |= other.bits_[i];
}

uint64_t chunk_set::count() const {
  uint64_t n = 0;
  for (uint64_t w : bits_) n += (uint64_t)std::popcount(w);
  return n;
}

std::vector<std::pair<uint64_t, uint64_t>> chunk_set::runs() const {
  std::vector<std::pair<uint64_t, uint64_t>> out;
  for (uint64_t c = 0; c < chunks_; c++) {
    if (!test(c)) continue;
    uint64_t first = c;
    while (c + 1 < chunks_ && test(c + 1)) c++;
    out.push_back({first, c - first + 1});
  }
  return out;
}

std::string format_changes(const changes_file &c) {
  std::ostringstream s;
  // A server without records_taken is not written: the version then falls to 1.
  const bool v3 = c.records_taken && !c.server.empty();
  s << "zel-backup changes " << (v3 ? 3 : c.records_taken ? 2 : 1) << "\n"
    << "device " << c.device << "\n"
    << "device_bytes " << c.device_bytes << "\n"
    << "chunk_bytes " << c.chunk_bytes << "\n"
    << "session_time " << c.session_time << "\n"
    << "tracking " << (c.tracking_complete ? "complete" : "incomplete " + c.incomplete_why) << "\n";
  if (c.records_taken) s << "records_taken " << *c.records_taken << "\n";
  if (v3) s << "server " << c.server << "\n";
  s << "chunks " << c.runs.size() << "\n";
  for (auto &r : c.runs) s << r.first << " " << r.second << "\n";
  s << "end\n";
  return s.str();
}

namespace {

// Holds path by reference, so the string must outlive the reader. The line number grows only after
// a successful read, so an early end is reported at the last line read.
struct line_reader {
  std::istringstream in;
  const std::string &path;
  int number = 0;
  std::string line;

  [[noreturn]] void bad(const std::string &why) {
    throw zb_error(path + ":" + std::to_string(number) + ": not a zel-backup changes file: " + why);
  }
  void next() {
    if (!std::getline(in, line)) bad("it ends early");
    number++;
  }
  // The rest of a "key value" line.
  std::string value(const char *key) {
    next();
    std::string k = std::string(key) + " ";
    if (line.rfind(k, 0) != 0) bad(std::string("expected ") + key);
    return line.substr(k.size());
  }
  uint64_t number_of(const std::string &text, uint64_t max) {
    uint64_t v = 0;
    auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), v);
    // from_chars stops at the first non-digit, so comparing end with the text's end rejects
    // trailing characters such as "12x".
    if (err != std::errc() || end != text.data() + text.size() || text.empty() || v > max)
      bad("'" + text + "' is not a number in 0.." + std::to_string(max));
    return v;
  }
};

}  // namespace

changes_file parse_changes(const std::string &text, const std::string &path) {
  line_reader r{std::istringstream(text), path};
  changes_file c;
  r.next();
  // v3 implies v2, so a version 3 file also reads records_taken below.
  const bool v3 = r.line == "zel-backup changes 3", v2 = v3 || r.line == "zel-backup changes 2";
  if (!v2 && r.line != "zel-backup changes 1") r.bad("unknown first line (version 1, 2 or 3 expected)");
  c.device = r.value("device");
  if (c.device.empty()) r.bad("no device");
  c.device_bytes = r.number_of(r.value("device_bytes"), UINT64_MAX);
  c.chunk_bytes = (uint32_t)r.number_of(r.value("chunk_bytes"), 1u << 30);
  if (c.chunk_bytes < 512 || c.chunk_bytes % 512) r.bad("chunk_bytes is not a positive multiple of 512");
  c.session_time = (uint32_t)r.number_of(r.value("session_time"), UINT32_MAX);
  std::string t = r.value("tracking");
  if (t == "complete") {
    c.tracking_complete = true;
  } else if (t.rfind("incomplete", 0) == 0) {
    // "incomplete " is 11 characters long; a bare "incomplete" leaves the reason empty.
    c.incomplete_why = t.size() > 11 ? t.substr(11) : "";
  } else {
    r.bad("tracking is neither complete nor incomplete");
  }
  if (v2) c.records_taken = r.number_of(r.value("records_taken"), UINT64_MAX);
  if (v3) {
    c.server = r.value("server");
    if (c.server.empty() || c.server.find_first_not_of("0123456789abcdef") != std::string::npos)
      r.bad("the server is not named in hex digits");
  }
  const uint64_t chunks = (c.device_bytes + c.chunk_bytes - 1) / c.chunk_bytes;
  uint64_t n = r.number_of(r.value("chunks"), chunks), next_free = 0;
  for (uint64_t i = 0; i < n; i++) {
    r.next();
    size_t sp = r.line.find(' ');
    if (sp == std::string::npos) r.bad("a chunk line is not 'first count'");
    uint64_t first = r.number_of(r.line.substr(0, sp), chunks), count = r.number_of(r.line.substr(sp + 1), chunks);
    // Runs may touch but not overlap: after "0 4", next_free is 4, so "4 1" passes and "3 1" is
    // refused.
    if (!count || first < next_free || first + count > chunks) r.bad("chunk runs out of order or past the device");
    c.runs.push_back({first, count});
    next_free = first + count;
  }
  r.next();
  if (r.line != "end") r.bad("no end line");
  return c;
}
