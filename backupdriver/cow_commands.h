// The session commands of the control device: start a snapshot (StartXS2), stop one (StopXS),
// find a device's session (GetXSDev), list the sessions (GetXSList, GetXSList2, GetXSListCount),
// read a session's device path, backing-file name and error (GetDevPath, GetBackingFile,
// GetSessionError), hand a session its backing file (SetCowFile), wait for the first IO thread
// (ThreadWaitTimeout), give up a session no IO thread joined (NoThreadShutdown); and the stop
// of every session at unload. The commands that change the set of sessions serialise on
// workLock (start and stop wait for it interruptibly); the queries walk the list under it.
//
// Everything here runs in the calling agent thread's process context and may sleep.
#pragma once

#include "backupdriver/xsndriver.h"

struct completion;
struct cow_session;

// Workers on the kernel copy of a record.
struct cow_session *ioctl_start_xsn_session(struct snap_shot_request *ssr);  // null: refused
int ioctl_stop_xsn_session(struct snap_shot_request *ssr);                    // 0 or 1
int ioctl_get_xsn_device(struct snap_shot_request *ssr);                      // 0 or 255
int ioctl_get_real_device_path(struct get_string *gs);                        // 0 or 255
int ioctl_get_backing_file(struct get_string *gs);                            // 0 or 255
int ioctl_get_session_error(struct get_string *gs);                           // 0
int ioctl_set_session_file(struct set_cow_file *scf);                         // 0 or 1
int ioctl_get_session_list_count(void);
int ioctl_get_session_list(struct session_list *ls, int size);                // 0

// The caller holds workLock. 0 when every session was stopped; 1 when one is still in use.
int stop_all_xsn_sessions(void);
// Refuses new opens of snapshot device minor and waits up to 1,000 x 5 ms, flushing it, until
// only the agent holds it: 0, or 1 when another process still does.
int bdev_stop_wait_flush(int major, int minor);

// Command handlers; the argument is the record's user address.
int handle_ioctlStartXS2(unsigned long arg);
int handle_ioctlStopXS(unsigned long arg);
int handle_ioctlGetXSDev(unsigned long arg);
int handle_ioctlGetDevPath(unsigned long arg);
int handle_ioctlGetBackingFile(unsigned long arg);
int handle_ioctlGetSessionError(unsigned long arg);
int handle_ioctlGetXSList(unsigned long arg);
int handle_ioctlGetXSList2(unsigned long arg);
int handle_ioctlGetXSListCount(unsigned long arg);
int handle_SetCowFile(unsigned long arg);
int handle_ioctlThreadWaitTimeout(unsigned long arg);
int handle_ioctlNoThreadShutdown(unsigned long arg);
