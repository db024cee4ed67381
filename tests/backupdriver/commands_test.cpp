// Covers backupdriver/cow_commands through the control device's ioctl with records in the agent's memory: the lookups and their replies, the session lists, SetCowFile, the start's refusals, ThreadWaitTimeout at its 30,000 ticks, NoThreadShutdown, and StopXS of an unknown session.
#include "backupdriver/cow_commands.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>

#include "backupdriver/cow.h"
#include "backupdriver/session.h"
#include "kernel/fs.h"
#include "kernel/jiffies.h"
#include "kernel/printk.h"
#include "kernel/uaccess.h"
#include "tests/backupdriver/session_fixture.h"

namespace {

class commands_test : public session_test_base {
 protected:
  struct process *agent = nullptr;
  unsigned int saved_scale = 1;

  void SetUp() override {
    saved_scale = time_scale();
    time_scale_set(100);
    session_test_base::SetUp();
    fs_init();
    agent = process_create("zel-agent");
    task_attach(agent);
  }
  void TearDown() override {
    task_detach();
    process_put(agent);
    fs_exit();
    session_test_base::TearDown();
    time_scale_set(saved_scale);
  }

  // A listed session named by the agent, as a start leaves it.
  struct cow_session *session(int id, int minor, const char *backing = "") {
    struct cow_session *cs = started_session(8, minor, 0, 2048, id);
    cs->dev = MKDEV(8, minor);
    snprintf(cs->other_info->device_path, sizeof cs->other_info->device_path, "/dev/sda%d", minor);
    snprintf(cs->other_info->backing_file, sizeof cs->other_info->backing_file, "%s", backing);
    cs->pos = (u64)id * 10;
    cs->mode = 1;
    cs->snap_info->snap_time = 1000u + (unsigned)id;
    return cs;
  }

  // The command on a copy of rec in the agent's memory; rec receives what is there afterwards.
  template <typename R> int ioctl(unsigned int cmd, R *rec) {
    unsigned long u = mm_map(current->mm, sizeof(R), VM_READ | VM_WRITE);
    memcpy(mm_host_addr(current->mm, u, sizeof(R)), rec, sizeof(R));
    int ret = cow_ioctl(nullptr, nullptr, cmd, u);
    memcpy(rec, mm_host_addr(current->mm, u, sizeof(R)), sizeof(R));
    mm_unmap(current->mm, u);
    return ret;
  }
};

TEST_F(commands_test, lookups_answer_for_the_first_matching_session_and_leave_misses_unchanged) {
  session(1, 1);
  struct cow_session *b = session(2, 2);
  invalidate_session(b, "NO THREADS");

  auto ssr = std::make_unique<snap_shot_request>();
  ssr->major = 8;
  ssr->minor = 2;
  EXPECT_EQ(ioctl(GetXSDev, ssr.get()), 0);
  EXPECT_EQ(ssr->id, 2);
  ssr->minor = 9;
  ssr->id = 77;
  EXPECT_EQ(ioctl(GetXSDev, ssr.get()), -1);
  EXPECT_EQ(ssr->id, 77);

  auto gs = std::make_unique<get_string>();
  struct {
    unsigned int cmd;
    int id, ret;
    const char *want;  // the string, then the agent's own bytes after its terminator
  } cases[] = {
      {GetDevPath, 2, 0, "/dev/sda2"},
      {GetBackingFile, 1, 0, ""},
      {GetDevPath, 5, -1, nullptr},
      {GetBackingFile, 5, -1, nullptr},
  };
  for (auto &k : cases) {
    SCOPED_TRACE(testing::Message() << "command " << k.cmd << " id " << k.id);
    memset(gs.get(), 'x', sizeof *gs);
    gs->id = k.id;
    EXPECT_EQ(ioctl(k.cmd, gs.get()), k.ret);
    if (k.want) {
      EXPECT_STREQ(gs->string, k.want);
      EXPECT_EQ(gs->string[strlen(k.want) + 1], 'x');
    } else {
      EXPECT_EQ(gs->string[0], 'x');  // copied back unchanged
    }
  }

  memset(gs.get(), 'x', sizeof *gs);
  gs->id = 1;
  EXPECT_EQ(ioctl(GetSessionError, gs.get()), 0);
  EXPECT_EQ(gs->string[0], 0);
  EXPECT_EQ(gs->string[255], 0);
  EXPECT_EQ(gs->string[256], 'x');
  gs->id = 2;
  EXPECT_EQ(ioctl(GetSessionError, gs.get()), 0);
  EXPECT_STREQ(gs->string, "NO THREADS");
  memset(gs.get(), 'x', sizeof *gs);
  gs->id = 7;
  EXPECT_EQ(ioctl(GetSessionError, gs.get()), 0);
  EXPECT_STREQ(gs->string, "NO ERROR");
  EXPECT_EQ(gs->string[sizeof gs->string - 1], 0);
}

TEST_F(commands_test, lists_give_the_sessions_in_start_order_and_nothing_more) {
  for (int id = 1; id <= 3; id++) session(id, id);
  struct {
    int size;
    int ret;
  } cases[] = {{2, 0}, {5, 0}, {0, 0}, {-1, -1}, {0x7fffffff, -1}};
  for (auto &k : cases) {
    SCOPED_TRACE(k.size);
    klog_clear();
    const int room = 6;
    unsigned long arr = mm_map(current->mm, room * sizeof(struct session_list), VM_READ | VM_WRITE);
    auto *host = (struct session_list *)mm_host_addr(current->mm, arr, room * sizeof(struct session_list));
    memset(host, 0xff, room * sizeof(struct session_list));
    struct session_list_request req = {k.size, (user_ptr32)arr};
    EXPECT_EQ(ioctl(GetXSList2, &req), k.ret);
    for (int i = 0; i < room; i++) {
      if (i < std::min(k.size, 3) && k.ret == 0) {
        EXPECT_EQ(host[i].id, i + 1);
        EXPECT_EQ((u64)host[i].changed_blocks, (u64)(i + 1) * 10);
        EXPECT_EQ(host[i].block_size, 65536u);
        EXPECT_EQ(host[i].time, 1001u + i);
        EXPECT_EQ(host[i].mode, 1);
      } else if (i < k.size && k.ret == 0) {
        EXPECT_EQ(host[i].id, 0);  // zeros after the last session
        EXPECT_EQ((u64)host[i].changed_blocks, 0u);
      } else {
        EXPECT_EQ(host[i].id, -1) << "entry " << i << " was written";
      }
    }
    EXPECT_EQ(klog_contains("Could not allocate session list."), k.ret != 0);
    mm_unmap(current->mm, arr);
  }

  auto list = std::make_unique<session_list[]>(16);
  memset(list.get(), 0xff, 16 * sizeof(struct session_list));
  unsigned long u = mm_map(current->mm, 16 * sizeof(struct session_list), VM_READ | VM_WRITE);
  memcpy(mm_host_addr(current->mm, u, 16 * sizeof(struct session_list)), list.get(), 16 * sizeof(struct session_list));
  EXPECT_EQ(cow_ioctl(nullptr, nullptr, GetXSList, u), 0);
  auto *got = (struct session_list *)mm_host_addr(current->mm, u, 16 * sizeof(struct session_list));
  EXPECT_EQ(got[2].id, 3);
  EXPECT_EQ(got[3].id, -1);  // as the agent sent it

  int32_t count = 0;
  EXPECT_EQ(ioctl(GetXSListCount, &count), 0);
  EXPECT_EQ(count, 3);
  unsigned long ro = mm_map(current->mm, 4096, VM_READ);
  klog_clear();
  EXPECT_EQ(cow_ioctl(nullptr, nullptr, GetXSListCount, ro), -1);
  EXPECT_EQ(klog_lines().size(), 0u);
}

TEST_F(commands_test, a_session_takes_one_backing_file_from_a_descriptor_of_the_caller) {
  struct cow_session *cs = session(1, 1);
  std::string path = testing::TempDir() + "commands_test." + std::to_string(getpid());
  long fd = sys_open(path.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  auto scf = std::make_unique<set_cow_file>();
  memset(scf->backing_file, 'b', sizeof scf->backing_file);  // fills the field: cut to fit
  scf->id = 1;
  scf->fd = 99;
  EXPECT_EQ(ioctl(SetCowFile, scf.get()), 1);
  EXPECT_TRUE(klog_contains("xsn: ERROR: could not get file for fd: 99."));
  EXPECT_EQ(cs->cow_file, nullptr);
  scf->fd = (int)fd;
  EXPECT_EQ(ioctl(SetCowFile, scf.get()), 0);
  ASSERT_NE(cs->cow_file, nullptr);
  EXPECT_EQ(strlen(cs->other_info->backing_file), sizeof cs->other_info->backing_file - 1);
  EXPECT_EQ(ioctl(SetCowFile, scf.get()), 1);
  EXPECT_TRUE(klog_contains("xsn: ERROR: cow file already set on xsn session with id: 1."));
  scf->id = 4;
  EXPECT_EQ(ioctl(SetCowFile, scf.get()), 0);  // no such session: nothing to do

  // The name now counts as in use for a start.
  auto ssr = std::make_unique<snap_shot_request>();
  memcpy(ssr->backing_file, cs->other_info->backing_file, sizeof ssr->backing_file);
  ssr->major = 8;
  ssr->minor = 3;
  EXPECT_EQ(ioctl(StartXS2, ssr.get()), -1);
  EXPECT_EQ(ssr->id, -2);
  EXPECT_EQ(ssr->active_sessions, 1);
  printk("\n");  // the message with a 4,095-byte name is cut short of its line end
  EXPECT_TRUE(klog_contains("xsn: ERROR: Backing file `bbbbbbbb"));

  fput(cs->cow_file);
  cs->cow_file = nullptr;
  sys_close((unsigned)fd);
  unlink(path.c_str());
}

TEST_F(commands_test, a_start_is_refused_at_16_sessions_for_snapshot_devices_and_after_unload) {
  auto ssr = std::make_unique<snap_shot_request>();
  ssr->major = 121;
  ssr->minor = 1;
  EXPECT_EQ(ioctl(StartXS2, ssr.get()), -1);
  EXPECT_TRUE(klog_contains("xsn: ERROR: Can not take snapshot of Xsnap Device!"));
  atomic_set(&shutdown_requested, 1);
  ssr->major = 8;
  EXPECT_EQ(ioctl(StartXS2, ssr.get()), -1);
  EXPECT_TRUE(klog_contains("xsn: ERROR: Driver is currently not accepting new Xsnap sessions request."));
  atomic_set(&shutdown_requested, 0);
  for (int id = 1; id <= 16; id++) session(id, id, ("/cow" + std::to_string(id)).c_str());
  EXPECT_EQ(ioctl(StartXS2, ssr.get()), -1);
  EXPECT_TRUE(klog_contains("xsn: ERROR: Reached max simultaneous snapshots. Can not create new snapshots!"));
  EXPECT_EQ(ssr->active_sessions, 16);
  // The start waits for workLock interruptibly: that take gives the watchdog no signal.
  int signals = atomic_read(&lock_wait_count);
  EXPECT_EQ(ioctl_start_xsn_session(ssr.get()), nullptr);
  EXPECT_EQ(atomic_read(&lock_wait_count), signals);
}

TEST_F(commands_test, thread_wait_consumes_one_join_each_and_gives_up_after_30000_ticks) {
  struct cow_session *cs = session(1, 1);
  complete(&cs->thread_info->io_thread_done);  // two IO threads joined
  complete(&cs->thread_info->io_thread_done);
  auto ssr = std::make_unique<snap_shot_request>();
  ssr->id = 1;
  EXPECT_EQ(ioctl(ThreadWaitTimeout, ssr.get()), 0);
  EXPECT_EQ(ioctl(ThreadWaitTimeout, ssr.get()), 0);
  unsigned long start = jiffies;
  EXPECT_EQ(ioctl(ThreadWaitTimeout, ssr.get()), -1);
  EXPECT_GE(jiffies - start, 30000ul);
  EXPECT_TRUE(klog_contains("xsn: ERROR: Backing thread for session 1 did not start after 30000 msecs!"));
  EXPECT_EQ(get_users(cs), 0u);
  ssr->id = 2;
  EXPECT_EQ(ioctl(ThreadWaitTimeout, ssr.get()), -1);
}

TEST_F(commands_test, no_thread_shutdown_stops_only_a_session_that_no_thread_joined) {
  struct cow_session *served = session(1, 1), *idle = session(2, 2, "/cow2");
  atomic_set(&served->thread_info->io_threads_started, 1);
  auto ssr = std::make_unique<snap_shot_request>();
  ssr->id = 1;
  EXPECT_EQ(ioctl(NoThreadShutdown, ssr.get()), 0);
  EXPECT_FALSE(is_error(served));
  ssr->id = 3;
  EXPECT_EQ(ioctl(NoThreadShutdown, ssr.get()), 0);

  started.erase(std::find(started.begin(), started.end(), idle));  // the stop frees it
  ssr->id = 2;
  EXPECT_EQ(ioctl(NoThreadShutdown, ssr.get()), -1);
  EXPECT_TRUE(klog_contains("xsn: ERROR: xsnap session xsn2 had no threads running, shutting down!"));
  EXPECT_TRUE(klog_contains("xsn: INFO: xsn session xsn2 stopped."));
  EXPECT_EQ(get_cow_session_by_id(2), nullptr);
  EXPECT_EQ(session_count, 1);

  // A stop of an identifier without a session succeeds and changes nothing of the reply's name.
  strcpy(ssr->backing_file, "mine");
  ssr->id = 9;
  EXPECT_EQ(ioctl(StopXS, ssr.get()), 0);
  EXPECT_STREQ(ssr->backing_file, "mine");
  EXPECT_EQ(ssr->active_sessions, 1);
}

// The list and the error reason are read while request paths number chunks and fail the
// session: each value is whole (ThreadSanitizer sees any read outside the writers' locks).
TEST_F(commands_test, lists_and_error_reasons_read_whole_values_while_requests_change_them) {
  struct cow_session *cs = session(1, 1);
  cs->pos = 0;
  const int rounds = 3000;
  const char *reason = "COPY CHUNK ERROR";
  std::atomic<int> go{0}, bad{0};
  struct process *p = process_create("zel-racers");
  struct task_struct *numberer = process_thread(p, [&] {
    while (!go.load()) yield();
    for (int i = 0; i < rounds; i++) {
      struct cow_chunk cc = {};
      set_chunk_pos(cs, &cc, (sector_t)i);
      if (cc.new_chunk != (u64)i) bad++;
      if (i == rounds / 2) invalidate_session(cs, reason);
    }
    return 0;
  });
  struct task_struct *reader = process_thread(p, [&] {
    struct session_list e[16];
    auto gs = std::make_unique<get_string>();
    u64 last = 0;
    while (!go.load()) yield();
    for (int i = 0; i < rounds / 10; i++) {
      ioctl_get_session_list(e, 16);
      if ((u64)e[0].changed_blocks < last || (u64)e[0].changed_blocks > (u64)rounds) bad++;
      last = e[0].changed_blocks;
      gs->id = 1;
      ioctl_get_session_error(gs.get());
      if (gs->string[0] && strcmp(gs->string, reason) != 0) bad++;
    }
    return 0;
  });
  go = 1;
  EXPECT_EQ(task_join(numberer), 0);
  EXPECT_EQ(task_join(reader), 0);
  process_put(p);
  EXPECT_EQ(bad.load(), 0);
  struct session_list e[16];
  ioctl_get_session_list(e, 16);
  EXPECT_EQ((u64)e[0].changed_blocks, (u64)rounds);
}

}  // namespace
