// Output files: temporary names are made by mkstemp/mkdtemp only, so a name nobody could
// predict is what gets created; renames replace a final path without following what is there.
#include "tools/zel_backup/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <algorithm>
#include <atomic>

#include "machine/host_dir.h"

// Writes outputs under temporary names, tracks them for cleanup, turns stop signals into
// exceptions, and checks and reads files. An output_file goes from its constructor through
// pwrite_all to commit, which renames it; write_behind borrows its descriptor meanwhile and must
// be destroyed before that descriptor is closed. Objects list their paths in the shared
// temporaries and take them off once removed or renamed, so abandon_run finds what is left. That
// list has no lock, while stop_signal is atomic.
void throw_errno(const std::string &what, int err) { throw zb_error(what + ": " + strerror(err)); }

zb_interrupted::zb_interrupted(int sig)
    : zb_error(std::string("interrupted by SIG") + sigabbrev_np(sig)), signal(sig) {}

namespace {

// Set by the handler, read by every thread of the copy: a lock-free atomic is safe for both.
std::atomic<int> stop_signal{0};
static_assert(std::atomic<int>::is_always_lock_free, "a signal handler needs a lock-free flag");

// The flag is never cleared, so after one signal every later check_interrupted throws; a second
// signal only replaces the number.
void on_stop_signal(int sig) { stop_signal.store(sig, std::memory_order_relaxed); }

// What abandon_run removes: the temporary files and private directories of this run.
std::vector<std::string> temporaries;

void forget(const std::string &path) {
  for (auto it = temporaries.begin(); it != temporaries.end(); ++it)
    if (*it == path) {
      temporaries.erase(it);
      return;
    }
}

std::string dir_of(const std::string &path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string base_of(const std::string &path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A new file beside path, named .<name>.XXXXXX, opened for writing: its descriptor.
int make_temp_beside(const std::string &path, std::string *temp) {
  std::string t = dir_of(path) + "/." + base_of(path) + ".partial.XXXXXX";
  std::vector<char> name(t.begin(), t.end());
  name.push_back('\0');
  int fd = mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) throw_errno(path + ": cannot make its temporary file in " + dir_of(path), errno);
  *temp = name.data();
  return fd;
}

// Whether the regular file at path is an image a machine has attached: it holds the file's lock
// (flock) as long as the disk is there, here or in a server.
bool attached_image(const std::string &path) {
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  const bool locked = flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  close(fd);
  return locked;
}

// Makes a rename durable by syncing the directory that holds the name. Errors are ignored: the
// rename has already happened by then.
void fsync_dir(const std::string &path) {
  int fd = open(dir_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

}  // namespace

void catch_stop_signals() {
  struct sigaction sa = {};
  sa.sa_handler = on_stop_signal;
  sa.sa_flags = SA_RESTART;  // the machine's host calls go on; the run checks the flag
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGHUP, &sa, nullptr);  // a closed terminal: the run still cleans up after itself
  // An output past the file-size limit then fails its write with EFBIG, which the run reports
  // and cleans up after, instead of the signal killing the process with its partial files.
  signal(SIGXFSZ, SIG_IGN);
}

void check_interrupted() {
  if (int sig = stop_signal.load(std::memory_order_relaxed)) throw zb_interrupted(sig);
}

bool stop_requested() { return stop_signal.load(std::memory_order_relaxed) != 0; }

void sleep_interruptibly(double seconds) {
  while (seconds > 0) {
    check_interrupted();
    // 0.05 seconds is slept as 0.02, 0.02 and 0.01. A slice cut short by a stop signal still
    // counts as slept, but the next check throws.
    double slice = seconds < 0.02 ? seconds : 0.02;
    struct timespec ts = {0, (long)(slice * 1e9)};
    nanosleep(&ts, nullptr);
    seconds -= slice;
  }
  check_interrupted();
}

void abandon_run(const std::string &why) {
  fprintf(stderr, "zel-backup: %s\n", why.c_str());
  // Files first, then the directories they were in.
  for (const std::string &t : temporaries) unlink(t.c_str());
  // One list serves both loops: unlink fails on a directory and rmdir on a file, and both failures
  // are ignored.
  for (const std::string &t : temporaries) rmdir(t.c_str());
  fflush(nullptr);
  // _exit runs no destructors and does not flush stdio, hence the fflush before it.
  _exit(1);
}

private_dir::private_dir() {
  const char *tmp = getenv("TMPDIR");
  std::string t = std::string(tmp && *tmp ? tmp : "/tmp") + "/zel-backup.XXXXXX";
  std::vector<char> name(t.begin(), t.end());
  name.push_back('\0');
  if (!mkdtemp(name.data())) throw_errno("cannot make a private directory in " + dir_of(t), errno);
  std::string why;
  if (!host_dir_private(name.data(), &path_, &why)) {
    rmdir(name.data());
    throw zb_error(std::string("the private directory ") + name.data() + ": " + why);
  }
  temporaries.push_back(path_);
}

// rmdir removes only an empty directory, so the files go first. A name handed out by file() but
// never created just makes unlink fail.
private_dir::~private_dir() {
  for (const std::string &f : files_) {
    unlink(f.c_str());
    forget(f);
  }
  rmdir(path_.c_str());
  forget(path_);
}

std::string private_dir::file(const std::string &name) {
  files_.push_back(path_ + "/" + name);
  temporaries.push_back(files_.back());
  return files_.back();
}

output_file::output_file(const std::string &path) : path_(path) {
  fd_ = make_temp_beside(path, &temp_);
  temporaries.push_back(temp_);
}

// After a successful commit temp_ is empty, so the finished output stays.
output_file::~output_file() {
  if (fd_ >= 0) close(fd_);
  if (!temp_.empty()) {
    unlink(temp_.c_str());
    forget(temp_);
  }
}

// Explicit positions leave no shared file offset, so the copy's readers can call this at once for
// separate pieces. After a short write, say 4096 of 65536 bytes, the loop goes on with the other
// 61440 at pos + 4096.
void output_file::pwrite_all(const void *buf, size_t len, off_t pos) {
  const char *p = (const char *)buf;
  while (len) {
    ssize_t n = ::pwrite(fd_, p, len, pos);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw_errno("writing " + path_, n < 0 ? errno : ENOSPC);
    p += n, len -= (size_t)n, pos += n;
  }
}

// Growing the file leaves a hole that reads as zeros, which lets copy_ranges skip pieces of zeros.
void output_file::truncate(off_t size) {
  if (ftruncate(fd_, size)) throw_errno("sizing " + path_, errno);
}

void output_file::sync() {
  if (fsync(fd_)) throw_errno("writing " + path_, errno);
}

void output_file::commit() {
  // The data must reach the disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  sync();
  if (close(fd_)) {
    // Marked closed even on failure, so the destructor does not close a number that another thread
    // may have reused by then.
    fd_ = -1;
    throw_errno("writing " + path_, errno);
  }
  fd_ = -1;
  if (rename(temp_.c_str(), path_.c_str())) throw_errno("renaming onto " + path_, errno);
  forget(temp_);
  temp_.clear();
  fsync_dir(path_);
}

write_behind::write_behind(const output_file &out, uint64_t writeback_every) : every_(writeback_every) {
  const int fd = out.fd();
  thread_ = std::thread([this, fd] {
    std::unique_lock<std::mutex> g(lock_);
    for (;;) {
      // With every_ at 8 MiB the first start comes at 8 MiB. If the writers reach 30 MiB while it
      // waits, started_ jumps to 30 and the next is due at 38.
      wake_.wait(g, [&] { return ending_ || written_ >= started_ + every_; });
      if (ending_) return;
      started_ = written_;
      // wrote() takes this lock, so holding it during the call would make the writers wait for the
      // disk.
      g.unlock();
      // Only a start: a failure to write shows again at the sync, which reports it.
      (void)sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
      g.lock();
    }
  });
}

write_behind::~write_behind() {
  {
    // Setting the flag under the lock keeps the thread from missing the wake-up between testing
    // its condition and waiting.
    std::lock_guard<std::mutex> g(lock_);
    ending_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void write_behind::wrote(uint64_t bytes) {
  std::lock_guard<std::mutex> g(lock_);
  written_ += bytes;
  if (written_ >= started_ + every_) wake_.notify_one();
}

void check_output_path(const std::string &path, const std::string &what) {
  if (path.empty()) throw zb_error(what + ": no path given");
  // The absolute directory, with its symbolic links resolved: the file itself may not exist yet.
  char *dir = realpath(dir_of(path).c_str(), nullptr);
  if (!dir) throw_errno(what + " " + path, errno);
  std::string where = dir;
  free(dir);
  if (where == "/dev" || where.rfind("/dev/", 0) == 0)
    throw zb_error(what + " " + path + ": refusing to write under /dev/, where the names are devices");
  // Told before the snapshot, not when the output is made after a copy that took hours.
  if (faccessat(AT_FDCWD, where.c_str(), W_OK | X_OK, AT_EACCESS))
    throw_errno(what + " " + path + ": cannot make a file in " + where, errno);
  struct stat st;
  const bool exists = lstat(path.c_str(), &st) == 0;
  if (exists && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode))
    throw zb_error(what + " " + path + (S_ISDIR(st.st_mode) ? ": is a directory" : ": not a regular file"));
  if (exists && S_ISREG(st.st_mode) && attached_image(path))
    throw zb_error(what + " " + path + ": an image in use by a machine (a disk of a running server?): " +
                   "the rename would take the disk's file away from under it");
  if (!base_of(path).size() || base_of(path) == "." || base_of(path) == "..")
    throw zb_error(what + " " + path + ": is a directory");
}

namespace {

// The file a path names: its device and inode, or (while it does not exist) its absolute path.
std::string identity(const std::string &path, bool follow) {
  struct stat st;
  if ((follow ? stat(path.c_str(), &st) : lstat(path.c_str(), &st)) == 0)
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  char *dir = realpath(dir_of(path).c_str(), nullptr);
  std::string id = std::string(dir ? dir : dir_of(path).c_str()) + "/" + base_of(path);
  free(dir);
  return id;
}

}  // namespace

void check_distinct(const std::string &out, const std::string &what_out, const std::string &other,
                    const std::string &what_other, path_role other_role) {
  // Two outputs are compared without following links, so two links to one file count as distinct.
  // Against an input the output is also compared through its link, so a link leading to the input
  // is refused.
  if (identity(out, false) == identity(other, other_role == input_path) ||
      (other_role == input_path && identity(out, true) == identity(other, true)))
    throw zb_error(what_out + " and " + what_other + " are the same file (" + out + ")");
}

std::string read_file(const std::string &path) { return read_file_head(path, SIZE_MAX); }

std::string read_file_head(const std::string &path, size_t len) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw_errno(path, errno);
  std::string out;
  char buf[65536];
  while (out.size() < len) {
    // The cap keeps the result within len: for 70000 bytes, a full first read of 65536 leaves 4464
    // to ask for.
    ssize_t n = read(fd, buf, std::min(sizeof buf, len - out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may change errno, so the cause is saved first.
      int err = errno;
      close(fd);
      throw_errno(path, err);
    }
    if (n == 0) break;
    out.append(buf, (size_t)n);
  }
  close(fd);
  return out;
}

off_t file_size(const std::string &path) {
  struct stat st;
  if (stat(path.c_str(), &st)) throw_errno(path, errno);
  if (!S_ISREG(st.st_mode)) throw zb_error(path + ": not a regular file");
  return st.st_size;
}
