// Files of a backup run: the private working directory, output files that appear only when
// complete, and the checks that keep output away from places it must not go. Every failure is
// a zb_error naming the path and the cause. Not thread-safe: one run owns its objects.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// A failure of the run with the message the user sees.
struct zb_error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A run ended by SIGINT, SIGTERM or SIGHUP: the process exits with 128 + signal after cleaning
// up.
struct zb_interrupted : zb_error {
  int signal;
  explicit zb_interrupted(int sig);
};

// "path: strerror(err)" as a zb_error.
[[noreturn]] void throw_errno(const std::string &what, int err);

// A directory of the caller's alone (mkdtemp, mode 0700) under $TMPDIR or /tmp, removed with
// the files made in it when the object goes.
class private_dir {
 public:
  private_dir();
  ~private_dir();
  private_dir(const private_dir &) = delete;
  private_dir &operator=(const private_dir &) = delete;
  const std::string &path() const { return path_; }
  // The path of a new file name in the directory; the file is removed with the directory.
  std::string file(const std::string &name);

 private:
  std::string path_;
  std::vector<std::string> files_;
};

// An output file written under a temporary name beside its final one (mkstemp in the same
// directory, so nothing planted at a predictable name is followed) and renamed over the final
// path only by commit(), after fsync. Without commit the temporary file is removed: a failed
// or interrupted run leaves no partial output behind.
class output_file {
 public:
  explicit output_file(const std::string &path);
  ~output_file();
  output_file(const output_file &) = delete;
  output_file &operator=(const output_file &) = delete;
  int fd() const { return fd_; }
  const std::string &temp_path() const { return temp_; }
  void pwrite_all(const void *buf, size_t len, off_t pos);
  void truncate(off_t size);
  void sync();    // fsync: what is written is on the disk, still under the temporary name
  void commit();  // sync, rename onto the final path, fsync of the directory

 private:
  std::string path_, temp_;
  int fd_ = -1;
};

// Writes an output's pages to the disk while it is still being written, so that its sync at the
// end finds little left: after every writeback_every bytes written (wrote()), a thread of its
// own starts the write-out of the whole file (starting it can wait for the disk; the writers do
// not). Thread-safe; the destructor ends the thread.
class write_behind {
 public:
  explicit write_behind(const output_file &out, uint64_t writeback_every = 8 << 20);
  ~write_behind();
  write_behind(const write_behind &) = delete;
  write_behind &operator=(const write_behind &) = delete;
  void wrote(uint64_t bytes);

 private:
  std::mutex lock_;
  std::condition_variable wake_;
  uint64_t every_, written_ = 0, started_ = 0;
  bool ending_ = false;
  std::thread thread_;
};

// Refuses an output path the run must not write: one under /dev/ (the machine's device nodes),
// one in a directory the caller may not make files in, an existing directory, a non-regular file, or an image a machine has attached (a server's
// disk, which the rename would replace). what names the output in the message.
void check_output_path(const std::string &path, const std::string &what);
// Refuses an output path that names the same file as another output or an input. An output's
// own name is what its rename replaces (a link there is replaced, not followed); an input is
// the file it leads to.
enum path_role { output_path, input_path };
void check_distinct(const std::string &out, const std::string &what_out, const std::string &other,
                    const std::string &what_other, path_role other_role);

// Catches SIGINT, SIGTERM and SIGHUP; the run notices them at its next step (check_interrupted).
// Ignores SIGXFSZ, so that an output over the file-size limit is a write error.
void catch_stop_signals();
// Throws zb_interrupted when a stop signal has arrived.
void check_interrupted();
// Whether a stop signal has arrived.
bool stop_requested();
// Sleeps for seconds in short slices, throwing zb_interrupted when a stop signal arrives.
void sleep_interruptibly(double seconds);

// The last resort when the run cannot be taken down in order (a snapshot that refuses to
// stop keeps its IO threads serving): prints why, removes every temporary file and private
// directory still in place, and exits with status 1 at once.
[[noreturn]] void abandon_run(const std::string &why);

// The whole of a small file, or a zb_error.
std::string read_file(const std::string &path);
// The first len bytes of a file (fewer when it is shorter), or a zb_error.
std::string read_file_head(const std::string &path, size_t len);
// The size of a regular file, or a zb_error.
off_t file_size(const std::string &path);
