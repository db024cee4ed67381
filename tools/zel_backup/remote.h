// A device of the xsnd server as a source: commands over its control socket (one JSON object a
// line each way), the snapshot's data over NBD (libnbd) from the export the start names. The
// server's agent holds the control device open, so tracking goes on between runs.
#pragma once

#include <string>

#include "tools/zel_backup/source.h"

struct nbd_handle;

class remote_source : public snapshot_source {
 public:
  remote_source(const std::string &control, const std::string &nbd_socket, const std::string &device);
  ~remote_source() override;
  std::string device() const override { return device_; }
  bool tracking_outlives_run() const override { return true; }
  drain_result drain(const record_sink &sink) override;
  snapshot_info start(int io_threads) override;
  void readers(int n, const reader_body &body) override;
  void check_valid() override;
  void stop() override;

 private:
  // One request and its reply. interruptible: a stop signal ends the wait (zb_interrupted) when
  // the reply does not come within a second of it, after which the connection is out of step.
  std::string command(const std::string &request, bool interruptible = true);
  struct nbd_handle *connect_export() const;  // a connection to the running snapshot's export
  std::string control_, nbd_socket_, device_, pending_, export_;
  uint64_t bytes_ = 0;
  int fd_ = -1;
  int id_ = 0;
  bool out_of_step_ = false;  // a request's reply never came: later replies cannot be told apart
  struct nbd_handle *nbd_ = nullptr;
};
