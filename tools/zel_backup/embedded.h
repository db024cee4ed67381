// The embedded source: a machine of this process with the image file attached as disk sda
// (its MBR partitions as sda1 …), the source device mounted at mount_point, the driver loaded and the agent ("zel-backup") holding the
// control device open for the object's life, so change tracking goes on between the
// snapshots of one object, and ends with it.
#pragma once

#include <memory>

#include "tools/zel_backup/image.h"
#include "tools/zel_backup/source.h"

class private_dir;

class embedded_source : public snapshot_source {
 public:
  // Attaches img; backing files go into dir. One per process (one machine per process).
  // runs_follow: more runs on this object will follow, so tracking outlives each run (within
  // this process); without it, every run's changes file says tracking ends with it.
  embedded_source(const image_source &img, private_dir &dir, bool runs_follow = false);
  ~embedded_source() override;
  std::string device() const override { return img_.device(); }
  bool tracking_outlives_run() const override { return runs_follow_; }
  // No other client drains this machine's driver: the count is of this object's drains.
  drain_result drain(const record_sink &sink) override;
  snapshot_info start(int io_threads) override;
  void readers(int n, const reader_body &body) override;
  void check_valid() override;
  void stop() override;
  int64_t preserved_chunks() override;
  static const char *const mount_point;
  // The machine, and its process "dd" for writers of the device.
  struct machine &host();
  struct process *writer_process();
  struct state;

 private:
  image_source img_;
  bool runs_follow_;
  std::unique_ptr<state> s_;
};
