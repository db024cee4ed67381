// Control-device ioctl: dispatch on whole command values, GetVersion, the retired StartXS, and every path of the common record form.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "backupdriver/cow.h"
#include "kernel/mm.h"
#include "kernel/printk.h"
#include "kernel/uaccess.h"
#include "tests/support/kernel_fixture.h"

namespace {

// The test thread acts as a thread of the agent, with user memory in the agent's space.
class ioctl_test : public kernel_test {
 protected:
  // The base fixture comes up first because the agent process is created on it. Attaching makes
  // this thread current in the agent, so the user addresses passed to the ioctl resolve in the
  // agent's memory.
  void SetUp() override {
    kernel_test::SetUp();
    agent = process_create("zel-agent");
    task_attach(agent);
  }
  // Undoes SetUp in reverse. The fault is cleared first because a test may end with one still
  // armed, as form_messages_may_be_left_out does, and it must not hit an allocation made during
  // teardown or in the next test.
  void TearDown() override {
    mem_fault_clear();
    task_detach();
    process_put(agent);
    kernel_test::TearDown();
  }

  // A mapped user buffer of len bytes, every byte set to fill; returns its user address.
  unsigned long map(unsigned long len, int prot = VM_READ | VM_WRITE, uint8_t fill = 0x11) {
    unsigned long uaddr = mm_map(process_mm(agent), len, prot);
    EXPECT_NE(uaddr, 0u);
    // The fill goes through the host pointer, not the user mapping, so a buffer mapped only
    // VM_READ or only VM_WRITE gets its known contents too.
    memset(host(uaddr, len), fill, len);
    return uaddr;
  }
  uint8_t *host(unsigned long uaddr, unsigned long len) {
    return (uint8_t *)mm_host_addr(process_mm(agent), uaddr, len);
  }
  // A user address with nothing mapped behind it.
  unsigned long unmapped() {
    // Mapping a page and unmapping it again yields an address that mm_map really handed out, but
    // with nothing behind it.
    unsigned long uaddr = mm_map(process_mm(agent), PAGE_SIZE, VM_READ | VM_WRITE);
    EXPECT_EQ(mm_unmap(process_mm(agent), uaddr), 0);
    return uaddr;
  }

  struct process *agent = nullptr;
};

// The driver logged exactly these error lines (level 3), in this order. Lines of the kernel
// itself (a failed allocation's warning) are not the driver's.
void expect_errors(const std::vector<std::string> &want) {
  std::vector<std::string> got;
  for (const klog_line &l : klog_lines()) {
    // With a start position of 0, rfind can match only at index 0, so this is a prefix test.
    if (l.text.rfind(XSN_TAG ":", 0) != 0) continue;
    // A driver line of any other level fails here, so expecting an empty list also rules out
    // informational lines.
    EXPECT_EQ(l.level, 3) << l.text;
    got.push_back(l.text);
  }
  EXPECT_EQ(got, want);
}

// Builds the number from the highest byte down, so the result does not depend on the host's byte
// order. For the bytes f1 49 00 ... the last two steps give 0x49 and then 0x49f1, which is 18929.
uint64_t le64_at(const uint8_t *p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; i--) v = v << 8 | p[i];
  return v;
}

bool all_bytes(const uint8_t *p, size_t n, uint8_t v) {
  for (size_t i = 0; i < n; i++)
    if (p[i] != v) return false;
  return true;
}

TEST_F(ioctl_test, values_not_in_the_table_are_not_found) {
  const unsigned int values[] = {
      XSN_IOW(24, 0),
      XSN_IOW(24, sizeof(int32_t)),
      XSN_IOW(32, sizeof(struct version_info)),     // GetVersion with the record's true size
      XSN_IOW(21, 0),                               // StartXS without size bits
      GetVersion & ~(3U << 30),                     // GetVersion, no direction
      (GetVersion & ~(3U << 30)) | (2U << 30),      // GetVersion, read
      GetVersion | (3U << 30),                      // GetVersion, read and write
      StartXS | (3U << 30),
      XSN_IOW(42, sizeof(int32_t)),
      0,
  };
  // The address is valid and writable, so a refusal can only come from the command value, and the
  // intact fill shows that nothing was written before it.
  unsigned long uaddr = map(PAGE_SIZE);
  for (unsigned int cmd : values) {
    SCOPED_TRACE(testing::Message() << std::hex << cmd);
    klog_clear();
    EXPECT_EQ(cow_ioctl(nullptr, nullptr, cmd, uaddr), -1);
    EXPECT_EQ(cow_ioctl_unlocked(nullptr, cmd, uaddr), -1);
    // One line from each of the two entry points.
    expect_errors({"xsn: ERROR: ioctl command not found.", "xsn: ERROR: ioctl command not found."});
    EXPECT_TRUE(all_bytes(host(uaddr, PAGE_SIZE), PAGE_SIZE, 0x11));
  }
}

TEST_F(ioctl_test, get_version_writes_four_little_endian_numbers) {
  for (bool unlocked : {false, true}) {
    // Twice the size of the record: the upper 32 bytes keep the fill and serve as a guard area.
    unsigned long uaddr = map(64);
    int ret = unlocked ? (int)cow_ioctl_unlocked(nullptr, GetVersion, uaddr)
                       : cow_ioctl(nullptr, nullptr, GetVersion, uaddr);
    EXPECT_EQ(ret, 0);
    const uint8_t *p = host(uaddr, 64);
    EXPECT_EQ(le64_at(p), 4u);
    EXPECT_EQ(le64_at(p + 8), 4u);
    EXPECT_EQ(le64_at(p + 16), 0u);
    EXPECT_EQ(le64_at(p + 24), 18929u);
    EXPECT_TRUE(all_bytes(p + 32, 32, 0x11)) << "wrote past the 32-byte record";
  }
  // The log is not cleared between the two passes, so this covers both entry points.
  expect_errors({});
}

TEST_F(ioctl_test, get_version_to_an_unwritable_address_fails) {
  // Three ways for the copy-out to fail: nothing mapped, mapped without write permission, and a
  // null address.
  const unsigned long targets[] = {unmapped(), map(PAGE_SIZE, VM_READ), 0};
  for (unsigned long uaddr : targets) {
    SCOPED_TRACE(uaddr);
    klog_clear();
    EXPECT_EQ(cow_ioctl(nullptr, nullptr, GetVersion, uaddr), -1);
    expect_errors({"xsn: ERROR: Could not copy version info to user space."});
  }
}

TEST_F(ioctl_test, start_xs_is_refused_whatever_the_record_holds) {
  unsigned long uaddr = map(sizeof(struct snap_shot_request));
  struct snap_shot_request *ssr = (struct snap_shot_request *)host(uaddr, sizeof *ssr);
  memset(ssr, 0, sizeof *ssr);
  ssr->major = 8;
  ssr->minor = 1;
  ssr->mode = CHANGE_TRACKING | USER_SPACE_FILE;
  strcpy(ssr->device_name, "sda1");
  strcpy(ssr->device_path, "/dev/sda1");
  strcpy(ssr->backing_file, "/backup/sda1");
  struct snap_shot_request before = *ssr;

  // The null address must give the same -255 and the same single message as a well-formed record,
  // so the refusal cannot depend on reading the record.
  for (unsigned long arg : {uaddr, 0UL}) {
    klog_clear();
    EXPECT_EQ(cow_ioctl(nullptr, nullptr, StartXS, arg), -255);
    expect_errors({"xsn: ERROR: The xsnap or zel-agent making this snapshot request is out of date. "
                   "Please update to the latest version."});
  }
  EXPECT_EQ(memcmp(ssr, &before, sizeof before), 0);
}

TEST_F(ioctl_test, agent_threads_query_the_version_at_once) {
  const int threads = 4, rounds = 200;
  std::vector<unsigned long> bufs;
  std::vector<struct task_struct *> ts;
  for (int i = 0; i < threads; i++) bufs.push_back(map(sizeof(struct version_info), VM_READ | VM_WRITE, 0));
  for (int i = 0; i < threads; i++) {
    unsigned long uaddr = bufs[i];
    ts.push_back(process_thread(agent, [uaddr] {
      int failures = 0;
      for (int r = 0; r < rounds; r++) failures += cow_ioctl(nullptr, nullptr, GetVersion, uaddr) != 0;
      // The count travels back as the thread's exit value, so a join result of 0 means that all
      // 200 calls of that thread succeeded.
      return failures;
    }));
  }
  for (struct task_struct *t : ts) EXPECT_EQ(task_join(t), 0);
  for (unsigned long uaddr : bufs) EXPECT_EQ(le64_at(host(uaddr, 32) + 24), 18929u);
  expect_errors({});
}

// ---- the common record form, through forms of the test's own ----

// Not the allocator's poison byte, so a reply of memory nobody wrote cannot pass for it.
const uint8_t MARK = 0xc3;

// Passed through the handler as the opaque data pointer. The test must set size before the call,
// since the worker reads and overwrites that many bytes.
struct worker_log {
  int calls = 0;
  int result = 0;
  std::vector<uint8_t> seen;  // the kernel copy as the worker found it
  size_t size = 0;
};

// Saves the record before overwriting it, so seen shows what was copied in. It marks the record
// even when it is going to report failure, so the user buffer afterwards tells whether a reply was
// sent.
int marking_worker(void *rec, void *data) {
  worker_log *log = (worker_log *)data;
  log->calls++;
  log->seen.assign((uint8_t *)rec, (uint8_t *)rec + log->size);
  memset(rec, MARK, log->size);
  return log->result;
}

// READ_ONLY lets the copy-in succeed and the copy-out fail; WRITE_ONLY makes the copy-in fail
// although a reply could be written.
enum target { MAPPED, UNMAPPED, READ_ONLY, WRITE_ONLY };
enum after { UNCHANGED, MARKED };

// The cases fill this by position, so a change in field order must be carried into every form_case
// below.
struct form_case {
  const char *name;
  int on_stack;
  int copy_in;
  enum ioctl_reply reply;
  enum target where;
  int fail_alloc;
  int worker_result;
  // expected
  int result;
  bool worker_called;
  std::vector<std::string> messages;
  enum after buffer;
};

const char *const ALLOC = "<3>%s: ERROR: test alloc.\n";
const char *const IN = "<3>%s: ERROR: test in.\n";
const char *const OUT = "<3>%s: ERROR: test out.\n";

// Found by googletest through the parameter's namespace; failure output then shows the case name
// instead of raw bytes.
void PrintTo(const form_case &c, std::ostream *os) { *os << c.name; }

class ioctl_form_test : public ioctl_test, public testing::WithParamInterface<form_case> {};

TEST_P(ioctl_form_test, runs_each_step_as_its_command_asks) {
  const form_case &c = GetParam();
  // 4100 is 4 bytes more than 4096, so the allocated record does not fit in a single page of that
  // size.
  const size_t size = c.on_stack ? 24 : 4100;
  int prot = c.where == READ_ONLY ? VM_READ : c.where == WRITE_ONLY ? VM_WRITE : VM_READ | VM_WRITE;
  unsigned long uaddr = c.where == UNMAPPED ? unmapped() : map(size, prot);
  // The failure value -7 differs from the worker's 255, so a passed-through worker result would be
  // noticed.
  struct ioctl_form form = {size, c.on_stack, c.copy_in, c.reply, ALLOC, IN, OUT, -7, marking_worker};
  worker_log log;
  log.result = c.worker_result;
  log.size = size;
  // Armed only after the user buffer exists, so that setting up the buffer cannot use up the
  // fault.
  if (c.fail_alloc) {
    struct mem_fault f = {};
    f.nth = 1;
    mem_fault_set(&f);
  }

  EXPECT_EQ(ioctl_handle_record(&form, uaddr, &log), c.result);
  EXPECT_EQ(log.calls, c.worker_called ? 1 : 0);
  if (c.fail_alloc) {
    // For a stack record, zero hits prove that the handler never tried to allocate.
    EXPECT_EQ(mem_fault_hits(), c.on_stack ? 0 : 1);
  }
  mem_fault_clear();
  if (log.calls) {
    // Without a copy-in the worker must find zeros, otherwise stale kernel memory could reach the
    // user in the reply.
    EXPECT_TRUE(all_bytes(log.seen.data(), size, c.copy_in ? 0x11 : 0)) << "copied in, or zero-filled";
  }
  expect_errors(c.messages);
  if (c.where != UNMAPPED) {
    EXPECT_TRUE(all_bytes(host(uaddr, size), size, c.buffer == MARKED ? MARK : 0x11));
  }
  // Checked for every case, so the early exits must release the copy as well.
  EXPECT_EQ(mem_live_at("cow_ioctl"), 0) << "kernel copy not freed";
}

// The three formats above as they appear in the log: %s has become xsn, and the level prefix and
// newline are gone.
const char *const A = "xsn: ERROR: test alloc.";
const char *const I = "xsn: ERROR: test in.";
const char *const O = "xsn: ERROR: test out.";

// Neighbouring cases often differ in one setting. With a worker result of 255 both reply modes
// return -7, but REPLY_ALWAYS still leaves the buffer marked while REPLY_ON_SUCCESS leaves it at
// 0x11.
INSTANTIATE_TEST_SUITE_P(
    paths, ioctl_form_test,
    testing::Values(
        form_case{"allocated_round_trip", 0, 1, REPLY_ALWAYS, MAPPED, 0, 0, 0, true, {}, MARKED},
        form_case{"stack_round_trip", 1, 1, REPLY_ALWAYS, MAPPED, 0, 0, 0, true, {}, MARKED},
        form_case{"reply_only_is_zero_filled", 0, 0, REPLY_ALWAYS, MAPPED, 0, 0, 0, true, {}, MARKED},
        form_case{"no_reply", 0, 1, REPLY_NONE, MAPPED, 0, 0, 0, true, {}, UNCHANGED},
        form_case{"allocation_failure", 0, 1, REPLY_ALWAYS, MAPPED, 1, 0, -7, false, {A}, UNCHANGED},
        form_case{"stack_copy_needs_no_allocation", 1, 1, REPLY_ALWAYS, MAPPED, 1, 0, 0, true, {}, MARKED},
        form_case{"copy_in_failure_skips_worker", 0, 1, REPLY_NONE, UNMAPPED, 0, 0, -7, false, {I}, UNCHANGED},
        form_case{"copy_in_failure_never_replies", 0, 1, REPLY_ALWAYS, UNMAPPED, 0, 0, -7, false, {I}, UNCHANGED},
        form_case{"unreadable_record_is_not_overwritten", 1, 1, REPLY_ALWAYS, WRITE_ONLY, 0, 0, -7, false, {I},
                  UNCHANGED},
        form_case{"copy_in_failure_no_reply_on_success", 1, 1, REPLY_ON_SUCCESS, UNMAPPED, 0, 0, -7, false, {I},
                  UNCHANGED},
        form_case{"worker_failure_replies_always", 0, 1, REPLY_ALWAYS, MAPPED, 0, 255, -7, true, {}, MARKED},
        form_case{"worker_failure_no_reply_on_success", 0, 1, REPLY_ON_SUCCESS, MAPPED, 0, 255, -7, true, {},
                  UNCHANGED},
        form_case{"reply_on_success", 0, 1, REPLY_ON_SUCCESS, MAPPED, 0, 0, 0, true, {}, MARKED},
        form_case{"copy_out_failure", 0, 1, REPLY_ALWAYS, READ_ONLY, 0, 0, -7, true, {O}, UNCHANGED},
        form_case{"copy_out_failure_on_stack", 1, 0, REPLY_ON_SUCCESS, READ_ONLY, 0, 0, -7, true, {O}, UNCHANGED}),
    [](const testing::TestParamInfo<form_case> &info) { return std::string(info.param.name); });

// Null messages must keep both failures silent while the form's own failure value, here 1, is
// still returned. The first call fails at the copy-in and the second, given a usable buffer, at
// the allocation; the worker runs in neither.
TEST_F(ioctl_test, form_messages_may_be_left_out) {
  worker_log log;
  log.size = 100;
  struct ioctl_form form = {100, 0, 1, REPLY_ALWAYS, nullptr, nullptr, nullptr, 1, marking_worker};
  EXPECT_EQ(ioctl_handle_record(&form, unmapped(), &log), 1);
  struct mem_fault f = {};
  f.nth = 1;
  mem_fault_set(&f);
  EXPECT_EQ(ioctl_handle_record(&form, map(100), &log), 1);
  EXPECT_EQ(log.calls, 0);
  expect_errors({});
}

}  // namespace
