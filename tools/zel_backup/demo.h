// The demonstration job: a backup of a device that keeps being written. A disk image of its
// own (in the private directory) gets one partition, mounted and filled; a writer keeps
// rewriting blocks through the file system while a full backup copies the snapshot; the image
// is then checked against the writes: every block must hold the last write the writer made
// before one moment, the snapshot's.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "tools/zel_backup/jobs.h"

struct demo_options {
  unsigned mib = 256;
  std::string image, changes;  // kept only when given
  job_options job;
};

// The report; its "consistent" is true only when every block was read back and fits one moment.
nlohmann::json run_demo(const demo_options &o);
