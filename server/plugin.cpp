// The nbdkit plugin xsnd: its parameters, the daemon's boot once nbdkit has forked (threads do
// not survive the fork) and its shutdown at cleanup, and the export callbacks.
//
//   nbdkit --unix SOCK xsnd.so disk=IMG [disk=IMG2 ...] [control=CTL] [backing=DIR] [disk_threads=N]
#define NBDKIT_API_VERSION 2
// nbdkit may call the callbacks below from several threads at once, even for one connection.
// Nothing here takes a lock: concurrent requests rely on the daemon's own locking.
#define THREAD_MODEL NBDKIT_THREAD_MODEL_PARALLEL
#include <nbdkit-plugin.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "machine/machine.h"
#include "server/xsnd.h"

namespace {

// Filled by xsnd_config_key while nbdkit parses its parameters, then read once by xsnd_after_fork.
xsnd_config config;
// Null until the boot succeeds and again after cleanup. The export callbacks use it unchecked,
// since nbdkit serves connections only between the two.
xsnd_daemon *daemon_ = nullptr;

// A relative path made absolute now: nbdkit changes directory to / when it goes into the
// background, before the daemon opens anything. False (with nbdkit's error) when it cannot be.
bool absolute(const char *value, std::string *out) {
  char *p = nbdkit_absolute_path(value);
  if (!p) return false;
  *out = p;
  // nbdkit_absolute_path returns malloc'd memory that the caller owns; *out already holds its own
  // copy.
  free(p);
  return true;
}

int xsnd_config_key(const char *key, const char *value) {
  if (!strcmp(key, "disk")) {
    std::string path;
    if (!absolute(value, &path)) return -1;
    // The order of the disk= parameters decides the names: the first image is sda, the second sdb.
    // The other parameters keep only their last value.
    config.disks.push_back(path);
  } else if (!strcmp(key, "control")) {
    if (!absolute(value, &config.control)) return -1;
  } else if (!strcmp(key, "backing")) {
    if (!absolute(value, &config.backing)) return -1;
  } else if (!strcmp(key, "disk_threads")) {
    char *end;
    // strtol reports overflow through errno but does not clear it on success, so an old value
    // would refuse a good number.
    errno = 0;
    long n = strtol(value, &end, 10);
    // strtol would accept leading blanks and a sign, so the first character must be a digit: "+4",
    // " 4" and "" are refused here, "4x" by *end. The range is checked on the long, before the
    // cast to int could cut it.
    if (!isdigit((unsigned char)*value) || *end || errno || n < 1 || n > machine::image_threads_max) {
      nbdkit_error("disk_threads=%s: give each disk 1 to %d completion threads", value, machine::image_threads_max);
      return -1;
    }
    config.disk_threads = (int)n;
  } else {
    nbdkit_error("unknown parameter '%s' (disk=, control=, backing=, disk_threads=)", key);
    return -1;
  }
  return 0;
}

int xsnd_config_complete() {
  if (config.disks.empty()) {
    nbdkit_error("give at least one disk=IMAGE");
    return -1;
  }
  return 0;
}

int xsnd_after_fork() {
  std::string why;
  daemon_ = xsnd_boot(config, &why);
  if (!daemon_) {
    nbdkit_error("%s", why.c_str());
    return -1;
  }
  return 0;
}

void xsnd_cleanup() {
  if (!daemon_) return;
  xsnd_shutdown(daemon_, [](int level, const std::string &line) {
    // Kernel levels run from 0, the most severe; 3 is an error and 4 a warning, so warnings and
    // below show only in nbdkit's debug output.
    if (level <= 3)
      nbdkit_error("kernel: %s", line.c_str());
    else
      nbdkit_debug("kernel: %s", line.c_str());
  });
  daemon_ = nullptr;
}

int xsnd_list_exports(int readonly, int is_tls, struct nbdkit_exports *exports) {
  for (const std::string &name : xsnd_exports(daemon_))
    if (nbdkit_add_export(exports, name.c_str(), nullptr) == -1) return -1;
  return 0;
}

const char *xsnd_default_export(int readonly, int is_tls) { return "sda"; }

void *xsnd_open(int readonly) {
  const char *name = nbdkit_export_name();
  // The fallback must be the name xsnd_default_export gives.
  std::string want = name && *name ? name : "sda";
  auto exp = xsnd_find(daemon_, want);
  if (!exp) {
    nbdkit_error("no export '%s'", want.c_str());
    return nullptr;
  }
  // The handle's shared_ptr keeps the export object alive while the connection is open, even after
  // its session has been stopped.
  return new xsnd_handle{exp};
}

void xsnd_close(void *handle) { delete (xsnd_handle *)handle; }

xsnd_export &exp_of(void *handle) { return *((xsnd_handle *)handle)->exp; }

int64_t xsnd_get_size(void *handle) { return (int64_t)xsnd_size(exp_of(handle)); }
int xsnd_can_write(void *handle) { return xsnd_writable(exp_of(handle)); }
int xsnd_can_flush(void *handle) { return xsnd_writable(exp_of(handle)); }
// With emulation nbdkit follows a FUA write with a flush, which is why xsnd_pwrite_cb can ignore
// its flags.
int xsnd_can_fua(void *handle) { return xsnd_writable(exp_of(handle)) ? NBDKIT_FUA_EMULATE : NBDKIT_FUA_NONE; }
// Every connection reaches the same device, and a flush syncs the whole image.
int xsnd_can_multi_conn(void *handle) { return 1; }

// Turns the daemon's 0 or errno value into nbdkit's convention: 0, or -1 with the error set for
// the client's reply.
int result(int err) {
  if (!err) return 0;
  nbdkit_set_error(err);
  return -1;
}

int xsnd_pread_cb(void *handle, void *buf, uint32_t count, uint64_t offset, uint32_t flags) {
  return result(xsnd_pread(daemon_, exp_of(handle), buf, count, offset));
}

int xsnd_pwrite_cb(void *handle, const void *buf, uint32_t count, uint64_t offset, uint32_t flags) {
  return result(xsnd_pwrite(daemon_, exp_of(handle), buf, count, offset));
}

int xsnd_flush_cb(void *handle, uint32_t flags) { return result(xsnd_flush(daemon_, exp_of(handle))); }

// Must stay defined above plugin: make_plugin stores help.c_str() during static initialization,
// which runs in order of definition within a file.
const std::string help = "disk=IMAGE      (repeatable) a raw image file, attached as sda, sdb, ...\n"
                         "control=SOCKET  the control socket (JSON lines)\n"
                         "backing=DIR     directory of the snapshots' backing files\n"
                         "disk_threads=N  completion threads of each disk, serving requests side by side: 1 to " +
                         std::to_string(machine::image_threads_max) + " (default " +
                         std::to_string(xsnd_default_disk_threads) + ")";

struct nbdkit_plugin make_plugin() {
  struct nbdkit_plugin p = {};
  p.name = "xsnd";
  p.longname = "xsndriver machine server";
  p.version = "1.0";
  p.description = "Serves the disks of a machine running the snapshot driver, and its snapshots";
  p.config = xsnd_config_key;
  p.config_complete = xsnd_config_complete;
  p.config_help = help.c_str();
  // Lets a bare argument stand for a disk: "xsnd.so a.img" means disk=a.img.
  p.magic_config_key = "disk";
  p.after_fork = xsnd_after_fork;
  p.cleanup = xsnd_cleanup;
  p.list_exports = xsnd_list_exports;
  p.default_export = xsnd_default_export;
  p.open = xsnd_open;
  p.close = xsnd_close;
  p.get_size = xsnd_get_size;
  p.can_write = xsnd_can_write;
  p.can_flush = xsnd_can_flush;
  p.can_fua = xsnd_can_fua;
  p.can_multi_conn = xsnd_can_multi_conn;
  p.pread = xsnd_pread_cb;
  p.pwrite = xsnd_pwrite_cb;
  p.flush = xsnd_flush_cb;
  return p;
}

struct nbdkit_plugin plugin = make_plugin();

}  // namespace

NBDKIT_REGISTER_PLUGIN(plugin)
