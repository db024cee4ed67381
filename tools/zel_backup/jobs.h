// The backup jobs over a snapshot source, each returning its report (what main prints, as
// text or JSON). A job that fails throws a zb_error after stopping the snapshot and removing
// its partial outputs; outputs appear under their names only when complete.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "tools/zel_backup/source.h"

struct job_options {
  int io_threads = 2;
  int readers = 8;               // reads of the snapshot in flight at once (threads with their own descriptor)
  size_t read_bytes = 256 << 10;  // the size of each read
  double rate_mib = 0;  // MiB/s the copy may move at most, 0: no limit
  bool progress = true;
};

// Copies the whole snapshot of src to image and writes the changes file for the next
// incremental backup.
nlohmann::json run_full(snapshot_source &src, const std::string &image, const std::string &changes,
                        const job_options &o);

// Makes image from a copy of base and the chunks written since the snapshot that base was
// taken from: those the changes file of that run names and those drained after this run's
// start. The run's own changes go to new_changes (which may be the changes file itself).
// Refused when the previous run's tracking was not complete, or when records were lost since,
// or taken by another client since (changes.h).
nlohmann::json run_incremental(snapshot_source &src, const std::string &base, const std::string &changes,
                               const std::string &image, const std::string &new_changes, const job_options &o);

// Compares image with the device at the snapshot, given as an image file or "IMG:N": the
// report's "identical" is true only when every byte of both was read and they are equal;
// otherwise "first_difference" is the first byte that differs (or the shorter one's end).
nlohmann::json run_verify(const std::string &image, const std::string &against);
