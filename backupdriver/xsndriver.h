// The control device's interface, shared by the driver and the user-space agent: the records the
// ioctl commands carry and the 20 command values. The agent is a 32-bit x86 process, so every
// record has a fixed 32-bit little-endian layout: 32-bit int and long, 32-bit user addresses,
// 64-bit fields on 4-byte boundaries, no gaps anywhere. The checks at the end pin each offset.
// Only <cstdint>/<cstddef> are included, so the agent can use this header as it is.
#pragma once

#include <cstddef>
#include <cstdint>

// An address in the agent's 32-bit address space; never dereferenced, only handed to the
// user-copy services.
typedef uint32_t user_ptr32;

// Bits of snap_shot_request.mode and session_list.mode.
#define CHANGE_TRACKING 0x1  // the agent wants the device's writes recorded
#define SESSION_STARTED 0x2  // added by the module to the reply of a successful start
#define USER_SPACE_FILE 0x4  // the agent supplies the backing file

// The module's version as GetVersion reports it: 4.4.0 build 18929.
#define XSN_VERSION_MAJOR 4
#define XSN_VERSION_MINOR 4
#define XSN_VERSION_MAINT 0
#define XSN_VERSION_BUILD 18929

#define XSN_NAME_LEN 256
#define XSN_PATH_LEN 4096

// 4-byte packing: the 64-bit fields sit on 4-byte boundaries as in the agent's i386 ABI. Their
// addresses must not be taken as uint64_t pointers; read and write them by value.
#pragma pack(push, 4)

// Start, stop, device-lookup and thread commands.
struct snap_shot_request {
  int32_t id;
  int32_t major;
  int32_t minor;
  int32_t mode;
  int32_t active_sessions;
  char device_name[XSN_NAME_LEN];
  char device_path[XSN_PATH_LEN];
  char backing_file[XSN_PATH_LEN];
  char backing_dev[XSN_PATH_LEN];
  uint32_t time;
  uint64_t bfree;
  uint32_t sec_get_freez;
  uint32_t nsec_get_freez;
  uint32_t sec_froze;
  uint32_t nsec_froze;
};

// One listed session.
struct session_list {
  int32_t id;
  uint32_t time;
  uint64_t changed_blocks;
  uint32_t block_size;
  uint32_t sec_get_freez;
  uint32_t nsec_get_freez;
  uint32_t sec_froze;
  uint32_t nsec_froze;
  int32_t mode;
  int32_t error;
};

// GetXSList2: an agent array of `size` session_list entries at `sl`.
struct session_list_request {
  int32_t size;
  user_ptr32 sl;
};

// GetDevPath, GetBackingFile, GetSessionError.
struct get_string {
  int32_t id;
  char string[XSN_PATH_LEN];
};

// One change record as the agent receives it.
struct change_record_usr {
  uint16_t major;
  uint16_t minor;
  uint64_t start_sector;
  uint64_t num_sectors;
};

// GetChangedRecords: an agent array of `size` change_record_usr at `cru`.
struct change_recrod_request {
  int32_t size;
  int32_t tracking;
  int32_t inqueue;
  user_ptr32 cru;
};

struct version_info {
  uint64_t major;
  uint64_t minor;
  uint64_t maint;
  uint64_t build;
};

// SetCowFile: `fd` is a descriptor of the calling process.
struct set_cow_file {
  int32_t id;
  int32_t fd;
  char backing_file[XSN_PATH_LEN];
};

// RunIOThread: `file_fd` is a descriptor of the calling process, `user_addr` its buffer.
struct kq_thread_info {
  int32_t id;
  int32_t session_id;
  int32_t file_fd;
  int32_t buffer_size;
  user_ptr32 user_addr;
};

#pragma pack(pop)

// Command values: the kernel's ioctl encoding with direction "write", type '*', the command
// number in the low byte and a 14-bit size field. The size field is fixed by the agents in use
// and does not always match what a command moves (GetXSList moves 16 entries, GetVersion 32
// bytes); the dispatcher compares whole values, never the size.
#define XSN_IOC_TYPE '*'
#define XSN_IOC_WRITE 1U
#define XSN_IOW(nr, size) \
  ((XSN_IOC_WRITE << 30) | ((uint32_t)(size) << 16) | ((uint32_t)XSN_IOC_TYPE << 8) | (uint32_t)(nr))

enum xsn_ioctl_cmd : uint32_t {
  StartXS = XSN_IOW(21, sizeof(struct snap_shot_request)),
  StopXS = XSN_IOW(22, sizeof(struct snap_shot_request)),
  GetXSList = XSN_IOW(23, sizeof(struct session_list)),
  // number 24 has no command
  GetXSDev = XSN_IOW(25, sizeof(struct snap_shot_request)),
  GetDevPath = XSN_IOW(26, sizeof(struct get_string)),
  GetBackingFile = XSN_IOW(27, sizeof(struct get_string)),
  GetSessionError = XSN_IOW(28, sizeof(struct get_string)),
  GetChangedRecords = XSN_IOW(29, sizeof(struct change_recrod_request)),
  UnblockChangeRecords = XSN_IOW(30, sizeof(int32_t)),
  ListLokcs = XSN_IOW(31, sizeof(int32_t)),
  GetVersion = XSN_IOW(32, sizeof(uint64_t)),
  GetXSList2 = XSN_IOW(33, sizeof(struct session_list_request)),
  GetXSListCount = XSN_IOW(34, sizeof(int32_t)),
  Unload = XSN_IOW(35, sizeof(int32_t)),
  ErrorCTS = XSN_IOW(36, sizeof(int32_t)),
  SetCowFile = XSN_IOW(37, sizeof(struct set_cow_file)),
  StartXS2 = XSN_IOW(38, sizeof(struct snap_shot_request)),
  RunIOThread = XSN_IOW(39, sizeof(struct kq_thread_info)),
  ThreadWaitTimeout = XSN_IOW(40, sizeof(struct snap_shot_request)),
  NoThreadShutdown = XSN_IOW(41, sizeof(struct snap_shot_request)),
};

// The values the agent sends; a change here breaks every agent in the field.
static_assert(StartXS == 0x71302a15);
static_assert(StopXS == 0x71302a16);
static_assert(GetXSList == 0x402c2a17);
static_assert(GetXSDev == 0x71302a19);
static_assert(GetDevPath == 0x50042a1a);
static_assert(GetBackingFile == 0x50042a1b);
static_assert(GetSessionError == 0x50042a1c);
static_assert(GetChangedRecords == 0x40102a1d);
static_assert(UnblockChangeRecords == 0x40042a1e);
static_assert(ListLokcs == 0x40042a1f);
static_assert(GetVersion == 0x40082a20);
static_assert(GetXSList2 == 0x40082a21);
static_assert(GetXSListCount == 0x40042a22);
static_assert(Unload == 0x40042a23);
static_assert(ErrorCTS == 0x40042a24);
static_assert(SetCowFile == 0x50082a25);
static_assert(StartXS2 == 0x71302a26);
static_assert(RunIOThread == 0x40142a27);
static_assert(ThreadWaitTimeout == 0x71302a28);
static_assert(NoThreadShutdown == 0x71302a29);

// The agent's layouts, field by field.
#define XSN_FIELD_AT(rec, field, off) static_assert(offsetof(struct rec, field) == (off), #rec "." #field)

static_assert(sizeof(struct snap_shot_request) == 12592);
XSN_FIELD_AT(snap_shot_request, id, 0);
XSN_FIELD_AT(snap_shot_request, major, 4);
XSN_FIELD_AT(snap_shot_request, minor, 8);
XSN_FIELD_AT(snap_shot_request, mode, 12);
XSN_FIELD_AT(snap_shot_request, active_sessions, 16);
XSN_FIELD_AT(snap_shot_request, device_name, 20);
XSN_FIELD_AT(snap_shot_request, device_path, 276);
XSN_FIELD_AT(snap_shot_request, backing_file, 4372);
XSN_FIELD_AT(snap_shot_request, backing_dev, 8468);
XSN_FIELD_AT(snap_shot_request, time, 12564);
XSN_FIELD_AT(snap_shot_request, bfree, 12568);
XSN_FIELD_AT(snap_shot_request, sec_get_freez, 12576);
XSN_FIELD_AT(snap_shot_request, nsec_get_freez, 12580);
XSN_FIELD_AT(snap_shot_request, sec_froze, 12584);
XSN_FIELD_AT(snap_shot_request, nsec_froze, 12588);

static_assert(sizeof(struct session_list) == 44);
XSN_FIELD_AT(session_list, id, 0);
XSN_FIELD_AT(session_list, time, 4);
XSN_FIELD_AT(session_list, changed_blocks, 8);
XSN_FIELD_AT(session_list, block_size, 16);
XSN_FIELD_AT(session_list, sec_get_freez, 20);
XSN_FIELD_AT(session_list, nsec_get_freez, 24);
XSN_FIELD_AT(session_list, sec_froze, 28);
XSN_FIELD_AT(session_list, nsec_froze, 32);
XSN_FIELD_AT(session_list, mode, 36);
XSN_FIELD_AT(session_list, error, 40);

static_assert(sizeof(struct session_list_request) == 8);
XSN_FIELD_AT(session_list_request, size, 0);
XSN_FIELD_AT(session_list_request, sl, 4);

static_assert(sizeof(struct get_string) == 4100);
XSN_FIELD_AT(get_string, id, 0);
XSN_FIELD_AT(get_string, string, 4);

static_assert(sizeof(struct change_record_usr) == 20);
XSN_FIELD_AT(change_record_usr, major, 0);
XSN_FIELD_AT(change_record_usr, minor, 2);
XSN_FIELD_AT(change_record_usr, start_sector, 4);
XSN_FIELD_AT(change_record_usr, num_sectors, 12);

static_assert(sizeof(struct change_recrod_request) == 16);
XSN_FIELD_AT(change_recrod_request, size, 0);
XSN_FIELD_AT(change_recrod_request, tracking, 4);
XSN_FIELD_AT(change_recrod_request, inqueue, 8);
XSN_FIELD_AT(change_recrod_request, cru, 12);

static_assert(sizeof(struct version_info) == 32);
XSN_FIELD_AT(version_info, major, 0);
XSN_FIELD_AT(version_info, minor, 8);
XSN_FIELD_AT(version_info, maint, 16);
XSN_FIELD_AT(version_info, build, 24);

static_assert(sizeof(struct set_cow_file) == 4104);
XSN_FIELD_AT(set_cow_file, id, 0);
XSN_FIELD_AT(set_cow_file, fd, 4);
XSN_FIELD_AT(set_cow_file, backing_file, 8);

static_assert(sizeof(struct kq_thread_info) == 20);
XSN_FIELD_AT(kq_thread_info, id, 0);
XSN_FIELD_AT(kq_thread_info, session_id, 4);
XSN_FIELD_AT(kq_thread_info, file_fd, 8);
XSN_FIELD_AT(kq_thread_info, buffer_size, 12);
XSN_FIELD_AT(kq_thread_info, user_addr, 16);

#undef XSN_FIELD_AT
