// The daemon behind the xsnd nbdkit plugin: one machine booted with the host's image files as
// disks, the driver loaded, one agent process ("zel-xsnd") driving the control device for the
// server's whole life, one client process ("nbd-client") whose threads do the origins' I/O, and
// one reader of the agent's kind ("zel-xsnd-read") whose threads read the snapshot exports.
//
// Exports. Every disk and partition by node name ("sda", "sda1"), read-write through the block
// layer and so through the driver's hook; "xsnN" for each session started here, read-only, as
// long as the session exists. The origin devices stay open in the client process while the
// daemon serves, each with the stand-in file system mounted on it (unused: the driver takes
// snapshots of mounted devices only). A connection already open on a stopped session's export gets EIO.
// So does a read of a snapshot export that cannot show the frozen image: its session has become
// invalid, or the origin disk failed the read.
//
// Control protocol (the control socket, mode 0600, peers of our own user or root only): one JSON
// object per line in, one per line out, requests answered in order.
//   {"cmd":"version"}                       -> {"ok":true,"major":..,"minor":..,"maint":..,"build":..,
//                                               "version":"a.b.c.d"}
//   {"cmd":"start","device":"sda1",          -> {"ok":true,"id":1,"export":"xsn1","device":"sda1",
//    "tracking":true,"io_threads":2,            "chunk_size":65536,"sectors":S,"time":T,"tracking":true,
//    "freeze":["/mnt/x"]}                        "tracked_since":T0,"server":"<32 hex digits>"}
//                                             tracking default false, io_threads 1..16 (default 2);
//                                             freeze: host mount points frozen (fsfreeze -f) just
//                                             before the start and thawed after it, also on failure
//                                             Then client writes under way are waited for and new
//                                             ones held until the snapshot has begun.
//                                             tracked_since (when the device is tracked): the time
//                                             of this server's first tracking start on it; writes
//                                             before then are in no record. server: names this
//                                             run of the server (random at each boot), so that a
//                                             chain begun on an earlier run is told apart.
//   {"cmd":"stop","id":1}                   -> {"ok":true,"id":1}
//   {"cmd":"list"}                          -> {"ok":true,"sessions":[{"id","export","device","time",
//                                               "mode","error","changed_blocks"},...]}
//   {"cmd":"status","id":1}                 -> {"ok":true,"id","device","valid","error","reason",
//                                               "chunks_preserved","chunks_total","preserved_share",
//                                               "backing_bytes"}
//   {"cmd":"changes","id":1 | "device":"sda1","max":N,"wait":false}
//                                           -> {"ok":true,"device":"sda1","records":[{"start","count"}],
//                                               "tracking":0|1,"inqueue":n,"taken_before":k}
//       The device's change records (sectors relative to the device), drained; max 1..65536
//       (default 4096). wait:true waits for the driver to queue records (until "unblock", or
//       a tracking "start", which first takes in what is queued and whether records were lost);
//       a "changes" without wait meanwhile is served, and the wait goes on.
//       The driver's "records lost" is one flag for every tracked device: it reaches every
//       device's next answer as "tracking":0.
//       Records of other devices drained from the driver's one queue are kept here for their
//       device; records not delivered to a client that went away are kept too.
//       taken_before: how many records of the device this server had handed out to clients
//       before this reply's (a count that only grows while the server runs; a reply whose
//       write to its client failed counts too); after it, taken_before + the records' number,
//       + 1 when the reply says "tracking":0 (a report of lost records counts as handed out).
//       A backup chain checks it: a drain by anyone else between its runs took writes it needs,
//       or the news that some were lost.
//   {"cmd":"unblock"}                       -> {"ok":true}   releases a waiting "changes"
//   {"cmd":"locks"}                         -> {"ok":true,"since":K}  the listing lands in the log
//                                               from line K on
//   {"cmd":"log","since":K}                 -> {"ok":true,"lines":["<6>text",...],"next":K2}
// Every failure: {"ok":false,"error":"text"} and, when the driver refused, "result": its value.
// A line that is not a JSON object, an unknown "cmd", a field of the wrong type or out of range
// is refused the same way; the connection stays usable (a line over 1 MiB ends it).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

const int xsnd_default_disk_threads = 4;

struct xsnd_config {
  std::vector<std::string> disks;  // image files: sda, sdb, ...
  std::string control;             // control socket path; empty: none
  std::string backing;             // directory of the backing files; empty: a private temporary one
  // Completion threads of each image disk (1 .. machine::image_threads_max): the transfers of
  // several NBD requests then reach the image file side by side.
  int disk_threads = xsnd_default_disk_threads;
};

struct xsnd_export;
class xsnd_daemon;

// What the plugin holds per connection.
struct xsnd_handle {
  std::shared_ptr<xsnd_export> exp;
};

// Boots the daemon (once per process, after nbdkit forked): null with the reason on failure.
xsnd_daemon *xsnd_boot(const xsnd_config &cfg, std::string *why);
// Stops the control socket and every session, unloads the driver, shuts the machine down and
// hands the kernel log of the shutdown to log(level, line). Called on the thread that booted.
void xsnd_shutdown(xsnd_daemon *d, const std::function<void(int, const std::string &)> &log);

// Exports by name, in order: disks and partitions, then sessions.
std::vector<std::string> xsnd_exports(xsnd_daemon *d);
// Null when no such export exists (now).
std::shared_ptr<xsnd_export> xsnd_find(xsnd_daemon *d, const std::string &name);
bool xsnd_writable(const xsnd_export &e);
uint64_t xsnd_size(const xsnd_export &e);  // bytes
// Client I/O in the client process: 0 or an errno value. The calling thread stays a thread of
// that process until it ends (it must end before xsnd_shutdown) and makes no other use of
// the machine.
int xsnd_pread(xsnd_daemon *d, xsnd_export &e, void *buf, uint32_t count, uint64_t offset);
int xsnd_pwrite(xsnd_daemon *d, xsnd_export &e, const void *buf, uint32_t count, uint64_t offset);
int xsnd_flush(xsnd_daemon *d, xsnd_export &e);

// One control request line: the reply is handed to deliver (one JSON line without the newline),
// which says whether the client got it; what a lost reply took is put back where it can be.
void xsnd_command(xsnd_daemon *d, const std::string &line, const std::function<bool(const std::string &)> &deliver);
