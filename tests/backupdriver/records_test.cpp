// Control records and command values: every field sits at its agent offset with its width, read little-endian, and the 20 command values.
#include "backupdriver/xsndriver.h"

#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <type_traits>
#include <vector>

namespace {

// What a field holds after a record was filled from raw bytes.
struct FieldView {
  // The sizeof of the member itself, so a member whose type has the wrong width is caught even
  // when its bytes happen to match.
  size_t size;
  bool text;
  uint64_t value;              // scalars, widened without sign extension
  std::vector<uint8_t> bytes;  // character arrays
};

// Going through the unsigned type of the same width keeps the upper bits zero: an int holding
// 0x9e3779b9 widens to 0x000000009e3779b9, which is what little_endian() yields for the same four
// bytes. A direct cast from a negative int would fill the upper half with ones and the comparison
// would fail.
template <typename T>
  requires std::is_integral_v<T>
FieldView view_of(T v) {  // by value: 64-bit fields of the records are only 4-byte aligned
  return {sizeof(T), false, (uint64_t)(std::make_unsigned_t<T>)v, {}};
}

// Takes the array by reference so that N survives as the width. The bytes are copied because the
// record they come from is a local of the FIELD lambda and is gone once it returns. The copy
// covers the full array and does not stop at a zero byte.
template <size_t N> FieldView view_of(const char (&v)[N]) {
  return {N, true, 0, std::vector<uint8_t>((const uint8_t *)v, (const uint8_t *)v + N)};
}

// One expected member. A plain function pointer is enough for read because the lambda that FIELD
// makes captures nothing.
struct Field {
  const char *name;
  size_t offset, width;
  FieldView (*read)(const uint8_t *raw);
};

// size is the length the agent uses, written out by hand; actual_size is what the compiler made of
// the struct.
struct Record {
  const char *name;
  size_t size, actual_size;
  std::vector<Field> fields;
};

// The raw bytes are copied into a real record and the member is then read by name, so the
// compiler's own layout decides which bytes come back. The copy takes sizeof(rec) bytes, so raw
// must be at least that long.
#define FIELD(rec, f, off, w)                     \
  Field {                                         \
    #f, off, w, [](const uint8_t *raw) {          \
      rec r;                                      \
      std::memcpy(&r, raw, sizeof r);             \
      return view_of(r.f);                        \
    }                                             \
  }
#define RECORD(rec, size, ...) Record{#rec, size, sizeof(rec), {__VA_ARGS__}}

// Offsets and widths are literals on purpose: taken from offsetof or sizeof they would follow a
// layout mistake instead of exposing it. In change_record_usr, start_sector sits at 4 with width
// 8; with 8-byte alignment it would move to 8 and the record would grow from 20 to 24 bytes.
const std::vector<Record> &records() {
  static const std::vector<Record> table = {
      RECORD(snap_shot_request, 12592, FIELD(snap_shot_request, id, 0, 4), FIELD(snap_shot_request, major, 4, 4),
             FIELD(snap_shot_request, minor, 8, 4), FIELD(snap_shot_request, mode, 12, 4),
             FIELD(snap_shot_request, active_sessions, 16, 4), FIELD(snap_shot_request, device_name, 20, 256),
             FIELD(snap_shot_request, device_path, 276, 4096), FIELD(snap_shot_request, backing_file, 4372, 4096),
             FIELD(snap_shot_request, backing_dev, 8468, 4096), FIELD(snap_shot_request, time, 12564, 4),
             FIELD(snap_shot_request, bfree, 12568, 8), FIELD(snap_shot_request, sec_get_freez, 12576, 4),
             FIELD(snap_shot_request, nsec_get_freez, 12580, 4), FIELD(snap_shot_request, sec_froze, 12584, 4),
             FIELD(snap_shot_request, nsec_froze, 12588, 4)),
      RECORD(session_list, 44, FIELD(session_list, id, 0, 4), FIELD(session_list, time, 4, 4),
             FIELD(session_list, changed_blocks, 8, 8), FIELD(session_list, block_size, 16, 4),
             FIELD(session_list, sec_get_freez, 20, 4), FIELD(session_list, nsec_get_freez, 24, 4),
             FIELD(session_list, sec_froze, 28, 4), FIELD(session_list, nsec_froze, 32, 4),
             FIELD(session_list, mode, 36, 4), FIELD(session_list, error, 40, 4)),
      RECORD(session_list_request, 8, FIELD(session_list_request, size, 0, 4), FIELD(session_list_request, sl, 4, 4)),
      RECORD(get_string, 4100, FIELD(get_string, id, 0, 4), FIELD(get_string, string, 4, 4096)),
      RECORD(change_record_usr, 20, FIELD(change_record_usr, major, 0, 2), FIELD(change_record_usr, minor, 2, 2),
             FIELD(change_record_usr, start_sector, 4, 8), FIELD(change_record_usr, num_sectors, 12, 8)),
      RECORD(change_recrod_request, 16, FIELD(change_recrod_request, size, 0, 4),
             FIELD(change_recrod_request, tracking, 4, 4), FIELD(change_recrod_request, inqueue, 8, 4),
             FIELD(change_recrod_request, cru, 12, 4)),
      RECORD(version_info, 32, FIELD(version_info, major, 0, 8), FIELD(version_info, minor, 8, 8),
             FIELD(version_info, maint, 16, 8), FIELD(version_info, build, 24, 8)),
      RECORD(set_cow_file, 4104, FIELD(set_cow_file, id, 0, 4), FIELD(set_cow_file, fd, 4, 4),
             FIELD(set_cow_file, backing_file, 8, 4096)),
      RECORD(kq_thread_info, 20, FIELD(kq_thread_info, id, 0, 4), FIELD(kq_thread_info, session_id, 4, 4),
             FIELD(kq_thread_info, file_fd, 8, 4), FIELD(kq_thread_info, buffer_size, 12, 4),
             FIELD(kq_thread_info, user_addr, 16, 4)),
  };
  return table;
}

// A hash of the offset, so a field read at a shifted offset (by a slot, a name or a path) sees
// other bytes.
uint8_t pattern(size_t i) { return (uint8_t)(((uint32_t)i * 2654435761u) >> 24); }

// Starts at the highest byte and shifts down to the lowest: bytes 15 2a 30 71 with width 4 give
// 0x71, 0x7130, 0x71302a, 0x71302a15. Widths above 8 would lose their top bytes.
uint64_t little_endian(const uint8_t *p, size_t width) {
  uint64_t v = 0;
  for (size_t i = width; i-- > 0;)
    v = (v << 8) | p[i];
  return v;
}

TEST(ControlRecords, EveryFieldReadsItsAgentBytes) {
  for (const Record &rec : records()) {
    SCOPED_TRACE(rec.name);
    // Fatal, because the readers below copy actual_size bytes out of a buffer of rec.size bytes.
    ASSERT_EQ(rec.actual_size, rec.size);
    std::vector<uint8_t> raw(rec.size);
    for (size_t i = 0; i < raw.size(); i++)
      raw[i] = pattern(i);

    // Where the next field has to start. For session_list_request it goes 0, 4, 8, and the final 8
    // must equal the record size.
    size_t end = 0;
    for (const Field &f : rec.fields) {
      SCOPED_TRACE(f.name);
      EXPECT_EQ(f.offset, end) << "fields must follow each other without gaps";
      end = f.offset + f.width;
      FieldView v = f.read(raw.data());
      // Fatal as well: the memcmp below reads f.width bytes from v.bytes and would run past a
      // shorter array.
      ASSERT_EQ(v.size, f.width);
      if (v.text)
        EXPECT_EQ(0, std::memcmp(v.bytes.data(), raw.data() + f.offset, f.width));
      else
        EXPECT_EQ(v.value, little_endian(raw.data() + f.offset, f.width));
    }
    EXPECT_EQ(end, rec.size) << "fields must cover the whole record";
  }
}

TEST(ControlRecords, CommandValuesAreTheAgents) {
  struct Command {
    const char *name;
    uint32_t value, expected;
  };
  // Bits 16 to 29 of a value carry the argument size, as in Linux ioctl numbers. StartXS has
  // 0x3130 there, which is 12592, the size of snap_shot_request; SetCowFile has 0x1008, which is
  // 4104, the size of set_cow_file.
  const Command table[] = {
      {"StartXS", StartXS, 0x71302a15},
      {"StopXS", StopXS, 0x71302a16},
      {"GetXSList", GetXSList, 0x402c2a17},
      {"GetXSDev", GetXSDev, 0x71302a19},
      {"GetDevPath", GetDevPath, 0x50042a1a},
      {"GetBackingFile", GetBackingFile, 0x50042a1b},
      {"GetSessionError", GetSessionError, 0x50042a1c},
      {"GetChangedRecords", GetChangedRecords, 0x40102a1d},
      {"UnblockChangeRecords", UnblockChangeRecords, 0x40042a1e},
      {"ListLokcs", ListLokcs, 0x40042a1f},
      {"GetVersion", GetVersion, 0x40082a20},
      {"GetXSList2", GetXSList2, 0x40082a21},
      {"GetXSListCount", GetXSListCount, 0x40042a22},
      {"Unload", Unload, 0x40042a23},
      {"ErrorCTS", ErrorCTS, 0x40042a24},
      {"SetCowFile", SetCowFile, 0x50082a25},
      {"StartXS2", StartXS2, 0x71302a26},
      {"RunIOThread", RunIOThread, 0x40142a27},
      {"ThreadWaitTimeout", ThreadWaitTimeout, 0x71302a28},
      {"NoThreadShutdown", NoThreadShutdown, 0x71302a29},
  };
  ASSERT_EQ(std::size(table), 20u);

  // Numbers 21..41 in order, 24 skipped; every value a write command of type '*'.
  uint32_t nr = 21;
  // For 0x71302a15 the checks see direction 1, type 0x2a, which is '*', and number 0x15, which is
  // 21. After 23 the expected number steps by two, to 25.
  for (const Command &c : table) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.value, c.expected);
    EXPECT_EQ(c.value >> 30, 1u);
    EXPECT_EQ((c.value >> 8) & 0xff, (uint32_t)'*');
    EXPECT_EQ(c.value & 0xff, nr);
    nr += nr == 23 ? 2 : 1;
  }
  EXPECT_EQ(nr, 42u);
}

}  // namespace
