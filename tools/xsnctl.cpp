// xsnctl: the command-line client of a running xsnd's control socket. Tables for people,
// --json for programs (the daemon's reply, one object per line). Exit status 0 on success, 1
// when the daemon or the driver refused, 2 on a usage or connection error or a drain of change
// records cut short by a stop signal.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using json = nlohmann::json;

namespace {

// Thrown when the socket fails or a reply is not JSON. main turns it into exit status 2, while a
// refusal arrives as an ordinary reply and gives 1.
struct connection_error {
  std::string what;
};

// A stop signal (SIGINT, SIGTERM, SIGHUP) during a drain of change records ends it as a lost
// connection does: what was drained is given out, marked incomplete.
struct interrupted : connection_error {};

// Set by the handler, once catch_stop_signals has put it in place.
std::atomic<int> stop_signal{0};
static_assert(std::atomic<int>::is_always_lock_free, "a signal handler needs a lock-free flag");

void on_stop_signal(int sig) { stop_signal.store(sig, std::memory_order_relaxed); }

void catch_stop_signals() {
  struct sigaction sa = {};
  sa.sa_handler = on_stop_signal;
  sa.sa_flags = SA_RESTART;  // the wait for a reply ends at a signal and looks at the flag
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
  // An output past the file-size limit then fails its write, which is reported, instead of the
  // signal ending the process with the records it drained.
  signal(SIGXFSZ, SIG_IGN);
}

void check_interrupted() {
  if (int sig = stop_signal.load(std::memory_order_relaxed))
    throw interrupted{{std::string("interrupted by SIG") + sigabbrev_np(sig)}};
}

// Holds SIGINT, SIGTERM and SIGHUP back for its lifetime; before is the mask to let them in.
struct stop_signals_held {
  sigset_t before;
  stop_signals_held() {
    sigset_t stops;
    sigemptyset(&stops);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stops, sig);
    pthread_sigmask(SIG_BLOCK, &stops, &before);
  }
  ~stop_signals_held() { pthread_sigmask(SIG_SETMASK, &before, nullptr); }
  stop_signals_held(const stop_signals_held &) = delete;
  stop_signals_held &operator=(const stop_signals_held &) = delete;
};

class control {
 public:
  explicit control(const std::string &path) {
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    // The path must be shorter than sun_path: the zeroed address then keeps a terminating NUL
    // after the copied bytes.
    if (path.size() >= sizeof addr.sun_path) throw connection_error{path + ": path too long"};
    memcpy(addr.sun_path, path.c_str(), path.size());
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0 || connect(fd_, (const struct sockaddr *)&addr, sizeof addr) != 0)
      throw connection_error{path + ": " + strerror(errno)};
  }
  ~control() {
    if (fd_ >= 0) close(fd_);
  }
  control(const control &) = delete;
  control &operator=(const control &) = delete;

  // dump() without indentation gives a single line and escapes newlines inside strings, as
  // call_line's framing needs.
  json call(const json &req) { return json::parse(call_line(req.dump())); }

  // One request line as it stands (no newline in it): the reply line.
  std::string call_line(const std::string &line) {
    // A stop signal must be seen however long the daemon takes (a drain that waits for records
    // may take hours): the stop signals are held back while the flag is looked at and let in
    // only inside the wait, which they then end, so none can come between the look and the wait.
    stop_signals_held held;
    std::string out = line + "\n";
    for (size_t off = 0; off < out.size();) {
      ssize_t n = send(fd_, out.data() + off, out.size() - off, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw connection_error{std::string("sending: ") + strerror(errno)};
      off += (size_t)n;
    }
    size_t nl;
    while ((nl = buf_.find('\n')) == std::string::npos) {
      if (stop_signal.load(std::memory_order_relaxed)) {
        take_sent_replies();
        if ((nl = buf_.find('\n')) != std::string::npos) break;
        check_interrupted();
      }
      struct pollfd p = {fd_, POLLIN, 0};
      int ready = ppoll(&p, 1, nullptr, &held.before);
      if (ready < 0 && errno != EINTR) throw connection_error{std::string("waiting for the reply: ") + strerror(errno)};
      if (ready <= 0) continue;
      char chunk[4096];
      ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw connection_error{"the daemon closed the connection"};
      buf_.append(chunk, (size_t)n);
    }
    std::string reply = buf_.substr(0, nl);
    buf_.erase(0, nl + 1);
    const json parsed = json::parse(reply, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) throw connection_error{"the daemon's reply is not a JSON object"};
    return reply;
  }

 private:
  // Ends the reading side, so that the daemon's sends fail from now on (it keeps the change
  // records of a reply that did not go), and takes in what it sent before.
  void take_sent_replies() {
    shutdown(fd_, SHUT_RD);
    for (;;) {
      char chunk[4096];
      ssize_t n = recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      buf_.append(chunk, (size_t)n);
    }
  }

  int fd_ = -1;
  std::string buf_;
};

// Filled by the command line for whichever subcommand is given. stop, status and changes share id,
// which works because one run takes exactly one subcommand.
struct options {
  std::string socket = "/run/xsnd.ctl";
  bool as_json = false;
  std::string device;
  bool tracking = false;
  int threads = 2;
  std::vector<std::string> freeze;
  int id = 0;
  std::string out;
  int max = 4096;
  bool wait = false;
  bool follow = false;
};

// Prints the reply (raw with --json) and gives the exit status.
int report(const options &o, const json &reply, void (*table)(const json &)) {
  // A reply without "ok" counts as refused.
  bool ok = reply.value("ok", false);
  // With --json a refusal is printed to standard output too, so a program reads an object either
  // way; the exit status still tells them apart.
  if (o.as_json) {
    std::cout << reply.dump() << "\n";
  } else if (!ok) {
    std::cerr << "xsnctl: " << reply.value("error", std::string("refused"));
    if (reply.contains("result")) std::cerr << " (driver result " << reply["result"].dump() << ")";
    // A null table means that success prints nothing.
    std::cerr << "\n";
  } else if (table) {
    table(reply);
  }
  return ok ? 0 : 1;
}

void print_start(const json &r) {
  printf("session %d: export %s of %s, %llu sectors, chunks of %u bytes, change tracking %s\n", r.value("id", 0),
         r.value("export", std::string()).c_str(), r.value("device", std::string()).c_str(),
         (unsigned long long)r.value("sectors", 0ULL), r.value("chunk_size", 0U), r.value("tracking", false) ? "on" : "off");
}

void print_list(const json &r) {
  printf("%-4s %-7s %-8s %-11s %-5s %-6s %s\n", "ID", "EXPORT", "DEVICE", "TIME", "MODE", "ERROR", "CHANGED");
  // A reply without "sessions" leaves just the heading; a field missing from a session prints as
  // its default.
  for (const json &s : r.value("sessions", json::array()))
    printf("%-4d %-7s %-8s %-11u %-5d %-6d %llu\n", s.value("id", 0), s.value("export", std::string()).c_str(),
           s.value("device", std::string()).c_str(), s.value("time", 0U), s.value("mode", 0), s.value("error", 0),
           (unsigned long long)s.value("changed_blocks", 0ULL));
}

void print_status(const json &r) {
  printf("session          %d on %s\n", r.value("id", 0), r.value("device", std::string()).c_str());
  printf("state            %s", r.value("valid", false) ? "valid" : "INVALID");
  if (!r.value("valid", false)) printf(" (error %d: %s)", r.value("error", 0), r.value("reason", std::string()).c_str());
  // The leading newline ends the state line, whether or not an error was added to it. The share is
  // a fraction: 0.25 prints as 25.00 %.
  printf("\nchunks preserved %llu of %llu (%.2f %%)\n", (unsigned long long)r.value("chunks_preserved", 0ULL),
         (unsigned long long)r.value("chunks_total", 0ULL), 100.0 * r.value("preserved_share", 0.0));
  printf("backing files    %llu bytes\n", (unsigned long long)r.value("backing_bytes", 0ULL));
}

void print_version(const json &r) { printf("xsndriver %s\n", r.value("version", std::string()).c_str()); }

void print_changes(const json &r) {
  for (const json &x : r["records"])
    printf("%llu %llu\n", (unsigned long long)x.value("start", 0ULL), (unsigned long long)x.value("count", 0ULL));
  // The warning goes to standard error, so standard output holds nothing but "start count" pairs.
  if (!r.value("tracking", 1)) fprintf(stderr, "xsnctl: records were lost: the list is incomplete\n");
}

// Whether path leads to a regular file that a machine has attached as a disk image: the machine
// holds the file's lock (flock) as long as the disk is there, here or in a server.
bool attached_image(const std::string &path) {
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  const bool locked = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && flock(fd, LOCK_SH | LOCK_NB) != 0 &&
                      errno == EWOULDBLOCK;
  close(fd);
  return locked;
}

struct output_error {
  std::string what;
};

// The file the change records go to. A regular file (or one still to be made) is replaced
// whole: the records go to a temporary file beside it (mkstemp in its directory, so that the
// rename is atomic), which is synced and renamed over it; a failure or a stop before that leaves
// the file as it was. Anything else there (a device, a pipe) is written as it stands. Made
// before anything is drained: an output that cannot be written is refused while the records
// are still the daemon's.
class records_file {
 public:
  explicit records_file(const std::string &path) : final_(path) {
    if (attached_image(path))
      throw output_error{path + ": an image in use by a machine (a disk of a running server?): " +
                         "refusing to write the records over it"};
    struct stat st;
    const bool exists = stat(path.c_str(), &st) == 0;
    if (exists && !S_ISREG(st.st_mode)) {
      // A named pipe's reader may come later: waited for in short turns, so that a stop signal
      // ends the wait.
      while ((fd_ = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0 && errno == ENXIO &&
             S_ISFIFO(st.st_mode)) {
        check_interrupted();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      if (fd_ < 0 || fcntl(fd_, F_SETFL, 0) != 0) {
        const int err = errno;
        discard();
        throw output_error{"cannot write " + path + ": " + strerror(err)};
      }
      return;
    }
    mode_t mode;
    if (exists) {
      // Replaced where a symbolic link leads, keeping its mode, as a write in place would; and
      // refused when the caller may not write it, as opening it would be.
      if (char *real = realpath(path.c_str(), nullptr)) {
        final_ = real;
        free(real);
      }
      if (faccessat(AT_FDCWD, final_.c_str(), W_OK, AT_EACCESS))
        throw output_error{"cannot write " + path + ": " + strerror(errno)};
      mode = st.st_mode & 0777;
    } else {
      const mode_t mask = umask(0);  // a new file's mode, as open with O_CREAT gives it
      umask(mask);
      mode = 0666 & ~mask;
    }
    const size_t slash = final_.rfind('/');
    dir_ = slash == std::string::npos ? "." : slash == 0 ? "/" : final_.substr(0, slash);
    const std::string base = slash == std::string::npos ? final_ : final_.substr(slash + 1);
    std::string t = (slash == std::string::npos ? std::string() : final_.substr(0, slash + 1)) + "." + base + ".XXXXXX";
    std::vector<char> name(t.begin(), t.end());
    name.push_back('\0');
    fd_ = mkostemp(name.data(), O_CLOEXEC);
    if (fd_ < 0)
      throw output_error{"cannot write " + path + ": cannot make a temporary file in " + dir_ + ": " + strerror(errno)};
    temp_ = name.data();
    if (fchmod(fd_, mode)) {
      const int err = errno;
      const std::string temp = temp_;
      discard();
      throw output_error{"cannot write " + path + ": setting the mode of " + temp + ": " + strerror(err)};
    }
  }
  ~records_file() { discard(); }
  records_file(const records_file &) = delete;
  records_file &operator=(const records_file &) = delete;

  // Writes text as the file's contents. On a failure, why says what failed and placed whether
  // the file holds the text all the same (when only the sync of its directory failed).
  bool write(const std::string &text, std::string *why, bool *placed) {
    *placed = false;
    for (size_t off = 0; off < text.size();) {
      ssize_t n = ::write(fd_, text.data() + off, text.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return failed("writing", n < 0 ? errno : ENOSPC, why);
      off += (size_t)n;
    }
    if (temp_.empty()) return close_fd() || failed("writing", errno, why);  // a device or a pipe
    if (fsync(fd_)) return failed("syncing " + temp_, errno, why);
    if (!close_fd()) return failed("writing " + temp_, errno, why);
    if (rename(temp_.c_str(), final_.c_str())) return failed("renaming " + temp_ + " onto it", errno, why);
    temp_.clear();
    *placed = true;
    // The rename is on the disk once the directory is.
    int dir = open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const bool synced = dir >= 0 && fsync(dir) == 0;
    const int err = errno;
    if (dir >= 0) close(dir);
    return synced || failed("syncing its directory " + dir_, err, why);
  }

 private:
  bool close_fd() {
    const int rc = close(fd_);
    fd_ = -1;
    return rc == 0;
  }
  static bool failed(const std::string &what, int err, std::string *why) {
    *why = what + ": " + strerror(err);
    return false;
  }
  void discard() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    if (!temp_.empty()) unlink(temp_.c_str());
    temp_.clear();
  }

  std::string final_, dir_, temp_;  // temp_: the temporary file, until it is renamed
  int fd_ = -1;
};

// All the session's change records, drained: to FILE as "start count" lines, or listed. The
// daemon forgets what it handed over, so FILE is made ready before anything is drained (and a
// disk image in use refused), a write that fails is reported with what went with it, and
// records drained before a refusal, a lost connection or a stop signal are still given out,
// marked incomplete, before the failure is reported.
int do_changes(const options &o, control &c) {
  catch_stop_signals();  // from here on a stop signal leaves no temporary file behind
  std::optional<records_file> f;
  if (!o.out.empty()) {
    try {
      f.emplace(o.out);
    } catch (const output_error &e) {
      std::cerr << "xsnctl: " << e.what << "\n";
      return 2;
    }
  }
  json all = json::array();
  json last, failed;  // failed: the refusal, or the lost connection, after records were drained
  json taken_before;  // the first reply's: the count before every record drained here
  bool lost = false, stopped = false;
  int tracking = 1;
  for (bool wait = o.wait;; wait = false) {
    json r;
    try {
      check_interrupted();
      r = c.call({{"cmd", "changes"}, {"id", o.id}, {"max", o.max}, {"wait", wait}});
    } catch (const connection_error &e) {
      if (all.empty()) throw;
      failed = {{"ok", false}, {"error", e.what}};
      lost = true;
      stopped = stop_signal.load() != 0;
      break;
    }
    if (!r.value("ok", false)) {
      if (all.empty()) return report(o, r, nullptr);
      failed = r;
      break;
    }
    last = r;
    if (taken_before.is_null() && r.contains("taken_before")) taken_before = r["taken_before"];
    for (const json &x : r["records"]) all.push_back(x);
    if (!r.value("tracking", 1)) tracking = 0;
    if (r.value("inqueue", 0) == 0 || r["records"].empty()) break;
  }
  bool cut = !failed.is_null();
  const bool reported_lost = !tracking;  // by the daemon
  if (cut) tracking = 0;
  json out = cut ? failed : last;
  out["records"] = all;
  out["tracking"] = tracking;
  if (!taken_before.is_null()) out["taken_before"] = taken_before;
  if (f) {
    std::string text = "# start_sector num_sectors: writes to " + last.value("device", std::string()) +
                       " after the snapshot";
    if (stopped)
      text += " (INCOMPLETE: " + std::string(reported_lost ? "records were lost; " : "") + failed.value("error", "") + ")";
    else if (!tracking)
      text += " (INCOMPLETE: records were lost)";
    text += "\n";
    for (const json &r : all)
      text += std::to_string(r.value("start", 0ULL)) + " " + std::to_string(r.value("count", 0ULL)) + "\n";
    std::string why;
    bool placed;
    if (!f->write(text, &why, &placed)) {
      std::cerr << "xsnctl: cannot write " << o.out << ": " << why << ": the " << all.size()
                << " change records drained " << (placed ? "are in it, but may not outlast a crash" : "are lost") << "\n";
      return 2;
    }
  }
  if (cut) {
    if (!o.as_json && o.out.empty()) print_changes(out);
    std::cerr << "xsnctl: the " << all.size() << " change records drained before the failure are given, the rest is not\n";
  }
  int status = report(o, out, o.out.empty() ? print_changes : nullptr);
  // Listed or as JSON, the records are on standard output alone: a full disk behind it loses them.
  if (o.out.empty() && (fflush(stdout) || ferror(stdout))) {
    std::cerr << "xsnctl: cannot write standard output: " << strerror(errno) << ": the " << all.size()
              << " change records drained are lost\n";
    return 2;
  }
  return lost ? 2 : status;
}

// Request lines from standard input sent as they are, each reply printed: 1 when any was refused.
int do_raw(control &c) {
  std::string line;
  int rc = 0;
  // A refused line does not stop the run: the remaining lines are still sent, and rc remembers the
  // refusal. An empty line is sent like the others.
  while (std::getline(std::cin, line)) {
    std::string reply = c.call_line(line);
    std::cout << reply << "\n";
    if (!json::parse(reply).value("ok", false)) rc = 1;
  }
  return rc;
}

// Reads the log from position 0 and carries each reply's "next" into the following request, so
// lines already printed are not asked for again. With --follow it polls until a request is refused
// or the connection fails.
int do_log(const options &o, control &c) {
  unsigned long since = 0;
  for (;;) {
    json r = c.call({{"cmd", "log"}, {"since", since}});
    if (!r.value("ok", false)) return report(o, r, nullptr);
    for (const json &l : r["lines"]) {
      // dump() prints the line as a quoted JSON string with its escapes; get() gives the bare
      // text.
      if (o.as_json)
        std::cout << l.dump() << "\n";
      else
        std::cout << l.get<std::string>() << "\n";
    }
    // Output to a pipe is buffered in blocks, so without the flush someone following the log
    // through one would see new lines late.
    std::cout.flush();
    // A reply without "next" leaves the position where it was.
    since = r.value("next", since);
    if (!o.follow) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

}  // namespace

int main(int argc, char **argv) {
  options o;
  CLI::App app{"xsnctl: commands to a running xsnd server through its control socket"};
  app.add_option("-s,--socket", o.socket, "the control socket (control= of the plugin)")->capture_default_str();
  app.add_flag("--json", o.as_json, "print the daemon's replies as JSON lines");
  // Exactly one subcommand is required, so front() below has an element to give.
  app.require_subcommand(1);
  auto *start = app.add_subcommand("start", "start a snapshot of a device (a disk or partition name)");
  start->add_option("device", o.device, "device, such as sda1")->required();
  start->add_flag("--tracking", o.tracking, "record the device's writes from now on");
  start->add_option("--threads", o.threads, "IO threads lent to the session")->check(CLI::Range(1, 16))->capture_default_str();
  start->add_option("--freeze", o.freeze, "host mount point to freeze around the start (repeatable)");
  auto *stop = app.add_subcommand("stop", "stop a session");
  stop->add_option("id", o.id, "session id")->required()->check(CLI::PositiveNumber);
  app.add_subcommand("list", "list the sessions");
  auto *status = app.add_subcommand("status", "a session's state, preserved chunks and backing bytes");
  status->add_option("id", o.id, "session id")->required()->check(CLI::PositiveNumber);
  auto *changes = app.add_subcommand("changes", "drain the change records of a session's device");
  changes->add_option("id", o.id, "session id")->required()->check(CLI::PositiveNumber);
  changes->add_option("-o,--output", o.out, "write the records to FILE");
  changes->add_option("--max", o.max, "records per request")->check(CLI::Range(1, 65536));
  changes->add_flag("--wait", o.wait, "wait for records first (until an unblock)");
  auto *log = app.add_subcommand("log", "print the kernel log");
  log->add_flag("-f,--follow", o.follow, "keep printing new lines");
  app.add_subcommand("version", "the driver's version");
  app.add_subcommand("unblock", "release a waiting change-record reader");
  app.add_subcommand("locks", "ask the driver's watchdog for a lock listing (see log)");
  app.add_subcommand("raw", "send request lines from standard input as they are; print the replies");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError &e) {
    // exit() prints the help or the error. It returns 0 for --help; the library's various error
    // codes all become 2, the status for usage errors.
    int rc = app.exit(e);
    return rc ? 2 : 0;
  }
  try {
    // Connects only after the arguments have parsed, so help and usage errors need no running
    // daemon.
    control c(o.socket);
    std::string verb = app.get_subcommands().front()->get_name();
    if (verb == "start") {
      json req = {{"cmd", "start"}, {"device", o.device}, {"tracking", o.tracking}, {"io_threads", o.threads}};
      // The key is left out when no mount point was given, so the request carries no empty list.
      if (!o.freeze.empty()) req["freeze"] = o.freeze;
      return report(o, c.call(req), print_start);
    }
    // The lambda captures nothing, which lets it convert to the plain function pointer that report
    // takes.
    if (verb == "stop") return report(o, c.call({{"cmd", "stop"}, {"id", o.id}}), [](const json &r) {
      printf("session %d stopped\n", r.value("id", 0));
    });
    if (verb == "list") return report(o, c.call({{"cmd", "list"}}), print_list);
    if (verb == "status") return report(o, c.call({{"cmd", "status"}, {"id", o.id}}), print_status);
    if (verb == "changes") return do_changes(o, c);
    if (verb == "log") return do_log(o, c);
    if (verb == "raw") return do_raw(c);
    if (verb == "version") return report(o, c.call({{"cmd", "version"}}), print_version);
    if (verb == "locks") return report(o, c.call({{"cmd", "locks"}}), [](const json &r) {
      printf("lock listing asked for: xsnctl log shows it from line %llu\n", (unsigned long long)r.value("since", 0ULL));
    });
    // Of the subcommands above, only unblock gets here: its name is also the command sent. A new
    // subcommand without a branch of its own would do the same, sending no options and printing
    // nothing on success unless --json is given.
    return report(o, c.call({{"cmd", verb}}), nullptr);
  } catch (const connection_error &e) {
    std::cerr << "xsnctl: " << e.what << "\n";
    return 2;
  }
}
