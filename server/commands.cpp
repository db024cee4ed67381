// The control commands: a request line checked field by field, the daemon's step run, the reply
// made. Nothing here trusts the request: every field is checked for its type and range first.
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "kernel/printk.h"
#include "server/daemon.h"

using json = nlohmann::json;

namespace {

// Thrown when the request itself is wrong, and turned into an error reply by xsnd_command. When
// the daemon or the driver refuses a valid request, the handlers build the reply with refused or
// failure instead.
struct bad_request {
  std::string what;
};

json failure(const std::string &why) { return {{"ok", false}, {"error", why}}; }

json refused(const std::string &why, int result) {
  json j = failure(why);
  j["result"] = result;
  return j;
}

// Null means the field is absent, which leaves the choice between a default and an error to the
// caller; a field of the wrong type throws, and so does an explicit JSON null. The result points
// into req and lives no longer than it.
const json *field(const json &req, const char *name, json::value_t type, const char *type_name) {
  auto it = req.find(name);
  if (it == req.end()) return nullptr;
  // The parser stores integers without a minus sign as unsigned, so an integer field has to accept
  // both kinds: 5 arrives unsigned, -5 signed. 5.0 is a float and is refused.
  bool ok = it->type() == type ||
            (type == json::value_t::number_integer && it->type() == json::value_t::number_unsigned);
  if (!ok) throw bad_request{std::string("\"") + name + "\" must be " + type_name};
  return &*it;
}

// dflt is returned as it is, without a range check, and is not used when the field is required.
long long int_field(const json &req, const char *name, long long lo, long long hi, long long dflt, bool required) {
  const json *v = field(req, name, json::value_t::number_integer, "an integer");
  if (!v) {
    if (required) throw bad_request{std::string("\"") + name + "\" is missing"};
    return dflt;
  }
  // An unsigned value is compared before it is converted, since one above the signed range would
  // turn negative: 18446744073709551615 would be read as -1 and reported or accepted as that. hi
  // must not be negative, or its own cast would become huge.
  bool too_big = v->is_number_unsigned() && v->get<unsigned long long>() > (unsigned long long)hi;
  long long n = too_big ? hi : v->get<long long>();
  if (too_big || n < lo || n > hi)
    throw bad_request{std::string("\"") + name + "\" must be " + std::to_string(lo) + ".." + std::to_string(hi)};
  return n;
}

bool bool_field(const json &req, const char *name, bool dflt) {
  const json *v = field(req, name, json::value_t::boolean, "true or false");
  return v ? v->get<bool>() : dflt;
}

// An optional field that is absent and one given as "" look the same to the caller.
std::string string_field(const json &req, const char *name, bool required) {
  const json *v = field(req, name, json::value_t::string, "a string");
  if (!v) {
    if (required) throw bad_request{std::string("\"") + name + "\" is missing"};
    return "";
  }
  return v->get<std::string>();
}

json cmd_version(xsnd_daemon *d) {
  struct version_info vi = {};
  int ret;
  {
    // The inner block ends in's life right after the driver call; ret is declared outside so that
    // the reply can be built from it afterwards.
    in_process in(d->zel);
    ret = d->ag.version(&vi);
  }
  if (ret) return refused("the driver refused GetVersion", ret);
  std::string v = std::to_string(vi.major) + "." + std::to_string(vi.minor) + "." + std::to_string(vi.maint) + "." +
                  std::to_string(vi.build);
  return {{"ok", true}, {"major", vi.major}, {"minor", vi.minor}, {"maint", vi.maint}, {"build", vi.build}, {"version", v}};
}

json cmd_start(xsnd_daemon *d, const json &req) {
  start_request sr;
  sr.device = string_field(req, "device", true);
  sr.tracking = bool_field(req, "tracking", false);
  sr.io_threads = (int)int_field(req, "io_threads", 1, 16, 2, false);
  // Without the field sr.freeze stays empty. The whole list is checked before start_session is
  // called, so one bad entry means that nothing has been started.
  if (const json *f = field(req, "freeze", json::value_t::array, "a list of mount points")) {
    if (f->size() > 16) throw bad_request{"\"freeze\" names more than 16 mount points"};
    for (const json &p : *f) {
      if (!p.is_string()) throw bad_request{"\"freeze\" must be a list of mount points"};
      std::string path = p.get<std::string>();
      struct stat st;
      // A relative path would depend on the daemon's working directory, so it is refused before
      // stat. stat follows links, so a link to a directory passes.
      if (path.empty() || path[0] != '/' || stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        throw bad_request{"\"freeze\": " + path + " is not a directory (an absolute path is needed)"};
      sr.freeze.push_back(path);
    }
  }
  start_reply r;
  std::string why;
  int result = 0;
  // A nonzero result is passed on beside the text; 0 means there is no code to report, and the
  // reply then has no "result".
  if (!start_session(d, sr, &r, &why, &result)) return result ? refused(why, result) : failure(why);
  json j = {{"ok", true}, {"id", r.id},         {"export", r.exp},        {"device", sr.device},
            {"chunk_size", r.chunk_size}, {"sectors", r.sectors}, {"time", r.time}, {"tracking", r.tracking}};
  // Left out when zero, so a client has to treat it as optional.
  if (r.tracked_since) j["tracked_since"] = r.tracked_since;
  j["server"] = r.server;
  return j;
}

json cmd_stop(xsnd_daemon *d, const json &req) {
  // The upper bound of 1048576 also keeps the cast to int lossless.
  int id = (int)int_field(req, "id", 1, 1 << 20, 0, true);
  std::string why;
  int result = 0;
  if (!stop_session(d, id, &why, &result)) return result ? refused(why, result) : failure(why);
  return {{"ok", true}, {"id", id}};
}

// On failure *err is a finished reply that the caller returns as it stands.
bool driver_sessions(xsnd_daemon *d, std::vector<struct session_list> *list, json *err) {
  int ret;
  {
    in_process in(d->zel);
    ret = d->ag.sessions(list);
  }
  if (ret) *err = refused("the driver refused the session list", ret);
  return !ret;
}

json cmd_list(xsnd_daemon *d) {
  std::vector<struct session_list> list;
  json err;
  if (!driver_sessions(d, &list, &err)) return err;
  json out = json::array();
  // Taken only after the driver has answered, so the lock is not held across that call. A session
  // may come or go in between, which is why one missing from the table is still listed, with an
  // empty device.
  std::lock_guard<std::mutex> g(d->tables);
  for (auto &l : list) {
    auto it = d->sessions.find(l.id);
    std::string device = it == d->sessions.end() ? "" : it->second.device;
    out.push_back({{"id", l.id},
                   {"export", "xsn" + std::to_string(l.id)},
                   {"device", device},
                   {"time", l.time},
                   {"mode", l.mode},
                   {"error", l.error},
                   {"changed_blocks", l.changed_blocks}});
  }
  return {{"ok", true}, {"sessions", out}};
}

json cmd_status(xsnd_daemon *d, const json &req) {
  int id = (int)int_field(req, "id", 1, 1 << 20, 0, true);
  std::vector<struct session_list> list;
  json err;
  if (!driver_sessions(d, &list, &err)) return err;
  const struct session_list *l = nullptr;
  // l points into list, which must not change from here on.
  for (auto &e : list)
    if (e.id == id) l = &e;
  std::string reason;
  {
    in_process in(d->zel);
    // Asked before the id is known to exist; for an unknown one the check below returns an error
    // and the reason is dropped.
    d->ag.session_error(id, &reason);
  }
  std::lock_guard<std::mutex> g(d->tables);
  auto it = d->sessions.find(id);
  // The driver's list and the daemon's table were read at different moments, so either may lack
  // the session; the reply needs both. The lock stays held to the end because s refers into the
  // table.
  if (!l || it == d->sessions.end()) return failure("no session " + std::to_string(id));
  const xsnd_session &s = it->second;
  uint64_t bytes = (uint64_t)s.exp->sectors << 9;
  // 65536 replaces a chunk size of 0, which would otherwise divide by zero. The count rounds up:
  // 2049 sectors are 1049088 bytes, 16 chunks of 65536 and 512 bytes more, so 17.
  uint64_t chunk = s.chunk_size ? s.chunk_size : 65536;
  uint64_t total = (bytes + chunk - 1) / chunk;
  return {{"ok", true},
          {"id", id},
          {"device", s.device},
          {"valid", l->error == 0},
          {"error", l->error},
          {"reason", reason},
          {"chunks_preserved", l->changed_blocks},
          {"chunks_total", total},
          {"preserved_share", total ? (double)l->changed_blocks / (double)total : 0.0},
          {"backing_bytes", backing_bytes(s)}};
}

// The records go out through deliver; a client that is gone leaves them kept for the device,
// and counted as handed out all the same: it may have read some of them.
void cmd_changes(xsnd_daemon *d, const json &req, const std::function<bool(const std::string &)> &deliver) {
  bool by_id = req.contains("id"), by_device = req.contains("device");
  // One test catches both mistakes: neither field given and both given.
  if (by_id == by_device) throw bad_request{"give exactly one of \"id\" and \"device\""};
  std::string device;
  if (by_id) {
    int id = (int)int_field(req, "id", 1, 1 << 20, 0, true);
    // The lock covers just the lookup. The device name is copied out, so the drain below, which
    // may be asked to wait, runs without holding the tables.
    std::lock_guard<std::mutex> g(d->tables);
    auto it = d->sessions.find(id);
    if (it == d->sessions.end()) throw bad_request{"no session " + std::to_string(id)};
    device = it->second.device;
  } else {
    device = string_field(req, "device", true);
    bool known = false;
    for (auto &e : d->exports) known |= e->name == device;  // fixed after boot
    if (!known) throw bad_request{"no device \"" + device + "\""};
  }
  int max = (int)int_field(req, "max", 1, 65536, 4096, false);
  bool wait = bool_field(req, "wait", false);
  changes_reply r;
  std::string why;
  int result = 0;
  if (!drain_changes(d, device, max, wait, &r, &why, &result)) {
    // Whatever r holds when the drain fails is kept for the device, as after a failed delivery.
    // This comes before the refusal is sent, whose own outcome then no longer matters.
    keep_changes(d, device, r);
    deliver(refused(why, result).dump());
    return;
  }
  json recs = json::array();
  for (auto &c : r.records) recs.push_back({{"start", c.start}, {"count", c.count}});
  json reply = {{"ok", true}, {"device", device}, {"records", recs}, {"tracking", r.tracking}, {"inqueue", r.inqueue},
               {"taken_before", r.taken_before}};
  if (!deliver(reply.dump())) keep_changes(d, device, r);
}

json cmd_simple(xsnd_daemon *d, const std::string &cmd) {
  unsigned long since;
  // The log position is taken before the driver runs, so that the lines it prints for "locks" come
  // after it; the client gets it as "since" and can pass it to the log command. The lines returned
  // here are not used.
  klog_lines_since(~0UL, &since);
  int ret;
  {
    in_process in(d->zel);
    // Any command other than "unblock" would list the locks, so the dispatcher must send only
    // these two here.
    ret = cmd == "unblock" ? d->ag.unblock_changed_records() : d->ag.list_locks();
  }
  if (ret) return refused("the driver refused " + cmd, ret);
  json j = {{"ok", true}};
  if (cmd == "locks") j["since"] = since;
  return j;
}

json cmd_log(const json &req) {
  unsigned long since = (unsigned long)int_field(req, "since", 0, (1LL << 53), 0, false);
  unsigned long next;
  json lines = json::array();
  // Each line carries its level in front, as in "<3>text". "next" is returned so that the client
  // can give it as "since" and continue from there.
  for (const klog_line &l : klog_lines_since(since, &next)) lines.push_back("<" + std::to_string(l.level) + ">" + l.text);
  return {{"ok", true}, {"lines", lines}, {"next", next}};
}

}  // namespace

// A request is answered through deliver. Most handlers return their reply for the common send at
// the end; cmd_changes sends its own, because it has to know whether delivery failed, and so
// returns past that send.
void xsnd_command(xsnd_daemon *d, const std::string &line, const std::function<bool(const std::string &)> &deliver) {
  json reply;
  try {
    json req = json::parse(line);
    if (!req.is_object()) throw bad_request{"a request is a JSON object"};
    std::string cmd = string_field(req, "cmd", true);
    if (cmd == "version")
      reply = cmd_version(d);
    else if (cmd == "start")
      reply = cmd_start(d, req);
    else if (cmd == "stop")
      reply = cmd_stop(d, req);
    else if (cmd == "list")
      reply = cmd_list(d);
    else if (cmd == "status")
      reply = cmd_status(d, req);
    else if (cmd == "changes")
      return cmd_changes(d, req, deliver);
    else if (cmd == "unblock" || cmd == "locks")
      reply = cmd_simple(d, cmd);
    else if (cmd == "log")
      reply = cmd_log(req);
    else
      throw bad_request{"unknown command \"" + cmd + "\""};
  } catch (const json::exception &e) {
    // A syntax error, or a number past the parser's range (out_of_range): the request itself
    // is bad, and fields are read with their types checked first.
    reply = failure(std::string("malformed JSON: ") + e.what());
  } catch (const bad_request &e) {
    reply = failure(e.what);
  }
  // Text that is not valid UTF-8, such as a log line may contain, is sent with replacement
  // characters. The default handler would throw here, outside the try block, and the client would
  // get no reply.
  deliver(reply.dump(-1, ' ', false, json::error_handler_t::replace));
}
