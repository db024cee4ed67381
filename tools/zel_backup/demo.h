// The demonstration job: a backup of a device that keeps being written. A disk image of its
// own (in the private directory) gets one partition, mounted and filled; a writer keeps
// rewriting blocks through the file system while a full backup copies the snapshot; the image
// is then checked against the writes: every block must hold the last write the writer made
// before one moment, the snapshot's.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tools/zel_backup/jobs.h"

struct demo_options {
  unsigned mib = 256;
  std::string image, changes;  // kept only when given
  job_options job;
};

// The report; its "consistent" is true only when every block was read back and fits one moment.
nlohmann::json run_demo(const demo_options &o);

// A demo block: its contents name the block and the write that made it (0: the initial fill).
void make_demo_block(unsigned char *b, uint32_t block, uint64_t seq);
// The check of an image of `blocks` demo blocks against the writer's log (write n went to block
// log[n - 1]), of which the first `before` were acknowledged before the snapshot began: every
// block must hold the last write before one moment, and that moment is not before write
// `before`. Sets r's "consistent", "blocks_read_back", "blocks_wrong", "snapshot_after_write".
void check_demo_image(const std::string &path, uint32_t blocks, const std::vector<uint32_t> &log, uint64_t before,
                      nlohmann::json *r);
