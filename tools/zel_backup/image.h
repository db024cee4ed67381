// Image files as sources: "IMG" names a whole image file, "IMG:N" its MBR partition N (as the
// machine attaches them: disk sda, partition sdaN).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct image_source {
  std::string path;      // the image file
  int partition = 0;     // 0: the whole image
  uint64_t offset = 0;   // bytes from the start of the file
  uint64_t bytes = 0;    // the device's size
  std::string device() const { return partition ? "sda" + std::to_string(partition) : "sda"; }
};

// Resolves "IMG" or "IMG:N" against the file and its partition table: a zb_error naming the
// cause when the file or the partition is not there.
image_source resolve_image(const std::string &spec);

// Makes a sparse image file of bytes (a multiple of 512) with an MBR holding the given primary
// partitions, {start sector, sectors} each (type 0x83). Fails with a zb_error.
void make_mbr_image(const std::string &path, uint64_t bytes, const std::vector<std::pair<uint64_t, uint64_t>> &parts);
