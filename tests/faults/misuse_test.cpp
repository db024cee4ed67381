// Covers misuse of the control device as a table: stops twice and at once, a stop while IO
// threads serve and a reader reads, RunIOThread on unknown and finished sessions, bad and
// foreign descriptors as backing files, tracking calls without tracking, Unload with sessions,
// the control device closed mid-session and the agent process gone with a session open. Each
// row runs on a machine of its own with writers going; the origins must come out intact and the
// unload clean.
#include "tests/e2e/harness.h"

namespace campaign {
namespace {

// One ioctl with rec copied into the calling process's memory and back.
long raw_ioctl(long fd, uint32_t cmd, void *rec, size_t n) {
  // The record has to lie in the caller's own address space, so this runs only on a thread that
  // has a process (current->mm). The copy back happens whether or not the command succeeded, and
  // the mapping is gone when this returns, so the address is good for the length of the call
  // alone.
  unsigned long u = mm_map(current->mm, n, VM_READ | VM_WRITE);
  memcpy(mm_host_addr(current->mm, u, n), rec, n);
  long ret = sys_ioctl((unsigned)fd, cmd, u);
  memcpy(rec, mm_host_addr(current->mm, u, n), n);
  mm_unmap(current->mm, u);
  return ret;
}

// RunIOThread of the calling thread with descriptor fd as its file: the command's result.
long run_io_thread(long ctl, int session, int fd) {
  // The 64 KiB buffer has to outlive the whole command, which keeps the calling thread inside it
  // for as long as it serves the session; hence the unmap comes only after raw_ioctl is back. The
  // record carries the address as a user_ptr32, so the mapping must lie where 32 bits can reach
  // it.
  unsigned long buf = mm_map(current->mm, 1 << 16, VM_READ | VM_WRITE);
  struct kq_thread_info ti = {0, session, fd, 1 << 16, (user_ptr32)buf};
  long ret = raw_ioctl(ctl, RunIOThread, &ti, sizeof ti);
  mm_unmap(current->mm, buf);
  return ret;
}

// A command whose record is one int, from the agent's process on a descriptor of its own.
long int_command(world &w, uint32_t cmd) {
  // Opening a descriptor here, rather than using the one behind w.ctl(), keeps the command
  // independent of whether the world's agent is open. The result is the ioctl's own, narrowed to
  // int for run().
  return w.mach().run(w.agent_proc(), [cmd] {
    long ctl = sys_open(XSN_CONTROL_NODE, O_RDWR, 0);
    int32_t v = 0;
    long r = raw_ioctl(ctl, cmd, &v, sizeof v);
    sys_close((unsigned)ctl);
    return (int)r;
  });
}

// Returns from the innermost function or lambda around it, so use it directly in a row's body and
// not inside a thread's lambda. It returns a std::string and not a literal because a body's return
// type is deduced and all its returns must agree; that is also why bodies end in std::string() and
// not "". The message is built only when the check fails.
#define CHECK_OR(cond, msg) \
  if (!(cond)) return std::string(msg)

// A body starts with the machine up and its writers running, and the checks after it still need
// that machine, so it must join the threads it started before its locals, which they capture by
// reference, go away.
struct misuse_case {
  const char *name;
  std::function<std::string(world &)> body;  // "" or what went wrong
};

// A session on sda1 with tracking and `threads` IO threads.
std::string started(world &w, session_run *s, int threads = 1) {
  // Follows the same convention as a row's body, so a caller can return the string as it is when
  // it is not empty.
  int ret = w.start_session(0, true, threads, s);
  return ret ? "start failed: " + std::to_string(ret) : "";
}

// Runs RunIOThread for session id with descriptor fd (opened by open_fd in the agent's process)
// in a thread of its own: whether the command returned within `ticks` (refused, or given up at
// once) rather than joining the session.
bool returns_at_once(world &w, int id, std::function<long()> open_fd, unsigned long ticks = 2000) {
  // The thread runs in the agent's process because a descriptor means something only in the
  // process that opened it, and both open_fd and the command have to agree on it. A false result
  // has a side effect: the session has been stopped to get the thread back, so callers that need
  // the session afterwards must check the result first.
  std::atomic<bool> done{false};
  struct task_struct *t = w.mach().thread(w.agent_proc(), [&] {
    long ctl = sys_open(XSN_CONTROL_NODE, O_RDWR, 0);
    long fd = open_fd();
    run_io_thread(ctl, id, (int)fd);
    if (fd >= 0) sys_close((unsigned)fd);
    sys_close((unsigned)ctl);
    done = true;
    return 0;
  });
  // ticks counts jiffies, and time_before compares by signed difference, so the wait also ends
  // correctly when jiffies wraps around. The flag is polled every 500 microseconds.
  unsigned long end = jiffies + ticks;
  while (!done && time_before(jiffies, end)) usleep(500);
  // Read once, before the stop below: that stop makes the command return and sets done, which
  // would otherwise turn a joined session into a quick return.
  bool quick = done;
  if (!quick) {
    std::vector<struct session_list> list;
    w.mach().run(w.agent_proc(), [&] { return w.ctl().stop(id); });  // lets the thread go
  }
  // The join comes after the stop, since a thread still serving would never end by itself. It
  // cannot be skipped either, because the thread writes to done on this stack.
  w.mach().join(t);
  return quick;
}

// Looks for the full line up to " stopped." so that session 1 is not counted for session 10. Zero
// is a failure as much as two: the first means no stop was logged, the second that one session was
// torn down twice.
std::string stopped_once(int id) {
  std::string line = "xsn: INFO: xsn session xsn" + std::to_string(id) + " stopped.";
  int n = klog_count(line.c_str());
  return n == 1 ? "" : "\"" + line + "\" logged " + std::to_string(n) + " times";
}

// The snapshot of s read whole by the agent and checked: "" or the fault.
std::string snapshot_correct(world &w, session_run &s) {
  // One session is asked for, so its image is imgs[0]. The statuses are looked at first and the
  // first error is returned, as the bytes of a failed read are not worth comparing.
  std::vector<world::image> imgs = w.read_snapshots({&s}, 2);
  for (int st : imgs[0].status)
    if (st) return "a snapshot read failed: " + std::to_string(st);
  return w.check_snapshot(s, imgs[0].bytes.data(), imgs[0].status);
}

const misuse_case cases[] = {
    {"stop twice",
     [](world &w) {
       session_run s;
       std::string f = started(w, &s);
       if (!f.empty()) return f;
       CHECK_OR(w.stop_session(s) == 0, "the first stop failed");
       CHECK_OR(w.stop_session(s) == 0, "a stop of a stopped session failed");  // no session: success, no effect
       // Both stops return 0, so the log count is what tells whether the second one did anything.
       return stopped_once(s.id);
     }},
    {"concurrent stops",
     [](world &w) {
       session_run s;
       std::string f = started(w, &s, 2);
       if (!f.empty()) return f;
       // All three stops must report success, the late ones included, since stopping a session
       // that is already gone counts as success. A thread that cannot open its agent adds nothing
       // to ok and so fails the row too.
       std::atomic<int> ok{0};
       std::vector<struct task_struct *> ts;
       for (int k = 0; k < 3; k++)
         ts.push_back(w.mach().thread(w.agent_proc(), [&] {
           agent a;
           if (a.open()) return 1;
           if (a.stop(s.id) == 0) ok++;
           a.close();
           return 0;
         }));
       for (auto *t : ts) w.mach().join(t);
       // These stops went through separate agents and not through w.stop_session, so the IO
       // threads are joined here by hand and taken off the session's list.
       for (auto *t : s.io) w.mach().join(t);
       s.io.clear();
       CHECK_OR(ok == 3, std::to_string(ok.load()) + " of 3 concurrent stops succeeded");
       return stopped_once(s.id);
     }},
    {"stop while IO threads serve and a reader reads",
     [](world &w) {
       session_run s;
       std::string f = started(w, &s, 2);
       if (!f.empty()) return f;
       std::atomic<bool> stopped{false};
       std::atomic<long> good_after{0};
       struct task_struct *reader = w.mach().thread(w.agent_proc(), [&] {
         agent r;
         std::vector<unsigned char> b(1 << 16);
         for (int i = 0; i < 400; i++) {
           // Sampled before the read begins, because a read already under way when the stop lands
           // may still succeed. Only a read begun after stop_session had returned counts against
           // the driver. The offsets step through the first 2 MiB in 64 KiB pieces and start over:
           // i = 33 reads at 65536 again.
           bool after = stopped;
           long got = r.read_snapshot(s.id, (u64)(i % 32) << 16, b.data(), b.size());
           if (after && got > 0) good_after++;
         }
         r.close();
         return 0;
       });
       w.let_writers_run(2);
       int ret = w.stop_session(s);
       stopped = true;
       w.mach().join(reader);
       CHECK_OR(ret == 0, "the stop failed: " + std::to_string(ret));
       CHECK_OR(good_after == 0, std::to_string(good_after.load()) + " reads begun after the stop succeeded");
       return std::string();
     }},
    {"RunIOThread on unknown and finished sessions",
     [](world &w) {
       session_run s;
       std::string f = started(w, &s);
       if (!f.empty()) return f;
       CHECK_OR(w.stop_session(s) == 0, "the stop failed");
       // s.id belongs to the session just stopped; the others are ids without a session. Each gets
       // a proper writable file, so the id is the only thing to refuse. Four ids must give exactly
       // four log lines below.
       for (int id : {77, s.id, -1, 0}) {
         std::string file = w.temp("io." + std::to_string(id));
         CHECK_OR(returns_at_once(w, id, [&] { return sys_open(file.c_str(), O_RDWR | O_CREAT, 0600); }),
                  "RunIOThread for session " + std::to_string(id) + " did not return");
       }
       CHECK_OR(klog_count("started new thread without a session, thread exiting.") == 4, "the refusals were not logged");
       return std::string();
     }},
    {"bad descriptors as backing files",
     [](world &w) {
       session_run s;
       std::string f = started(w, &s);
       if (!f.empty()) return f;
       std::string out;
       long closed = w.mach().run(w.agent_proc(), [&] {
         long fd = sys_open(w.temp("closed").c_str(), O_RDWR | O_CREAT, 0600);
         sys_close((unsigned)fd);
         return (int)fd;
       });
       w.mach().run(w.agent_proc(), [&] {
         long ctl = sys_open(XSN_CONTROL_NODE, O_RDWR, 0);
         for (int fd : {-1, 1000, 1 << 30, (int)closed}) {
           struct set_cow_file scf = {};
           scf.id = s.id;
           scf.fd = fd;
           if (raw_ioctl(ctl, SetCowFile, &scf, sizeof scf) == 0) out = "SetCowFile took descriptor " + std::to_string(fd);
         }
         sys_close((unsigned)ctl);
         return 0;
       });
       if (!out.empty()) return out;
       // An IO thread without a file: the session fails with "FILE ERROR", the thread leaves at the stop.
       struct task_struct *t = w.mach().thread(w.agent_proc(), [&] {
         // The command stays in the driver until the session is stopped, so it needs a thread of
         // its own, and its result can be had only by the join after the stop.
         long ctl = sys_open(XSN_CONTROL_NODE, O_RDWR, 0);
         long r = run_io_thread(ctl, s.id, 1000);
         sys_close((unsigned)ctl);
         return (int)r;
       });
       unsigned long end = jiffies + 5000;
       while (w.session_error(s.id) == "" && time_before(jiffies, end)) usleep(500);
       // The error has to be read while the session still exists. If none appears within 5000
       // jiffies the reason stays empty, and the last check reports it after the session and the
       // thread have been cleared away.
       std::string reason = w.session_error(s.id);
       CHECK_OR(w.stop_session(s) == 0, "the stop failed");
       CHECK_OR(w.mach().join(t) == 0, "the IO thread without a file failed");
       CHECK_OR(reason == "FILE ERROR", "an IO thread without a file left the session with \"" + reason + "\"");
       return std::string();
     }},
    {"the control device as an IO thread's file",
     [](world &w) {
       session_run s;
       std::string f = started(w, &s);
       if (!f.empty()) return f;
       // The result is dropped because this row does not demand a refusal, unlike the next two.
       // What it demands is a correct snapshot from a session that reports no error.
       returns_at_once(w, s.id, [] { return sys_open(XSN_CONTROL_NODE, O_RDWR, 0); });
       w.let_writers_run(2);
       return w.session_error(s.id) == "" ? snapshot_correct(w, s) : std::string();
     }},
    {"the session's own snapshot device as an IO thread's file",
     [](world &w) {
       session_run s;
       std::string f = started(w, &s);
       if (!f.empty()) return f;
       char node[32];
       snprintf(node, sizeof node, "/dev/xsn%d", s.id);
       bool refused = returns_at_once(w, s.id, [&] {
         sys_mknod(node, S_IFBLK, MKDEV(121, (unsigned)s.id));
         return sys_open(node, O_RDWR, 0);
       });
       // Checked before the snapshot is read: had the descriptor been taken, returns_at_once would
       // have stopped the session and there would be nothing to read.
       CHECK_OR(refused, std::string("RunIOThread took ") + node + " as its file");
       w.let_writers_run(2);
       std::string image = snapshot_correct(w, s);
       CHECK_OR(w.stop_session(s) == 0, "the stop failed");  // its own IO thread still serves
       return image;
     }},
    {"the origin device as an IO thread's file",
     [](world &w) {
       session_run s;
       std::string f = started(w, &s);
       if (!f.empty()) return f;
       bool refused = returns_at_once(w, s.id, [] { return sys_open("/dev/sda1", O_RDWR, 0); });
       CHECK_OR(refused, "RunIOThread took /dev/sda1 as its file");
       // Writes after the refusal change the origin further, so the image read next is right only
       // if the session still preserves the old data. The image's verdict is kept until after the
       // stop, so the session ends even when the image is wrong.
       w.let_writers_run(4);
       std::string image = snapshot_correct(w, s);
       CHECK_OR(w.stop_session(s) == 0, "the stop failed");  // its own IO thread still serves
       return image;
     }},
    {"a start naming a mounted snapshot device through numbers out of range",
     [](world &w) {
       session_run s;
       std::string f = started(w, &s);
       if (!f.empty()) return f;
       char node[32];
       snprintf(node, sizeof node, "/dev/xsn%d", s.id);
       int mounted = w.mach().run(w.dd_proc(), [&] {
         sys_mknod(node, S_IFBLK, MKDEV(121, (unsigned)s.id));
         return sys_mount(node, "/mnt/snap", MS_RDONLY);
       });
       CHECK_OR(mounted == 0, std::string("could not mount ") + node);
       // The first two name device (121, id) once the numbers are packed into a device number,
       // the third the mounted origin (8, 1).
       const int32_t numbers[][2] = {{121 + 4096, s.id}, {0, (121 << 20) | s.id}, {8 + 4096, 1}};
       // With 20 minor bits, the 4096 added to a major lands on bit 32 and falls out of a 32-bit
       // device number. For session 1, (121 + 4096, 1) packs to 121 * 1048576 + 1 = 126877697, the
       // number of (121, 1); the second pair reaches the same value through the minor alone. The
       // third packs to 8388609, which is (8, 1).
       for (auto &n : numbers) {
         int ret = w.mach().run(w.agent_proc(), [&] {
           long ctl = sys_open(XSN_CONTROL_NODE, O_RDWR, 0);
           // make_unique zeroes the record, so no path is set and the numbers alone name the
           // device.
           auto ssr = std::make_unique<snap_shot_request>();
           ssr->major = n[0];
           ssr->minor = n[1];
           ssr->mode = USER_SPACE_FILE;
           snprintf(ssr->backing_file, sizeof ssr->backing_file, "%s", w.temp("of-snapshot.cow").c_str());
           long r = raw_ioctl(ctl, StartXS2, ssr.get(), sizeof *ssr);
           sys_close((unsigned)ctl);
           return (int)r;
         });
         std::vector<struct session_list> list;
         w.mach().run(w.agent_proc(), [&] { return w.ctl().sessions(&list); });
         // Success is not the only fault looked for: a refused start that still left a session
         // behind shows as a list longer than one. Before giving up, the extra sessions are
         // stopped and the mount is undone.
         if (ret == 0 || list.size() != 1) {
           for (auto &l : list)
             if (l.id != s.id) w.mach().run(w.agent_proc(), [&] { return w.ctl().stop(l.id); });
           w.mach().run(w.dd_proc(), [] { return sys_umount("/mnt/snap"); });
           return "a session started from numbers (" + std::to_string(n[0]) + "," +
                  std::to_string(n[1]) + ")";
         }
       }
       // Two and not three, because only the first two pairs name the snapshot device; the third
       // names the origin and is refused for another reason.
       CHECK_OR(klog_count("Can not take snapshot of Xsnap Device!") == 2, "the refusals were not logged");
       CHECK_OR(w.mach().run(w.dd_proc(), [] { return sys_umount("/mnt/snap"); }) == 0, "the unmount failed");
       CHECK_OR(w.stop_session(s) == 0, "the stop failed");
       return std::string();
     }},
    {"tracking calls without tracking",
     [](world &w) {
       int n = -1, tracking = -1;
       w.mach().run(w.agent_proc(), [&] {
         // Both calls are made by one thread with nobody to release it, so with nothing tracked
         // the request for records has to come back empty instead of waiting.
         std::vector<struct change_record_usr> recs;
         w.ctl().unblock_changed_records();
         n = w.ctl().changed_records(&recs, 16, &tracking);
         return 0;
       });
       CHECK_OR(n == 0, "records without tracking: " + std::to_string(n));
       CHECK_OR(tracking == 1, "tracking reported broken with nothing tracked");
       long err = int_command(w, ErrorCTS);
       CHECK_OR(err == 0, "ErrorCTS without tracking failed: " + std::to_string(err));
       // A tracked session after the stray calls shows that they left nothing behind that spoils a
       // later snapshot.
       session_run s;
       std::string f = started(w, &s);
       if (!f.empty()) return f;
       f = snapshot_correct(w, s);
       CHECK_OR(w.stop_session(s) == 0, "the stop failed");
       return f;
     }},
    {"Unload with sessions",
     [](world &w) {
       // Both sessions are on sda1, as started uses the first partition for each, with three IO
       // threads between them.
       session_run a, b;
       std::string f = started(w, &a, 2);
       if (f.empty()) f = started(w, &b, 1);
       if (!f.empty()) return f;
       long ret = int_command(w, Unload);
       CHECK_OR(ret == 0, "Unload with sessions failed: " + std::to_string(ret));
       for (session_run *s : {&a, &b}) {
         // No stop is sent: Unload itself has to end the sessions, and if it did not, this join
         // would hang.
         for (auto *t : s->io) w.mach().join(t);  // the IO threads left
         s->io.clear();
         std::vector<unsigned char> buf(4096);
         long got = w.mach().run(w.agent_proc(), [&] {
           agent r;
           long g = r.read_snapshot(s->id, 0, buf.data(), buf.size());
           r.close();
           return (int)g;
         });
         CHECK_OR(got < 0, "a snapshot device read after Unload succeeded");
       }
       // After Unload the driver takes no new sessions until it is loaded again, so it is brought
       // back before the row ends.
       CHECK_OR(w.reload_driver() == 0, "the driver did not unload and load after Unload");
       return std::string();
     }},
    {"the control device closed mid-session",
     [](world &w) {
       session_run s;
       std::string f = started(w, &s, 2);
       if (!f.empty()) return f;
       w.close_agent();  // the IO threads' commands hold the file while they serve
       w.let_writers_run(2);
       // The reopen runs in the agent's process so that the new descriptor belongs to it, and it
       // precedes the stop, which goes through the control device.
       CHECK_OR(w.mach().run(w.agent_proc(), [&] { return w.ctl().open(); }) == 0, "the control device did not reopen");
       f = snapshot_correct(w, s);
       CHECK_OR(w.stop_session(s) == 0, "the stop after a reopen failed");
       return f;
     }},
    {"the agent process gone with a session open",
     [](world &w) {
       // A process apart from the world's agent, so that dropping it takes down only its own
       // descriptors. The agent a is deliberately left unclosed; the thread is joined first, so
       // process_put finds nothing still running in it.
       struct process *gone = process_create("zel-gone");
       agent a;
       int id = 0;
       std::string cow = w.temp("gone.cow");
       struct task_struct *t = process_thread(gone, [&] {
         struct agent_snapshot snap;
         if (a.open() || a.start("/dev/sda1", MKDEV(8, 1), cow.c_str(), CHANGE_TRACKING | USER_SPACE_FILE, &snap))
           return 1;
         id = snap.id;
         return a.set_backing_file(id, cow.c_str());
       });
       int ret = task_join(t);
       process_put(gone);  // closes the control descriptor and whatever else it held
       CHECK_OR(ret == 0, "the start in the process failed");
       w.let_writers_run(2);
       std::vector<struct session_list> list;
       w.mach().run(w.agent_proc(), [&] { return w.ctl().sessions(&list); });
       CHECK_OR(list.size() == 1, "sessions listed after the agent left: " + std::to_string(list.size()));
       int stop = w.mach().run(w.agent_proc(), [&] { return w.ctl().stop(id); });
       CHECK_OR(stop == 0, "a new agent could not stop the session: " + std::to_string(stop));
       return std::string();
     }},
};

// The parameter is an index into cases, looked up by both the test and the name function, so a new
// row needs only its entry in the table.
class misuse : public testing::TestWithParam<size_t> {};

TEST_P(misuse, leaves_the_origins_intact_and_the_unload_clean) {
  const misuse_case &c = cases[GetParam()];
  figures fig;
  for_each_seed(seed_plan::from_env(1), fig, (double)env_long("XSN_CAMPAIGN_BOUND", 120), [&](unsigned long seed) {
    world w((uint32_t)seed, small_world(), fig);
    if (!w.bring_up()) return;
    w.let_writers_run(2);
    // An EXPECT, so the origins are checked even when the row failed. The writers are halted
    // before the flush and the flush precedes the comparison, since the origins can be judged only
    // once nothing changes them and all writes have reached them.
    EXPECT_EQ(c.body(w), "") << c.name;
    w.halt_writers();
    ASSERT_EQ(w.flush_all(), 0);
    EXPECT_EQ(w.check_origins(), "") << c.name;
    w.close_agent();
  });
}

INSTANTIATE_TEST_SUITE_P(table, misuse, testing::Range<size_t>(0, sizeof cases / sizeof cases[0]),
                         [](const testing::TestParamInfo<size_t> &i) {
                           // googletest accepts only letters, digits and underscores here and
                           // wants each name once, so two rows must not differ in punctuation
                           // alone: "stop twice" becomes stop_twice.
                           std::string n = cases[i.param].name;
                           for (char &ch : n)
                             if (!isalnum((unsigned char)ch)) ch = '_';
                           return n;
                         });

}  // namespace
}  // namespace campaign
