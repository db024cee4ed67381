// xsnctl against a control socket that answers from a script: change records it drained before
// the daemon refused, the connection ended or a stop signal came are still given out, marked
// incomplete, and the failure is reported with its exit status; an output file is replaced
// whole or not at all.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "machine/machine.h"
#include "tests/tools/tool_fixture.h"

namespace {

using json = nlohmann::json;

// Listens at path and answers the requests of one connection with replies in turn; after the
// last it closes the connection. An empty reply is none: the request is left waiting, as one
// waiting for records is, until the client goes.
class scripted_daemon {
 public:
  scripted_daemon(const std::string &path, std::vector<std::string> replies) : replies_(std::move(replies)) {
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, path.c_str(), path.size());
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(bind(fd_, (const struct sockaddr *)&addr, sizeof addr), 0);
    EXPECT_EQ(listen(fd_, 1), 0);
    thread_ = std::thread([this] { serve(); });
  }
  ~scripted_daemon() {
    shutdown(fd_, SHUT_RDWR);
    {
      std::lock_guard<std::mutex> g(lock_);
      if (conn_ >= 0) shutdown(conn_, SHUT_RDWR);
    }
    thread_.join();
    close(fd_);
  }
  // The requests read so far.
  int requests() const { return requests_.load(); }
  // Waits (for at most ten seconds) until n requests were read.
  bool await_requests(int n) const {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (requests_.load() < n && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return requests_.load() >= n;
  }

 private:
  void serve() {
    int c = accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    {
      std::lock_guard<std::mutex> g(lock_);
      conn_ = c;
    }
    std::string buf;
    for (const std::string &reply : replies_) {
      size_t nl;
      while ((nl = buf.find('\n')) == std::string::npos) {
        char chunk[4096];
        ssize_t n = recv(c, chunk, sizeof chunk, 0);
        if (n <= 0) return hang_up(c);
        buf.append(chunk, (size_t)n);
      }
      buf.erase(0, nl + 1);
      requests_++;
      if (reply.empty()) {
        char chunk[4096];
        while (recv(c, chunk, sizeof chunk, 0) > 0) {
        }
        return hang_up(c);
      }
      std::string line = reply + "\n";
      (void)!send(c, line.data(), line.size(), MSG_NOSIGNAL);
    }
    hang_up(c);
  }
  void hang_up(int c) {
    std::lock_guard<std::mutex> g(lock_);
    conn_ = -1;
    close(c);
  }
  int fd_ = -1;
  std::mutex lock_;
  int conn_ = -1;  // the connection being served, under lock_
  std::atomic<int> requests_{0};
  std::vector<std::string> replies_;
  std::thread thread_;
};

using xsnctl_test = tool_test;

TEST_F(xsnctl_test, records_drained_before_a_refusal_or_a_lost_connection_are_kept) {
  const std::string first =
      R"({"ok":true,"device":"sda1","records":[{"start":128,"count":8},{"start":4096,"count":16}],"inqueue":1,"tracking":1})";
  const std::string refusal = R"({"ok":false,"error":"no session 1"})";
  struct {
    const char *what;
    std::vector<std::string> replies;  // the second missing: the daemon hangs up
    std::vector<std::string> args;     // after the socket; "@" is the output file
    int status;
    const char *cause;
  } cases[] = {
      {"refused, to a file", {first, refusal}, {"changes", "1", "-o", "@"}, 1, "no session 1"},
      {"refused, listed", {first, refusal}, {"changes", "1"}, 1, "no session 1"},
      {"refused, as JSON", {first, refusal}, {"--json", "changes", "1"}, 1, ""},
      {"connection lost, to a file", {first}, {"changes", "1", "-o", "@"}, 2, "drained before the failure are given, the rest is not"},
      {"connection lost, listed", {first}, {"changes", "1"}, 2, "drained before the failure are given, the rest is not"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::string ctl = dir + "/ctl", file = dir + "/changes.txt";
    unlink(ctl.c_str());
    unlink(file.c_str());
    program_result r;
    {
      scripted_daemon d(ctl, c.replies);
      std::vector<std::string> args = {XSNCTL_PROGRAM, "-s", ctl};
      for (const std::string &a : c.args) args.push_back(a == "@" ? file : a);
      r = run(args);
    }
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.cause), std::string::npos) << r.err;
    auto given_arg = [&](const char *a) { return std::find(c.args.begin(), c.args.end(), a) != c.args.end(); };
    bool to_file = given_arg("@");
    std::string given = to_file ? slurp(file) : r.out;
    if (given_arg("--json")) {
      json j = json::parse(r.out);
      EXPECT_FALSE(j.value("ok", true));
      EXPECT_EQ(j["records"].size(), 2u);
      EXPECT_EQ(j.value("tracking", 1), 0);
      continue;
    }
    EXPECT_NE(given.find("128 8\n"), std::string::npos) << given;
    EXPECT_NE(given.find("4096 16\n"), std::string::npos) << given;
    if (to_file) EXPECT_NE(given.find("INCOMPLETE"), std::string::npos) << given;
    else EXPECT_NE(r.err.find("incomplete"), std::string::npos) << r.err;
  }
}

// Drained in several replies, the JSON output is one reply for all the records: its count of
// the records handed out before them is the first reply's.
TEST_F(xsnctl_test, the_json_of_a_drain_in_several_replies_counts_from_the_first) {
  const std::string ctl = dir + "/ctl";
  program_result r;
  {
    scripted_daemon d(ctl, {R"({"ok":true,"device":"sda1","records":[{"start":0,"count":8},{"start":64,"count":8}],)"
                            R"("inqueue":1,"tracking":1,"taken_before":10})",
                            R"({"ok":true,"device":"sda1","records":[{"start":128,"count":8}],"inqueue":0,)"
                            R"("tracking":1,"taken_before":12})"});
    r = run({XSNCTL_PROGRAM, "-s", ctl, "--json", "changes", "1", "--max", "2"});
  }
  ASSERT_EQ(r.status, 0) << r.err;
  json j = json::parse(r.out);
  EXPECT_EQ(j["records"].size(), 3u) << r.out;
  EXPECT_EQ(j.value("taken_before", 0), 10) << r.out;
}

// An output file that is a disk image a machine has attached (the server's own, say) would be
// truncated by the write of the records: refused before anything is drained, the image whole.
TEST_F(xsnctl_test, records_are_not_written_over_an_attached_image) {
  const std::string ctl = dir + "/ctl", link = dir + "/link";
  ASSERT_EQ(symlink(source.c_str(), link.c_str()), 0);
  const std::string contents = slurp(source);
  machine m;
  std::string why;
  ASSERT_NE(m.add_image(0, source, &why), nullptr) << why;
  for (const std::string &out : {source, link}) {
    SCOPED_TRACE(out);
    unlink(ctl.c_str());
    program_result r;
    {
      scripted_daemon d(ctl, {R"({"ok":true,"device":"sda1","records":[{"start":0,"count":8}],"inqueue":0,"tracking":1})"});
      r = run({XSNCTL_PROGRAM, "-s", ctl, "changes", "1", "-o", out});
    }
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("in use by a machine"), std::string::npos) << r.err;
    EXPECT_TRUE(slurp(source) == contents) << "the image now holds " << slurp(source).size() << " bytes";
  }
}

const std::string header = "# start_sector num_sectors: writes to sda1 after the snapshot";

// A stop signal while xsnctl waits for the daemon ends the drain with exit status 2: the records
// that came before it are given out marked incomplete, the rest is left with the daemon. An
// output file is replaced only when there is something to give: one that the signal came before
// any record for stays as it was.
TEST_F(xsnctl_test, a_stop_signal_during_a_drain_gives_what_was_drained_and_keeps_the_file_whole) {
  const std::string some = R"({"ok":true,"device":"sda1","records":[{"start":128,"count":8},{"start":4096,"count":16}],)"
                           R"("inqueue":5,"tracking":1,"taken_before":3})";
  const std::string old = header + "\n1 1\n";
  const std::vector<std::string> to_file = {"changes", "1", "--max", "2", "-o", "@"};
  struct {
    const char *what;
    std::vector<std::string> replies;  // "": the daemon does not answer
    std::vector<std::string> args;     // after the socket; "@" is the output file
    int sig;
    std::string file;  // what the output file holds after: the old contents when empty
    std::string out;   // standard output (as JSON with --json)
  } cases[] = {
      {"SIGTERM in a wait, to a file", {""}, {"changes", "1", "--wait", "-o", "@"}, SIGTERM, "", ""},
      {"SIGINT in a wait, to a file", {""}, {"changes", "1", "--wait", "-o", "@"}, SIGINT, "", ""},
      {"SIGHUP in a wait, to a file", {""}, {"changes", "1", "--wait", "-o", "@"}, SIGHUP, "", ""},
      {"SIGTERM in a wait, listed", {""}, {"changes", "1", "--wait"}, SIGTERM, "", ""},
      {"SIGTERM after a reply, to a file", {some, ""}, to_file, SIGTERM,
       header + " (INCOMPLETE: interrupted by SIGTERM)\n128 8\n4096 16\n", ""},
      {"SIGHUP after a reply, to a file", {some, ""}, to_file, SIGHUP,
       header + " (INCOMPLETE: interrupted by SIGHUP)\n128 8\n4096 16\n", ""},
      {"SIGINT after a reply, listed", {some, ""}, {"changes", "1", "--max", "2"}, SIGINT, "", "128 8\n4096 16\n"},
      {"SIGTERM after a reply, as JSON", {some, ""}, {"--json", "changes", "1", "--max", "2"}, SIGTERM, "",
       R"({"ok":false,"error":"interrupted by SIGTERM","records":[{"start":128,"count":8},{"start":4096,"count":16}],)"
       R"("tracking":0,"taken_before":3})"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string ctl = dir + "/ctl", file = dir + "/changes.txt";
    unlink(ctl.c_str());
    spit(file, old);
    const std::vector<std::string> before = names(dir);
    program_result r;
    {
      scripted_daemon d(ctl, c.replies);
      std::vector<std::string> args = {XSNCTL_PROGRAM, "-s", ctl};
      for (const std::string &a : c.args) args.push_back(a == "@" ? file : a);
      r = run(args, [&](pid_t pid) {
        EXPECT_TRUE(d.await_requests((int)c.replies.size()));
        kill(pid, c.sig);
      });
    }
    unlink(ctl.c_str());
    EXPECT_EQ(r.status, 2) << r.err;
    const bool as_json = c.args[0] == "--json";  // the cause then in the reply
    EXPECT_NE((as_json ? r.out : r.err).find(std::string("interrupted by SIG") + sigabbrev_np(c.sig)), std::string::npos)
        << r.err;
    EXPECT_EQ(slurp(file), c.file.empty() ? old : c.file);
    EXPECT_EQ(names(dir), before);
    if (as_json) {
      EXPECT_EQ(json::parse(r.out, nullptr, false), json::parse(c.out)) << r.out;
    } else {
      EXPECT_EQ(r.out, c.out);
    }
  }
}

// A drain that ends as it should replaces the output whole with the lines as they always were:
// a new file has the mode the umask leaves of 0666, an existing one keeps its own, one that a
// symbolic link leads to is written where the link leads, and nothing else is left beside it.
TEST_F(xsnctl_test, a_whole_drain_replaces_the_file_keeping_its_mode) {
  const std::vector<std::string> replies = {
      R"({"ok":true,"device":"sda1","records":[{"start":128,"count":8},{"start":4096,"count":16}],"inqueue":1,"tracking":1})",
      R"({"ok":true,"device":"sda1","records":[{"start":8192,"count":8}],"inqueue":0,"tracking":1})"};
  const std::string want = header + "\n128 8\n4096 16\n8192 8\n";
  struct {
    const char *what;
    mode_t existing;  // the mode of the file there before, 0: none
    bool via_link;    // the output named through a symbolic link to the file
    mode_t mode;      // the file's mode after, under a umask of 027
  } cases[] = {
      {"a new file", 0, false, 0640},
      {"an existing file", 0604, false, 0604},
      {"an existing file through a symbolic link", 0660, true, 0660},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string ctl = dir + "/ctl", file = dir + "/changes.txt", link = dir + "/link";
    unlink(ctl.c_str());
    unlink(file.c_str());
    unlink(link.c_str());
    if (c.existing) {
      spit(file, "old\n");
      ASSERT_EQ(chmod(file.c_str(), c.existing), 0);
    }
    if (c.via_link) {
      ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);
    }
    std::vector<std::string> after = names(dir);
    if (!c.existing) after.push_back("changes.txt");
    std::sort(after.begin(), after.end());
    program_result r;
    {
      scripted_daemon d(ctl, replies);
      r = run({"/bin/sh", "-c", "umask 027; exec '" XSNCTL_PROGRAM "' -s '" + ctl + "' changes 1 --max 2 -o '" +
                                    (c.via_link ? link : file) + "'"});
    }
    unlink(ctl.c_str());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(slurp(file), want);
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.mode);
    if (c.via_link) {
      EXPECT_TRUE(lstat(link.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) << "the link was replaced";
    }
    EXPECT_EQ(names(dir), after);
  }
}

// A write of the records that fails (past the file-size limit here, as on a full disk) leaves the
// output as it was and nothing beside it; the records it took are reported lost.
TEST_F(xsnctl_test, a_failed_write_leaves_the_file_as_it_was) {
  json recs = json::array();
  for (int i = 0; i < 100; i++) recs.push_back({{"start", 100000 + 8 * i}, {"count", 8}});
  const json reply = {{"ok", true}, {"device", "sda1"}, {"records", recs}, {"inqueue", 0}, {"tracking", 1}};
  const std::string ctl = dir + "/ctl", file = dir + "/changes.txt", old = header + "\n1 1\n";
  spit(file, old);
  const std::vector<std::string> before = names(dir);
  program_result r;
  {
    scripted_daemon d(ctl, {reply.dump()});
    // 512 bytes: the message on standard error fits, the 900 bytes of records do not.
    r = run({"/bin/sh", "-c", "ulimit -f 1; exec '" XSNCTL_PROGRAM "' -s '" + ctl + "' changes 1 -o '" + file + "'"});
  }
  unlink(ctl.c_str());
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_NE(r.err.find("the 100 change records drained are lost"), std::string::npos) << r.err;
  EXPECT_EQ(slurp(file), old);
  EXPECT_EQ(names(dir), before);
}

// Records listed, or given as JSON, on a standard output that cannot take them are reported lost.
TEST_F(xsnctl_test, records_standard_output_cannot_take_are_reported_lost) {
  const std::string ctl = dir + "/ctl";
  for (const char *json_flag : {"", "--json"}) {
    SCOPED_TRACE(json_flag);
    unlink(ctl.c_str());
    program_result r;
    {
      scripted_daemon d(ctl, {R"({"ok":true,"device":"sda1","records":[{"start":0,"count":8}],"inqueue":0,"tracking":1})"});
      r = run({"/bin/sh", "-c", "exec '" XSNCTL_PROGRAM "' -s '" + ctl + "' " + json_flag + " changes 1 >/dev/full"});
    }
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("the 1 change records drained are lost"), std::string::npos) << r.err;
  }
}

// An output that cannot be made is refused before a record is drained.
TEST_F(xsnctl_test, an_output_that_cannot_be_made_is_refused_before_the_drain) {
  const struct {
    const char *what;
    std::string out;
  } cases[] = {
      {"a directory", dir + "/tmp"},
      {"in a directory that is not there", dir + "/none/changes.txt"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string ctl = dir + "/ctl";
    unlink(ctl.c_str());
    program_result r;
    int asked;
    {
      scripted_daemon d(ctl, {R"({"ok":true,"device":"sda1","records":[{"start":0,"count":8}],"inqueue":0,"tracking":1})"});
      r = run({XSNCTL_PROGRAM, "-s", ctl, "changes", "1", "-o", c.out});
      asked = d.requests();
    }
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("cannot write " + c.out), std::string::npos) << r.err;
    EXPECT_EQ(asked, 0);
  }
}

// A reply that is JSON but no object is no reply of the daemon's: a connection error (exit 2)
// for every verb, not a crash on reading its fields.
TEST_F(xsnctl_test, a_reply_that_is_not_an_object_is_a_connection_error) {
  const std::string ctl = dir + "/ctl";
  const std::vector<std::string> verbs[] = {{"list"}, {"status", "1"}, {"changes", "1"}, {"--json", "version"}, {"raw"}};
  for (const std::string &reply : {std::string("[1,2]"), std::string("\"ok\""), std::string("7")}) {
    for (const std::vector<std::string> &verb : verbs) {
      SCOPED_TRACE(reply + " to " + verb[0]);
      unlink(ctl.c_str());
      spit(dir + "/in", "{\"cmd\":\"list\"}\n");
      program_result r;
      {
        scripted_daemon d(ctl, {reply});
        std::vector<std::string> args = {"/bin/sh", "-c", "exec '" XSNCTL_PROGRAM "' -s '" + ctl + "'"};
        for (const std::string &v : verb) args[2] += " " + v;
        args[2] += " < '" + dir + "/in'";
        r = run(args);
      }
      EXPECT_EQ(r.status, 2) << r.err;
      EXPECT_NE(r.err.find("not a JSON object"), std::string::npos) << r.err;
    }
  }
}

}  // namespace
