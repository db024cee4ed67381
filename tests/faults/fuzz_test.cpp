// Covers the control device against garbage: the exact command values with random records
// (ids, sizes negative and huge, strings without terminators, paths), values next to them and
// random ones, and bad user pointers (null, unmapped, read-only, crossing the end of a mapping,
// at and above the user limit), from a "zel" process and from another one, while the origins
// are written. Afterwards a normal backup must be correct, the origins intact and the unload
// clean.
#include "tests/e2e/harness.h"

namespace campaign {
namespace {

// The commands with the size of the record each moves. Unload is left to the misuse table: it
// ends the driver's service, which the backup afterwards needs.
struct command {
  uint32_t value;
  size_t size;
};
const command commands[] = {
    {StartXS, sizeof(snap_shot_request)},      {StopXS, sizeof(snap_shot_request)},
    {GetXSList, 16 * sizeof(session_list)},    {GetXSDev, sizeof(snap_shot_request)},
    {GetDevPath, sizeof(get_string)},          {GetBackingFile, sizeof(get_string)},
    {GetSessionError, sizeof(get_string)},     {GetChangedRecords, sizeof(change_recrod_request)},
    {UnblockChangeRecords, sizeof(int32_t)},   {ListLokcs, sizeof(int32_t)},
    {GetVersion, sizeof(version_info)},        {GetXSList2, sizeof(session_list_request)},
    {GetXSListCount, sizeof(int32_t)},         {ErrorCTS, sizeof(int32_t)},
    {SetCowFile, sizeof(set_cow_file)},        {StartXS2, sizeof(snap_shot_request)},
    {RunIOThread, sizeof(kq_thread_info)},     {ThreadWaitTimeout, sizeof(snap_shot_request)},
    {NoThreadShutdown, sizeof(snap_shot_request)},
};

const char *const paths[] = {"/dev/sda1", "/dev/sda2", "/dev/sdb1", "/dev/sda", "/dev/xsn1", "/dev/xsn2",
                             "/dev/xsndriver", "/nonexistent", "", "/dev/../dev/sda1", "relative/path"};

int32_t edge_int(std::mt19937 &r) {
  static const int32_t edges[] = {0, 1, 2, 3, -1, -2, 16, 17, 64, 254, 255, 256, 4096, 0x7fffffff, INT32_MIN, 8, 121};
  return r() % 3 ? edges[r() % (sizeof edges / sizeof edges[0])] : (int32_t)r();
}

// A record of n bytes: random, or shaped like one of the command's records with edge values.
void fill_record(std::mt19937 &r, uint32_t cmd, unsigned char *rec, size_t n, unsigned long good_buf) {
  for (size_t i = 0; i < n; i++) rec[i] = (unsigned char)r();
  if (r() % 4 == 0) return;  // pure noise
  auto str = [&](char *s, size_t len) {
    switch (r() % 3) {
      case 0: memset(s, 'A' + (int)(r() % 26), len); break;  // no terminator
      case 1: snprintf(s, len, "%s", paths[r() % (sizeof paths / sizeof paths[0])]); break;
      default: break;
    }
  };
  if (n >= sizeof(snap_shot_request) && (cmd == StartXS || cmd == StartXS2 || cmd == StopXS || cmd == GetXSDev ||
                                         cmd == ThreadWaitTimeout || cmd == NoThreadShutdown)) {
    auto *s = (snap_shot_request *)rec;
    s->id = edge_int(r);
    s->major = r() % 2 ? 8 : edge_int(r);
    s->minor = r() % 2 ? (int32_t)(r() % 20) : edge_int(r);
    s->mode = r() % 2 ? (int32_t)(r() % 8) : edge_int(r);
    str(s->device_name, sizeof s->device_name);
    str(s->device_path, sizeof s->device_path);
    str(s->backing_file, sizeof s->backing_file);
    str(s->backing_dev, sizeof s->backing_dev);
  } else if (n >= sizeof(get_string) && (cmd == GetDevPath || cmd == GetBackingFile || cmd == GetSessionError)) {
    auto *g = (get_string *)rec;
    g->id = edge_int(r);
    str(g->string, sizeof g->string);
  } else if (cmd == GetChangedRecords && n >= sizeof(change_recrod_request)) {
    auto *c = (change_recrod_request *)rec;
    c->size = r() % 2 ? (int32_t)(r() % 8) : edge_int(r);  // small: a wait for many would block
    c->cru = r() % 2 ? (user_ptr32)good_buf : (user_ptr32)r();
  } else if (cmd == GetXSList2 && n >= sizeof(session_list_request)) {
    auto *l = (session_list_request *)rec;
    l->size = edge_int(r);
    l->sl = r() % 2 ? (user_ptr32)good_buf : (user_ptr32)r();
  } else if (cmd == SetCowFile && n >= sizeof(set_cow_file)) {
    auto *f = (set_cow_file *)rec;
    f->id = edge_int(r);
    f->fd = r() % 2 ? (int32_t)(r() % 8) : edge_int(r);
    str(f->backing_file, sizeof f->backing_file);
  } else if (cmd == RunIOThread && n >= sizeof(kq_thread_info)) {
    auto *t = (kq_thread_info *)rec;
    t->id = r() % 2 ? (int32_t)(r() % 4) : edge_int(r);
    t->session_id = r() % 2 ? (int32_t)(1 + r() % 3) : edge_int(r);
    t->file_fd = r() % 2 ? (int32_t)(r() % 8) : edge_int(r);
    t->buffer_size = r() % 2 ? (int32_t)(1 << 16) : edge_int(r);
    static const user_ptr32 addrs[] = {0, 0x1000, 0xBFFFF000u, 0xC0000000u, 0xFFFFF000u};
    t->user_addr = r() % 2 ? (user_ptr32)good_buf : addrs[r() % 5];
  } else if (n >= 4) {
    int32_t v = edge_int(r);
    memcpy(rec, &v, 4);
  }
}

// The value sent: the exact command, one next to it (number, size field or direction changed)
// or a random one.
uint32_t pick_command(std::mt19937 &r, const command **which) {
  const command &c = commands[r() % (sizeof commands / sizeof commands[0])];
  *which = &c;
  switch (r() % 10) {
    case 0: return c.value + 1;
    case 1: return c.value - 1;
    case 2: return c.value ^ (1u << (16 + r() % 14));  // the size field
    case 3: return c.value ^ (3u << 30);               // the direction
    case 4: return (uint32_t)r();
    default: return c.value;
  }
}

struct fuzz_counts {
  std::atomic<long> calls{0};
};

// One fuzzing thread: `calls` ioctls on its own control descriptor.
int fuzz_loop(uint32_t seed, long calls, figures &fig) {
  std::mt19937 r(seed);
  long fd = sys_open(XSN_CONTROL_NODE, O_RDWR, 0);
  if (fd < 0) return 1;
  struct mm_struct *mm = current->mm;
  const size_t big = sizeof(snap_shot_request) + 8192;
  unsigned long rw = mm_map(mm, big, VM_READ | VM_WRITE);
  unsigned long ro = mm_map(mm, big, VM_READ);
  unsigned long gone = mm_map(mm, 4096, VM_READ | VM_WRITE);
  unsigned long out = mm_map(mm, 64 * sizeof(session_list), VM_READ | VM_WRITE);
  mm_unmap(mm, gone);  // an address that was mapped once
  unsigned char *host = (unsigned char *)mm_host_addr(mm, rw, big);
  for (long i = 0; i < calls; i++) {
    const command *c;
    uint32_t cmd = pick_command(r, &c);
    size_t n = c->size;
    unsigned long arg;
    switch (r() % 12) {
      case 0: arg = 0; break;
      case 1: arg = gone; break;
      case 2: arg = ro; break;                                           // read-only: replies fail
      case 3: arg = rw + big - n / 2 - 1; break;                          // crossing the mapping's end
      case 4: arg = 0xC0000000ul - (unsigned long)(r() % 2 ? 0 : n / 2); break;  // at the limit, across it
      case 5: arg = 0xC0000000ul + (r() % 0x3fffffff); break;            // above the user limit
      default: arg = rw; break;
    }
    fill_record(r, c->value, host, std::min(n, big), out);
    if (arg == ro) {  // read-only memory with a real record in it
      memcpy(mm_host_addr(mm, ro, big), host, std::min(n, big));
    }
    sys_ioctl((unsigned)fd, cmd, arg);
    fig.calls++;
  }
  mm_unmap(mm, rw);
  mm_unmap(mm, ro);
  mm_unmap(mm, out);
  sys_close((unsigned)fd);
  return 0;
}

// Stops whatever the fuzzers started and releases what they wait in, until told to halt.
int reaper_loop(world &w, std::atomic<bool> &halt) {
  agent a;
  if (a.open()) return 1;
  for (bool last = false; !last;) {
    last = halt;
    a.unblock_changed_records();
    std::vector<struct session_list> list;
    if (!a.sessions(&list))
      for (auto &s : list) a.stop(s.id);
    msleep(20);
  }
  a.close();
  return 0;
}

TEST(control_fuzz, garbage_on_the_control_device_leaves_a_correct_backup_and_a_clean_unload) {
  figures fig;
  long per_thread = env_long("XSN_FUZZ_CALLS", (long)ci_runs(1500));
  for_each_seed(seed_plan::from_env(2), fig, (double)env_long("XSN_CAMPAIGN_BOUND", 120) * 4, [&](unsigned long seed) {
    world w((uint32_t)seed, small_world(), fig);
    if (!w.bring_up()) return;
    std::atomic<bool> halt{false};
    struct process *other = w.mach().process("backup-reader");
    struct task_struct *reaper = w.mach().thread(w.agent_proc(), [&] { return reaper_loop(w, halt); });
    std::vector<struct task_struct *> fuzzers;
    for (int k = 0; k < 3; k++) {
      uint32_t fseed = (uint32_t)(seed * 7919 + (unsigned long)k);
      fuzzers.push_back(w.mach().thread(k == 2 ? other : w.agent_proc(),
                                        [fseed, per_thread, &fig] { return fuzz_loop(fseed, per_thread, fig); }));
    }
    for (struct task_struct *t : fuzzers) EXPECT_EQ(w.mach().join(t), 0);
    halt = true;
    EXPECT_EQ(w.mach().join(reaper), 0);

    // A value next to ErrorCTS is Unload: the driver then takes no new sessions until it is
    // loaded again, and its unload must be clean.
    if (klog_contains("xsn driver has been shutdown.")) {
      ASSERT_EQ(w.reload_driver(), 0);
    }

    // A normal backup now: a snapshot of each partition, read whole and checked.
    std::vector<session_run> live(w.geo().parts.size());
    std::vector<session_run *> ptrs;
    for (size_t i = 0; i < live.size(); i++) {
      ASSERT_EQ(w.start_session((int)i, true, 2, &live[i]), 0) << "seed " << seed;
      ptrs.push_back(&live[i]);
    }
    w.let_writers_run(2);
    std::vector<world::image> imgs = w.read_snapshots(ptrs, 2);
    for (size_t i = 0; i < live.size(); i++) {
      for (int st : imgs[i].status) ASSERT_EQ(st, 0) << "seed " << seed << ": a read of xsn" << live[i].id;
      EXPECT_EQ(w.check_snapshot(live[i], imgs[i].bytes.data(), imgs[i].status), "") << "seed " << seed;
    }
    for (session_run &s : live) EXPECT_EQ(w.stop_session(s), 0);
    w.halt_writers();
    ASSERT_EQ(w.flush_all(), 0);
    EXPECT_EQ(w.check_origins(), "") << "seed " << seed;
    w.close_agent();
  });
}

}  // namespace
}  // namespace campaign
