// Covers kernel/fs: file references and release, descriptor tables, host files at explicit positions and their injected faults, device nodes, char majors and the file system calls.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "kernel/fs.h"
#include "kernel/mm.h"
#include "kernel/wait.h"
#include "tests/support/kernel_fixture.h"

namespace {

// A char driver that counts what reaches it. ioctl returns arg as a signed number, except
// IOCTL_BLOCK, which waits for `go` so that a test can hold a call in progress.
#define TEST_MAJOR 60
#define IOCTL_BLOCK 0xb10c

// Counters are atomic because calls arrive from the threads of several processes. entered tells
// the test that a blocking ioctl is inside the driver, and go lets that ioctl return.
struct test_driver {
  std::atomic<int> opens{0}, releases{0}, ioctls{0};
  std::atomic<pid_t> release_tid{0};
  std::atomic<pid_t> opener_tgid{0};
  struct completion entered, go;
};
// File operations are plain functions with no context of their own, so they find the current
// test's driver here. SetUp makes a new one for each test.
test_driver *drv;

int drv_open(struct inode *inode, struct file *file) {
  // Minor 3 is the one SetUp gives /dev/testchr; opening a node with another minor through these
  // operations fails the test.
  EXPECT_EQ(inode->i_rdev, MKDEV(TEST_MAJOR, 3));
  EXPECT_TRUE(S_ISCHR(inode->i_mode));
  drv->opener_tgid = file->f_owner.pid;
  drv->opens++;
  return 0;
}
int drv_release(struct inode *inode, struct file *file) {
  // The release runs in whichever task drops the last reference, and this is how a test learns
  // which one it was.
  drv->release_tid = current->pid;
  drv->releases++;
  return 0;
}
int drv_ioctl(struct inode *inode, struct file *file, unsigned int cmd, unsigned long arg) {
  drv->ioctls++;
  if (cmd == IOCTL_BLOCK) {
    // Signalled before the wait, so once the test wakes the call is certainly in progress and
    // holds its file.
    complete(&drv->entered);
    wait_for_completion(&drv->go);
    return 0;
  }
  // Narrowed to a signed int, so an argument made from -EINVAL comes back as -EINVAL.
  return (int)(long)arg;
}
const struct file_operations drv_fops = {.ioctl = drv_ioctl, .open = drv_open, .release = drv_release};

class file_test : public kernel_test {
 protected:
  // The driver exists before its major is registered, since its functions use drv. Attaching the
  // test's thread to proc lets the test make system calls directly, using that process's
  // descriptor table and memory.
  void SetUp() override {
    kernel_test::SetUp();
    fs_init();
    drv = new test_driver();
    init_completion(&drv->entered);
    init_completion(&drv->go);
    ASSERT_EQ(register_chrdev(TEST_MAJOR, "testchr", &drv_fops), 0);
    ASSERT_EQ(sys_mknod("/dev/testchr", S_IFCHR | 0600, MKDEV(TEST_MAJOR, 3)), 0);
    proc = process_create("tester");
    task_attach(proc);
    path = testing::TempDir() + "file_test." + std::to_string(getpid()) + "." +
           testing::UnitTest::GetInstance()->current_test_info()->name();
    // The name of a parameterised test contains a slash, which would read as a directory. Only the
    // part after the temporary directory is changed, so the directory's own slashes survive.
    std::replace(path.begin() + (long)testing::TempDir().size(), path.end(), '/', '.');
  }
  // Dropping the process closes the descriptors a test left open, which calls drv_release, so it
  // has to come before the major is unregistered and well before drv is deleted.
  void TearDown() override {
    task_detach();
    process_put(proc);
    unlink(path.c_str());
    EXPECT_EQ(unregister_chrdev(TEST_MAJOR, "testchr"), 0);
    fs_exit();
    delete drv;
    kernel_test::TearDown();
  }

  // A user buffer of the test process and its host view.
  unsigned long map(size_t len, char **host) {
    // Returns the user address, for system calls, and sets host to the pointer through which the
    // test reads and writes the same bytes.
    unsigned long u = mm_map(process_mm(proc), len, VM_READ | VM_WRITE);
    EXPECT_NE(u, 0u);
    *host = (char *)mm_host_addr(process_mm(proc), u, len);
    return u;
  }

  // Reads with stdio, past the kernel's file layer, so it neither meets injected faults nor adds
  // to the I/O records. A file that cannot be opened gives an empty string.
  std::string file_bytes() {
    std::string s;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) return s;
    char b[4096];
    size_t n;
    while ((n = fread(b, 1, sizeof b, f)) > 0) s.append(b, n);
    fclose(f);
    return s;
  }

  struct process *proc;
  std::string path;
};

TEST_F(file_test, release_runs_once_at_the_last_reference_in_the_task_that_drops_it) {
  long fd = sys_open("/dev/testchr", O_RDWR, 0);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(drv->opens, 1);
  EXPECT_EQ(drv->opener_tgid, process_pid(proc));
  struct file *f = fget((unsigned)fd);
  ASSERT_NE(f, nullptr);
  // One reference belongs to the descriptor table and one to fget. The threads below take and drop
  // in pairs, so the count is 2 again when they have been joined, and the close brings it to 1.
  EXPECT_EQ(file_count(f), 2);

  // Threads of another process take and drop references of their own meanwhile.
  struct process *other = process_create("other");
  std::vector<struct task_struct *> threads;
  for (int i = 0; i < 4; i++) {
    threads.push_back(process_thread(other, [f] {
      for (int n = 0; n < 2000; n++) {
        get_file(f);
        fput(f);
      }
      return 0;
    }));
  }
  for (auto *t : threads) task_join(t);
  EXPECT_EQ(sys_close((unsigned)fd), 0);
  EXPECT_EQ(fget((unsigned)fd), nullptr);
  EXPECT_EQ(sys_close((unsigned)fd), -EBADF);
  EXPECT_EQ(drv->releases, 0);
  EXPECT_EQ(file_count(f), 1);

  // The last reference goes in a thread of the other process: the release runs there.
  pid_t dropper = 0;
  // The pid is noted before fput, because the release happens inside that call and the test
  // compares the two.
  struct task_struct *t = process_thread(other, [f, &dropper] {
    dropper = current->pid;
    fput(f);
    return 0;
  });
  task_join(t);
  process_put(other);
  EXPECT_EQ(drv->releases, 1);
  EXPECT_EQ(drv->release_tid, dropper);
  EXPECT_EQ(files_live(), 0);
}

// The ioctl holds its own reference to the file while it runs. Closing the descriptor from the
// other thread removes the table's reference only, so the release has to wait until the driver is
// let go and the call returns.
TEST_F(file_test, close_during_a_call_releases_when_the_call_ends) {
  long fd = sys_open("/dev/testchr", O_RDONLY, 0);
  ASSERT_GE(fd, 0);
  struct process *p = proc;
  long result = -1;
  struct task_struct *caller = process_thread(p, [fd, &result] {
    result = sys_ioctl((unsigned)fd, IOCTL_BLOCK, 0);
    return 0;
  });
  // Without this wait the close could come first, and the ioctl would then get -EBADF and never
  // reach the driver.
  wait_for_completion(&drv->entered);
  EXPECT_EQ(sys_close((unsigned)fd), 0);
  EXPECT_EQ(drv->releases, 0);
  complete(&drv->go);
  task_join(caller);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(drv->releases, 1);
  EXPECT_EQ(sys_ioctl((unsigned)fd, 1, 1), -EBADF);
}

TEST_F(file_test, a_process_that_ends_closes_its_descriptors) {
  struct process *p = process_create("leaver");
  // The thread returns its descriptor as its exit value: 0, since the new process has its own
  // empty table. The descriptor outlives the thread and is closed only by process_put.
  struct task_struct *t = process_thread(p, [] { return (int)sys_open("/dev/testchr", O_RDWR, 0); });
  EXPECT_EQ(task_join(t), 0);  // the lowest free descriptor
  EXPECT_EQ(drv->releases, 0);
  process_put(p);
  EXPECT_EQ(drv->releases, 1);
}

TEST_F(file_test, a_full_descriptor_table_fails_before_the_driver_opens) {
  for (int i = 0; i < NR_OPEN_DEFAULT; i++) ASSERT_EQ(sys_open("/dev/testchr", O_RDWR, 0), i);
  EXPECT_EQ(sys_open("/dev/testchr", O_RDWR, 0), -EMFILE);
  // The refused open did not reach the driver, so the count still equals the number of slots.
  // Freeing slot 7 then makes 7 the lowest free number, and the next open gets it.
  EXPECT_EQ(drv->opens, NR_OPEN_DEFAULT);
  EXPECT_EQ(sys_close(7), 0);
  EXPECT_EQ(sys_open("/dev/testchr", O_RDWR, 0), 7);
}

TEST_F(file_test, ioctl_results_pass_through) {
  long fd = sys_open("/dev/testchr", O_RDWR, 0);
  ASSERT_GE(fd, 0);
  // Positive, zero and negative results alike must arrive unchanged, so the call path may not turn
  // a driver's value into an error of its own.
  for (long v : {0L, 1L, 255L, 123456L, -1L, (long)-EINVAL, (long)-ENOMEM})
    EXPECT_EQ(sys_ioctl((unsigned)fd, 7, (unsigned long)v), v);
  EXPECT_EQ(drv->ioctls, 7);

  // A file without ioctl, and the unlocked form taking precedence.
  struct file_operations plain = {};
  ASSERT_EQ(register_chrdev(61, "plain", &plain), 0);
  ASSERT_EQ(sys_mknod("/dev/plain", S_IFCHR, MKDEV(61, 0)), 0);
  long pfd = sys_open("/dev/plain", O_RDWR, 0);
  ASSERT_GE(pfd, 0);
  EXPECT_EQ(sys_ioctl((unsigned)pfd, 7, 1), -ENOTTY);
  // Changed after registration and after the open: the file uses this very struct and not a copy,
  // so the next call sees the new entries. It is a local, and so is unregistered before the test
  // returns.
  plain.ioctl = drv_ioctl;
  plain.unlocked_ioctl = [](struct file *, unsigned int cmd, unsigned long arg) -> long { return 1000 + (long)arg; };
  // 1005 can only come from the unlocked form; drv_ioctl would have returned 5.
  EXPECT_EQ(sys_ioctl((unsigned)pfd, 7, 5), 1005);
  EXPECT_EQ(sys_close((unsigned)pfd), 0);
  EXPECT_EQ(unregister_chrdev(61, "plain"), 0);
  EXPECT_EQ(sys_ioctl(99, 7, 1), -EBADF);
}

TEST_F(file_test, char_majors_and_device_nodes) {
  EXPECT_EQ(register_chrdev(TEST_MAJOR, "again", &drv_fops), -EBUSY);
  EXPECT_EQ(register_chrdev(MAX_CHRDEV, "big", &drv_fops), -EINVAL);
  int dyn = register_chrdev(0, "dyn", &drv_fops);
  // Major 0 asks for a free number, searched from the top down, so the first two are MAX_CHRDEV -
  // 1 and MAX_CHRDEV - 2.
  EXPECT_EQ(dyn, MAX_CHRDEV - 1);
  EXPECT_EQ(register_chrdev(0, "dyn2", &drv_fops), MAX_CHRDEV - 2);
  EXPECT_EQ(unregister_chrdev((unsigned)dyn, "other name"), -EINVAL);
  EXPECT_EQ(unregister_chrdev((unsigned)dyn, "dyn"), 0);
  EXPECT_EQ(unregister_chrdev(MAX_CHRDEV - 2, "dyn2"), 0);
  EXPECT_EQ(unregister_chrdev((unsigned)dyn, "dyn"), -EINVAL);

  // A taken name, a type that is neither character nor block, and a path outside /dev are refused
  // in turn.
  EXPECT_EQ(sys_mknod("/dev/testchr", S_IFCHR, MKDEV(1, 1)), -EEXIST);
  EXPECT_EQ(sys_mknod("/dev/reg", S_IFREG, 0), -EINVAL);
  EXPECT_EQ(sys_mknod("/tmp/node", S_IFCHR, 0), -EINVAL);
  ASSERT_EQ(sys_mknod("/dev/sda1", S_IFBLK | 0660, MKDEV(8, 1)), 0);
  umode_t mode;
  dev_t dev;
  ASSERT_EQ(devnode_lookup("/dev/sda1", &mode, &dev), 0);
  // The lookup gives the type alone; the 0660 passed to sys_mknod is not in it.
  EXPECT_EQ(mode, S_IFBLK);
  EXPECT_EQ(dev, MKDEV(8, 1));

  EXPECT_EQ(sys_open("/dev/nothing", O_RDWR, 0), -ENOENT);
  ASSERT_EQ(sys_mknod("/dev/nodriver", S_IFCHR, MKDEV(62, 0)), 0);
  // The node exists but no driver has its major, which is told apart from a missing node, -ENOENT
  // above.
  EXPECT_EQ(sys_open("/dev/nodriver", O_RDWR, 0), -ENXIO);

  // Block nodes open through the block layer's operations, once it has set them.
  EXPECT_EQ(sys_open("/dev/sda1", O_RDONLY, 0), -ENXIO);
  // Static because the lambda below must convert to a plain function pointer and so can capture
  // nothing.
  static std::atomic<dev_t> seen;
  struct file_operations blk = {};
  blk.open = [](struct inode *inode, struct file *) {
    seen = inode->i_rdev;
    return S_ISBLK(inode->i_mode) ? 0 : -EINVAL;
  };
  blkdev_fops = &blk;
  long fd = sys_open("/dev/sda1", O_RDONLY, 0);
  // Reset before the assertion, so that a failure that leaves the test early does not leave the
  // global pointing to a local struct. The open file goes on using blk until it is closed.
  blkdev_fops = nullptr;
  ASSERT_GE(fd, 0);
  EXPECT_EQ(seen, MKDEV(8, 1));
  EXPECT_EQ(sys_close((unsigned)fd), 0);

  // A node goes, files opened through it stay.
  fd = sys_open("/dev/testchr", O_RDWR, 0);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(sys_unlink("/dev/testchr"), 0);
  EXPECT_EQ(sys_unlink("/dev/testchr"), -ENOENT);
  EXPECT_EQ(devnode_lookup("/dev/testchr", &mode, &dev), -ENOENT);
  EXPECT_EQ(sys_ioctl((unsigned)fd, 7, 3), 3);
  EXPECT_EQ(sys_close((unsigned)fd), 0);
}

TEST_F(file_test, host_file_positions_explicit_and_implicit) {
  char *buf;
  unsigned long ubuf = map(8192, &buf);
  long fd = sys_open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  memcpy(buf, "hello", 5);
  // Moves f_pos from 0 to 5; the pwrite at 100 has its own position, so the next write lands at 5
  // and leaves f_pos at 6. The file then ends at 100 + 3 = 103.
  EXPECT_EQ(sys_write((unsigned)fd, ubuf, 5), 5);
  memcpy(buf, "XYZ", 3);
  EXPECT_EQ(sys_pwrite64((unsigned)fd, ubuf, 3, 100), 3);
  memcpy(buf, "!", 1);
  EXPECT_EQ(sys_write((unsigned)fd, ubuf, 1), 1);  // at 5: the pwrite left f_pos alone
  std::string bytes = file_bytes();
  ASSERT_EQ(bytes.size(), 103u);
  EXPECT_EQ(bytes.substr(0, 6), "hello!");
  EXPECT_EQ(bytes.substr(100), "XYZ");

  memset(buf, 0, 8192);
  EXPECT_EQ(sys_pread64((unsigned)fd, ubuf, 8192, 99), 4);  // short at the end of the file
  // Byte 99 lies in the gap that was never written and reads as zero. The length is given
  // explicitly because the string begins with that zero.
  EXPECT_EQ(std::string(buf, 4), std::string("\0XYZ", 4));
  EXPECT_EQ(sys_read((unsigned)fd, ubuf, 3), 3);  // from f_pos 6
  EXPECT_EQ(sys_pread64((unsigned)fd, ubuf, 10, -1), -EINVAL);
  // The driver's way: f_op->read at a private position, on a kernel buffer under KERNEL_DS.
  struct file *f = fget((unsigned)fd);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(std::string(f->f_dentry->d_name.name), path);
  EXPECT_TRUE(S_ISREG(f->f_dentry->d_inode->i_mode));
  char kbuf[5] = {};
  loff_t pos = 0;
  EXPECT_EQ(f->f_op->read(f, kbuf, 5, &pos), -EFAULT);  // a kernel address under USER_DS
  EXPECT_EQ(pos, 0);
  mm_segment_t old = get_fs();
  // Widens the address limit so that read accepts the kernel buffer. The old limit is put back
  // straight after the call, as it applies to whatever this task does next.
  set_fs(KERNEL_DS);
  EXPECT_EQ(f->f_op->read(f, kbuf, 5, &pos), 5);
  set_fs(old);
  EXPECT_EQ(pos, 5);
  EXPECT_EQ(std::string(kbuf, 5), "hello");
  // Still 6 + 3 from the sys_read: a read through f_op moves only the position it is handed.
  EXPECT_EQ(f->f_pos, 9);
  fput(f);

  struct host_file_stats st;
  ASSERT_EQ(host_file_get_stats(path.c_str(), &st), 0);
  EXPECT_EQ(st.writes, 3);
  EXPECT_EQ(st.bytes_written, 9);
  // The read that failed with -EFAULT counts as a read of 0 bytes, so four reads bring 4 + 3 + 0 +
  // 5 = 12 bytes. The one at position -1 was refused earlier and is not counted.
  EXPECT_EQ(st.reads, 4);
  EXPECT_EQ(st.bytes_read, 12);
  struct host_file_io io;
  // Records are numbered from 0 in call order, so 1 is the pwrite. Three writes and four reads
  // fill 0 to 6, which makes 7 the first that does not exist.
  ASSERT_EQ(host_file_get_io(path.c_str(), 1, &io), 0);
  EXPECT_EQ(io.write, 1);
  EXPECT_EQ(io.pos, 100);
  EXPECT_EQ(io.count, 3u);
  EXPECT_EQ(io.result, 3);
  EXPECT_EQ(host_file_get_io(path.c_str(), 7, &io), -ENOENT);
  host_file_reset_stats(path.c_str());
  // A position the count carries past the largest offset, explicit or the descriptor's own.
  EXPECT_EQ(sys_pread64((unsigned)fd, ubuf, 10, LLONG_MAX - 5), -EINVAL);
  EXPECT_EQ(sys_pwrite64((unsigned)fd, ubuf, 10, LLONG_MAX - 5), -EINVAL);
  {
    struct file *f = fget((unsigned)fd);
    loff_t was = f->f_pos;
    // Three bytes from here would end one past the largest offset, so the write is refused and
    // f_pos must not move.
    f->f_pos = LLONG_MAX - 2;
    EXPECT_EQ(sys_write((unsigned)fd, ubuf, 3), -EINVAL);
    EXPECT_EQ(f->f_pos, LLONG_MAX - 2);
    f->f_pos = was;
    fput(f);
  }

  ASSERT_EQ(host_file_get_stats(path.c_str(), &st), 0);
  EXPECT_EQ(st.reads + st.writes, 0);  // refused before the file saw them

  EXPECT_EQ(sys_close((unsigned)fd), 0);
  EXPECT_EQ(sys_open((path + ".missing").c_str(), O_RDWR, 0), -ENOENT);
}

TEST_F(file_test, descriptor_modes_and_bad_user_buffers) {
  char *buf;
  unsigned long ubuf = map(4096, &buf);
  long fd = sys_open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  memset(buf, 'a', 4096);
  ASSERT_EQ(sys_write((unsigned)fd, ubuf, 4096), 4096);
  EXPECT_EQ(sys_read((unsigned)fd, ubuf, 10), -EBADF);
  EXPECT_EQ(sys_close((unsigned)fd), 0);

  fd = sys_open(path.c_str(), O_RDONLY, 0);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(sys_write((unsigned)fd, ubuf, 10), -EBADF);
  unsigned long unmapped = ubuf + 64 * 4096;
  // Confirms that the address chosen really has no mapping, which the -EFAULT cases depend on.
  ASSERT_EQ(mm_host_addr(process_mm(proc), unmapped, 1), nullptr);
  EXPECT_EQ(sys_pread64((unsigned)fd, unmapped, 100, 0), -EFAULT);
  // Reading a file stores into the buffer and so now fails, while the writes further down only
  // load from it and still work.
  ASSERT_EQ(mm_protect(process_mm(proc), ubuf, VM_READ), 0);
  EXPECT_EQ(sys_pread64((unsigned)fd, ubuf, 100, 0), -EFAULT);  // read-only buffer
  EXPECT_EQ(sys_close((unsigned)fd), 0);

  fd = sys_open(path.c_str(), O_RDWR, 0);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(sys_pwrite64((unsigned)fd, unmapped, 100, 0), -EFAULT);
  EXPECT_EQ(sys_pwrite64((unsigned)fd, ubuf, 4096 + 100, 0), 4096);  // up to the guard page
  // 96 bytes remain between offset 4000 and the end of the page, so a request for 200 is cut to
  // 96. The file ends up with 4096 + 96 bytes, all 'a', since the write at 0 replaced like with
  // like.
  EXPECT_EQ(sys_pwrite64((unsigned)fd, ubuf + 4000, 200, 4096), 96);
  EXPECT_EQ(sys_close((unsigned)fd), 0);
  EXPECT_EQ(file_bytes(), std::string(4096 + 96, 'a'));
}

// Each case: faults set before the open, then writes (w) or reads (r) at a position with the
// result each must give.
struct fault_step {
  char op;
  loff_t pos;
  size_t len;
  long result;
};
struct fault_case {
  const char *name;
  struct host_file_faults faults;
  std::vector<fault_step> steps;
  // Size after the steps, measured before the faults are cleared.
  size_t file_size;
};

// Googletest finds this by argument lookup and prints the case's name instead of the raw bytes of
// the struct.
void PrintTo(const fault_case &c, std::ostream *os) { *os << c.name; }

class host_file_faults_test : public file_test, public testing::WithParamInterface<fault_case> {};

TEST_P(host_file_faults_test, gives_the_set_results) {
  const fault_case &c = GetParam();
  char *buf;
  unsigned long ubuf = map(16384, &buf);
  FILE *pre = fopen(path.c_str(), "wb");
  ASSERT_NE(pre, nullptr);
  // Written through stdio before the faults are set, so these 8192 bytes use up none of a case's
  // allowance.
  std::string init(8192, 'i');
  fwrite(init.data(), 1, init.size(), pre);
  fclose(pre);

  host_file_set_faults(path.c_str(), &c.faults);
  long fd = sys_open(path.c_str(), O_RDWR, 0);
  ASSERT_GE(fd, 0);
  for (size_t i = 0; i < c.steps.size(); i++) {
    const fault_step &s = c.steps[i];
    // Refilled each step because a read overwrites the buffer.
    memset(buf, 'w', s.len);
    long r = s.op == 'w' ? sys_pwrite64((unsigned)fd, ubuf, s.len, s.pos) : sys_pread64((unsigned)fd, ubuf, s.len, s.pos);
    EXPECT_EQ(r, s.result) << "step " << i;
  }
  EXPECT_EQ(sys_close((unsigned)fd), 0);
  EXPECT_EQ(file_bytes().size(), c.file_size);

  // Clearing the faults clears them for the next open.
  host_file_set_faults(path.c_str(), nullptr);
  fd = sys_open(path.c_str(), O_RDWR, 0);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(sys_pwrite64((unsigned)fd, ubuf, 4096, 20000), 4096);
  EXPECT_EQ(sys_pread64((unsigned)fd, ubuf, 8192, 0), 8192);
  EXPECT_EQ(sys_close((unsigned)fd), 0);
}

// The space limit counts bytes written, wherever they land: of 10000, 8192 go first, 1808 are left
// for the next write, then -ENOSPC; with 100, two overwrites get 64 and 36. An error range fails
// any call that touches it: bytes 4096 to 4195 fail a read at 4195 but not at 4196, which gets
// 8192 - 4196 = 3996. The write ending at 8292 stops short of the range at 8300 and passes. Short
// reads are capped at 100, or at the 42 bytes left after 8150.
INSTANTIATE_TEST_SUITE_P(
    cases, host_file_faults_test,
    testing::Values(
        fault_case{"enospc_after_n_bytes",
                   {HOST_FAULT_ENOSPC, 10000},
                   {{'w', 8192, 8192, 8192}, {'w', 16384, 4096, 1808}, {'w', 18192, 1, -ENOSPC}, {'r', 0, 4096, 4096}},
                   18192},
        fault_case{"enospc_counts_overwrites_too",
                   {HOST_FAULT_ENOSPC, 100},
                   {{'w', 0, 64, 64}, {'w', 0, 64, 36}, {'w', 0, 64, -ENOSPC}},
                   8192},
        fault_case{"eio_on_a_read_range",
                   {HOST_FAULT_EIO_READ, 0, 4096, 100},
                   {{'r', 0, 4096, 4096}, {'r', 4000, 200, -EIO}, {'r', 4195, 1, -EIO}, {'r', 4196, 4096, 3996},
                    {'w', 4096, 100, 100}},
                   8192},
        fault_case{"eio_on_a_write_range",
                   {HOST_FAULT_EIO_WRITE, 0, 8300, 400},
                   {{'w', 8500, 100, -EIO}, {'w', 8192, 100, 100}, {'r', 8000, 1000, 292}},
                   8292},
        fault_case{"reads_at_and_past_the_end_give_0",
                   {},
                   {{'r', 8192, 4096, 0}, {'r', 100000, 1, 0}, {'r', 8100, 4096, 92}, {'w', 8192, 8, 8}, {'r', 8200, 1, 0}},
                   8200},
        fault_case{"short_reads",
                   {HOST_FAULT_SHORT_READ, 0, 0, 0, 100},
                   {{'r', 0, 4096, 100}, {'r', 8150, 100, 42}, {'w', 0, 4096, 4096}},
                   8192}),
    [](const testing::TestParamInfo<fault_case> &info) { return std::string(info.param.name); });

TEST_F(file_test, every_file_operation_call_is_one_io_record) {
  // What a buffering layer above is measured by: sixteen page writes are sixteen records, one
  // 64 KiB write is one.
  long fd = sys_open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  struct file *f = fget((unsigned)fd);
  ASSERT_NE(f, nullptr);
  std::vector<char> page(4096, 'p');
  mm_segment_t old = get_fs();
  // The vectors are kernel memory, which write would refuse with -EFAULT under the user limit.
  set_fs(KERNEL_DS);
  for (int i = 0; i < 16; i++) {
    loff_t pos = (loff_t)i * 4096;
    EXPECT_EQ(f->f_op->write(f, page.data(), 4096, &pos), 4096);
  }
  std::vector<char> big(65536, 'q');
  // Goes back to the start, so the one large write replaces the sixteen pages. The file ends as
  // 65536 bytes of 'q' although twice that was written.
  loff_t pos = 0;
  EXPECT_EQ(f->f_op->write(f, big.data(), big.size(), &pos), 65536);
  set_fs(old);
  fput(f);
  struct host_file_stats st;
  ASSERT_EQ(host_file_get_stats(path.c_str(), &st), 0);
  EXPECT_EQ(st.writes, 17);
  EXPECT_EQ(st.bytes_written, 2 * 65536);
  struct host_file_io io;
  // Records 0 to 15 are the pages, the last at 15 * 4096, and 16 is the large write, kept whole
  // with its full count.
  ASSERT_EQ(host_file_get_io(path.c_str(), 15, &io), 0);
  EXPECT_EQ(io.pos, 15 * 4096);
  ASSERT_EQ(host_file_get_io(path.c_str(), 16, &io), 0);
  EXPECT_EQ(io.pos, 0);
  EXPECT_EQ(io.count, 65536u);
  EXPECT_EQ(sys_close((unsigned)fd), 0);
  EXPECT_EQ(file_bytes(), std::string(65536, 'q'));
}

}  // namespace
