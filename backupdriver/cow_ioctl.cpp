// The control device's ioctl: the command table and its dispatch, the common form by which a
// handler moves its record between the agent and the kernel, and the commands of the control
// interface itself (version, and the retired start command).
#include <cstring>

#include "backupdriver/cow.h"
#include "backupdriver/cow_commands.h"
#include "backupdriver/cow_iothread.h"
#include "backupdriver/cow_module.h"
#include "backupdriver/cow_records.h"
#include "backupdriver/cow_watchdog.h"
#include "kernel/printk.h"
#include "kernel/uaccess.h"

// May sleep: the kernel copy of a large record is a GFP_KERNEL allocation and the user copies
// can fault. Several agent threads may be in here at once; nothing here is shared.
int ioctl_handle_record(const struct ioctl_form *form, unsigned long arg, void *data) {
  u64 frame[IOCTL_STACK_RECORD_MAX / sizeof(u64)];
  void *rec = frame;
  int failed = 0;

  if (form->on_stack) {
    BUG_ON(form->size > sizeof(frame));
  } else {
    rec = kmalloc(form->size, GFP_KERNEL);
    if (!rec) {
      if (form->alloc_msg) printk(form->alloc_msg, XSN_TAG);
      return form->failure;
    }
  }
  memset(rec, 0, form->size);

  // A record that could not be read is not written back either: the kernel copy holds zeros
  // where the agent's bytes could not be had.
  if (form->copy_in && copy_from_user(rec, user_ptr(arg), form->size)) {
    if (form->in_msg) printk(form->in_msg, XSN_TAG);
    failed = 1;
    goto out;
  }
  if (form->worker(rec, data)) failed = 1;

  if (form->reply == REPLY_ALWAYS || (form->reply == REPLY_ON_SUCCESS && !failed)) {
    if (copy_to_user(user_ptr(arg), rec, form->size)) {
      if (form->out_msg) printk(form->out_msg, XSN_TAG);
      failed = 1;
    }
  }

out:
  if (!form->on_stack) kfree(rec);
  return failed ? form->failure : 0;
}

void ioctl_get_version(struct version_info *vi) {
  vi->major = XSN_VERSION_MAJOR;
  vi->minor = XSN_VERSION_MINOR;
  vi->maint = XSN_VERSION_MAINT;
  vi->build = XSN_VERSION_BUILD;
}

static int get_version_worker(void *rec, void *data) {
  ioctl_get_version((struct version_info *)rec);
  return 0;
}

static const struct ioctl_form get_version_form = {
    .size = sizeof(struct version_info),
    .on_stack = 1,
    .copy_in = 0,
    .reply = REPLY_ALWAYS,
    .alloc_msg = nullptr,
    .in_msg = nullptr,
    .out_msg = KERN_ERR "%s: ERROR: Could not copy version info to user space.\n",
    .failure = -1,
    .worker = get_version_worker,
};

int handle_ioctlGetVersion(unsigned long arg) { return ioctl_handle_record(&get_version_form, arg, nullptr); }

// Agents that still send the first start command must learn to use StartXS2; what the record
// holds does not matter.
int handle_ioctlStartXS(unsigned long arg) {
  printk(KERN_ERR "%s: ERROR: The xsnap or zel-agent making this snapshot request is out of date. Please "
                  "update to the latest version.\n",
         XSN_TAG);
  return -255;
}

struct ioctl_command {
  unsigned int cmd;
  int (*handler)(unsigned long arg);
};

// Whole command values, size and direction bits included: an agent built with other record
// sizes is not understood.
static const struct ioctl_command ioctl_commands[] = {
    {StartXS, handle_ioctlStartXS},
    {StopXS, handle_ioctlStopXS},
    {GetXSList, handle_ioctlGetXSList},
    {GetXSDev, handle_ioctlGetXSDev},
    {GetDevPath, handle_ioctlGetDevPath},
    {GetBackingFile, handle_ioctlGetBackingFile},
    {GetSessionError, handle_ioctlGetSessionError},
    {GetChangedRecords, handle_ioctlGetChangedRecords},
    {UnblockChangeRecords, handle_ioctlUnblockChangeRecords},
    {ListLokcs, handle_ioctlListLokcs},
    {GetVersion, handle_ioctlGetVersion},
    {GetXSList2, handle_ioctlGetXSList2},
    {GetXSListCount, handle_ioctlGetXSListCount},
    {Unload, handle_ioctlUnload},
    {ErrorCTS, handle_ioctlErrorCTS},
    {SetCowFile, handle_SetCowFile},
    {StartXS2, handle_ioctlStartXS2},
    {RunIOThread, handel_RunIOThread},
    {ThreadWaitTimeout, handle_ioctlThreadWaitTimeout},
    {NoThreadShutdown, handle_ioctlNoThreadShutdown},
};

int cow_ioctl(struct inode *ino, struct file *file, unsigned int cmd, unsigned long arg) {
  for (size_t i = 0; i < ARRAY_SIZE(ioctl_commands); i++)
    if (ioctl_commands[i].cmd == cmd) return ioctl_commands[i].handler(arg);
  printk(KERN_ERR "%s: ERROR: ioctl command not found.\n", XSN_TAG);
  return -1;
}

long cow_ioctl_unlocked(struct file *filp, unsigned int cmd, unsigned long arg) {
  return cow_ioctl(nullptr, filp, cmd, arg);
}
