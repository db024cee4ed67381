// Image files: the partition table is read with the machine's own MBR reader, so a source
// resolves to the same range the attached disk's partition covers.
#include "tools/zel_backup/image.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "machine/machine.h"
#include "tools/zel_backup/files.h"

// Turns a source name into a byte range of an image file, and builds partitioned image files.
// resolve_image first settles whether a colon introduces a partition number, then checks the
// file's size and, for a partition, looks up its start and length in the table of the first
// sector. make_mbr_image writes that same kind of table, so partitions it is given can be resolved
// again by number.
image_source resolve_image(const std::string &spec) {
  image_source s;
  s.path = spec;
  size_t colon = spec.rfind(':');
  // A file that exists under the full name wins: with a file called disk:2 present, disk:2 means
  // that whole file, not partition 2 of disk.
  if (colon != std::string::npos && colon + 1 < spec.size() && access(spec.c_str(), F_OK) != 0) {
    std::string n = spec.substr(colon + 1);
    auto [end, err] = std::from_chars(n.data(), n.data() + n.size(), s.partition);
    if (err != std::errc() || end != n.data() + n.size() || s.partition < 1 || s.partition > 4)
      throw zb_error(spec + ": the partition after ':' must be a number in 1..4");
    s.path = spec.substr(0, colon);
  }
  off_t size = file_size(s.path);
  if (size < 512 || size % 512) throw zb_error(s.path + ": size " + std::to_string(size) + " is not a positive multiple of 512 bytes");
  s.bytes = (uint64_t)size;
  if (!s.partition) return s;
  std::string head = read_file_head(s.path, 512);
  std::vector<machine_partition> parts;
  std::string why;
  int err = mbr_partitions((const unsigned char *)head.data(), (sector_t)(size / 512), &parts, &why);
  if (err == -ENOENT) throw zb_error(s.path + ": no MBR partition table, so no partition " + std::to_string(s.partition));
  if (err) throw zb_error(s.path + ": malformed partition table: " + why);
  for (const machine_partition &p : parts) {
    if (p.number != s.partition) continue;
    s.offset = p.start * 512;
    s.bytes = p.nr_sects * 512;
    return s;
  }
  throw zb_error(s.path + ": MBR entry " + std::to_string(s.partition) + " holds no partition");
}

void make_mbr_image(const std::string &path, uint64_t bytes, const std::vector<std::pair<uint64_t, uint64_t>> &parts) {
  unsigned char mbr[512] = {};
  for (size_t i = 0; i < parts.size() && i < 4; i++) {
    // Entries start at bytes 446, 462, 478 and 494, so the fourth ends at 510, where the signature
    // begins.
    unsigned char *e = mbr + 446 + 16 * i;
    e[4] = 0x83;
    for (int b = 0; b < 4; b++) {
      e[8 + b] = (unsigned char)(parts[i].first >> (8 * b));
      e[12 + b] = (unsigned char)(parts[i].second >> (8 * b));
    }
  }
  mbr[510] = 0x55, mbr[511] = 0xAA;
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throw_errno(path, errno);
  bool ok = pwrite(fd, mbr, sizeof mbr, 0) == (ssize_t)sizeof mbr && ftruncate(fd, (off_t)bytes) == 0;
  // close may change errno, so the cause is kept before it.
  int err = errno;
  close(fd);
  if (!ok) throw_errno(path, err);
}
