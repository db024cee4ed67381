// The xsnd server as a source.
#include "tools/zel_backup/remote.h"

#include <libnbd.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>
#include <nlohmann/json.hpp>

#include "tools/zel_backup/files.h"

using nlohmann::json;

namespace {

// Parses without exceptions, so malformed text comes back as a discarded value and ends in the
// same zb_error as valid JSON that is not an object. A reply without an ok member counts as a
// refusal. what only names the request in the messages.
json reply_of(const std::string &line, const std::string &what) {
  json r = json::parse(line, nullptr, false);
  if (r.is_discarded() || !r.is_object()) throw zb_error("the server's reply to " + what + " is not a JSON object");
  if (!r.value("ok", false))
    throw zb_error("the server refused " + what + ": " + (r.contains("error") && r["error"].is_string()
                                                              ? r["error"].get<std::string>()
                                                              : std::string("no reason given")));
  return r;
}

}  // namespace

remote_source::remote_source(const std::string &control, const std::string &nbd_socket, const std::string &device)
    : control_(control), nbd_socket_(nbd_socket), device_(device) {
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  // The comparison is >= because the terminating zero needs a byte too: with the 108-byte sun_path
  // of Linux, the longest path accepted has 107 characters. The copy below takes size() + 1 bytes
  // for that reason.
  if (control.size() >= sizeof addr.sun_path) throw zb_error(control + ": socket path too long");
  memcpy(addr.sun_path, control.c_str(), control.size() + 1);
  fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw_errno("socket", errno);
  // A constructor that throws gets no destructor call, so the socket is closed here. errno is
  // saved first because close may overwrite it.
  if (connect(fd_, (struct sockaddr *)&addr, sizeof addr)) {
    int err = errno;
    close(fd_);
    throw_errno("cannot connect to the server's control socket " + control, err);
  }
}

// stop() can throw, and an exception leaving a destructor would end the process, so the failure is
// only printed. The socket is closed last because stop() still sends its command over it.
remote_source::~remote_source() {
  try {
    stop();
  } catch (const std::exception &e) {
    fprintf(stderr, "zel-backup: %s\n", e.what());
  }
  close(fd_);
}

std::string remote_source::command(const std::string &request, bool interruptible) {
  if (out_of_step_) throw zb_error("the server's control socket " + control_ + " did not answer an earlier request");
  // Checked before anything is sent: an interruption here leaves no unanswered request, so the
  // connection stays usable for the stop command.
  if (interruptible) check_interrupted();
  std::string line = request + "\n";
  // send may take only part of the line, so off advances until all of it is written. MSG_NOSIGNAL
  // turns a peer that has gone into an error return instead of a SIGPIPE.
  for (size_t off = 0; off < line.size();) {
    ssize_t n = send(fd_, line.data() + off, line.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw_errno("writing to the server's control socket " + control_, errno);
    off += (size_t)n;
  }
  // The signal handler restarts recv, so the wait is in short polls: a stop signal is noticed
  // while the server takes its time. Its reply still gets a second to come, so that the
  // connection stays in step with the requests when it does.
  std::optional<std::chrono::steady_clock::time_point> signalled;
  for (;;) {
    // Looked at before polling, since a whole line may already be buffered and poll would not
    // report it. Bytes after the newline stay in pending_ for the next call.
    size_t nl = pending_.find('\n');
    if (nl != std::string::npos) {
      std::string reply = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return reply;
    }
    if (interruptible && stop_requested()) {
      const auto now = std::chrono::steady_clock::now();
      // The second counts from the first pass that sees the stop request, and a reply completed
      // within it is still returned normally.
      if (!signalled) signalled = now;
      if (now - *signalled >= std::chrono::seconds(1)) {
        out_of_step_ = true;
        check_interrupted();
      }
    }
    struct pollfd p = {fd_, POLLIN, 0};
    int ready = poll(&p, 1, 50);
    if (ready < 0 && errno != EINTR) throw_errno("reading the server's control socket " + control_, errno);
    if (ready <= 0) continue;
    char buf[65536];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw_errno("reading the server's control socket " + control_, errno);
    if (n == 0) throw zb_error("the server closed its control socket " + control_);
    pending_.append(buf, (size_t)n);
  }
}

// Fetches batches of at most 4096 records without waiting, until the server reports an empty queue
// or sends an empty batch. Each batch's taken_before must equal the count expected after the
// previous one: if the first starts at 100 and brings 3 records, the next must say 103; any other
// number means another client took some, and whole becomes false.
drain_result remote_source::drain(const record_sink &sink) {
  const int max = 4096;
  drain_result d;
  for (bool first = true;; first = false) {
    json r = reply_of(command(json{{"cmd", "changes"}, {"device", device_}, {"max", max}, {"wait", false}}.dump()),
                      "the change records");
    // Without the count, records another client took cannot be told from none.
    if (!r.contains("taken_before") || !r["taken_before"].is_number_unsigned())
      throw zb_error("the server does not say how many change records of " + device_ +
                     " it handed out (taken_before): it is older than this zel-backup");
    const uint64_t before = r["taken_before"].get<uint64_t>();
    if (first)
      d.taken_before = before;
    else if (before != d.taken_after)
      d.whole = false;
    // Anything but tracking 1, a missing member included, counts as lost records. One such batch
    // makes complete false for the entire drain.
    const bool lost = r.value("tracking", 0) != 1;
    d.complete &= !lost;
    const json &records = r.value("records", json::array());
    for (const json &rec : records) sink(rec.at("start").get<uint64_t>(), rec.at("count").get<uint64_t>());
    // A report of lost records counts as one handed out.
    d.taken_after = before + records.size() + (lost ? 1 : 0);
    if (r.value("inqueue", 0) == 0 || records.empty()) return d;
  }
}

snapshot_info remote_source::start(int io_threads) {
  json r = reply_of(
      command(json{{"cmd", "start"}, {"device", device_}, {"tracking", true}, {"io_threads", io_threads}}.dump()),
      "the snapshot of " + device_);
  snapshot_info info;
  // id_ is set before the other members are read and before the NBD connection is made, so if any
  // of that throws, stop() still knows which snapshot to end.
  info.id = id_ = r.at("id").get<int>();
  info.bytes = r.at("sectors").get<uint64_t>() * 512;
  info.chunk_bytes = r.at("chunk_size").get<uint32_t>();
  info.time = r.value("time", 0u);
  // A server that does not say is not trusted to have tracked the device before this start.
  info.tracked_since = r.value("tracked_since", UINT32_MAX);
  info.server = r.value("server", "");
  export_ = r.at("export").get<std::string>();
  // Must be set before connect_export(), which compares the export's size with it.
  bytes_ = info.bytes;
  nbd_ = connect_export();
  return info;
}

// The caller owns the returned handle. The error text is copied before nbd_close, as libnbd keeps
// it only until a later call.
struct nbd_handle *remote_source::connect_export() const {
  struct nbd_handle *h = nbd_create();
  if (!h || nbd_set_export_name(h, export_.c_str()) || nbd_connect_unix(h, nbd_socket_.c_str())) {
    std::string why = nbd_get_error() ? nbd_get_error() : "?";
    if (h) nbd_close(h);
    throw zb_error("cannot read export " + export_ + " at " + nbd_socket_ + ": " + why);
  }
  int64_t size = nbd_get_size(h);
  // Also catches a failed nbd_get_size, whose -1 matches no real size.
  if (size != (int64_t)bytes_) {
    nbd_close(h);
    throw zb_error("export " + export_ + " has " + std::to_string(size) + " bytes, the snapshot " + std::to_string(bytes_));
  }
  return h;
}

// Reader 0 reads through the start's connection, every other one through a connection of its
// own (a synchronous read holds its handle). A reader whose connection fails fails its first
// read, which ends the copy like any failed read.
void remote_source::readers(int n, const reader_body &body) {
  std::vector<std::thread> threads;
  for (int k = 0; k < n; k++)
    threads.emplace_back([this, k, &body] {
      struct nbd_handle *h = nbd_;
      std::string failed;
      // An exception leaving a thread would end the process, so the message is kept and thrown
      // from the read function, inside body, which handles its own failures.
      if (k) try {
          h = connect_export();
        } catch (const zb_error &e) {
          h = nullptr;
          failed = e.what();
        }
      body(k, [&](uint64_t pos, void *buf, size_t len) {
        if (!h) throw zb_error(failed);
        if (nbd_pread(h, buf, len, pos, 0))
          throw zb_error("reading snapshot xsn" + std::to_string(id_) + " at byte " + std::to_string(pos) + ": " +
                         (nbd_get_error() ? nbd_get_error() : "?"));
      });
      // Reader 0 borrowed nbd_, which stop() closes; the others close what they opened.
      if (k && h) {
        nbd_shutdown(h, 0);
        nbd_close(h);
      }
    });
  // The threads hold body by reference, so they must all finish before this returns.
  for (std::thread &t : threads) t.join();
}

// A status reply without a valid member is treated as an invalidated snapshot.
void remote_source::check_valid() {
  json r = reply_of(command(json{{"cmd", "status"}, {"id", id_}}.dump()), "the snapshot's status");
  if (!r.value("valid", false))
    throw zb_error("the snapshot xsn" + std::to_string(id_) + " became invalid: " + r.value("reason", std::string("?")));
}

// Closes the reading connection before asking the server to stop the snapshot. A repeated call,
// such as the destructor's, finds nothing left to do.
void remote_source::stop() {
  if (nbd_) {
    nbd_shutdown(nbd_, 0);
    nbd_close(nbd_);
    nbd_ = nullptr;
  }
  if (!id_) return;
  int id = id_;
  // Cleared before the command is sent, so a stop that throws is not sent again by a later call.
  id_ = 0;
  if (out_of_step_)
    throw zb_error("the server did not answer in time, so the snapshot xsn" + std::to_string(id) +
                   " may still run: xsnctl stop " + std::to_string(id) + " stops it");
  // Also after a stop signal: the snapshot must not be left running.
  reply_of(command(json{{"cmd", "stop"}, {"id", id}}.dump(), false), "the stop of snapshot xsn" + std::to_string(id));
}
