#pragma once

#include <string>
#include <vector>

#include "launchd/job_table.h"

namespace vw::launchd {

// Starts job programs with posix_spawn, each as the leader of a new session
// with launchd's defaults: standard streams on /dev/null unless the job names
// files, working directory "/", default signal dispositions, an empty signal
// mask, and the environment from jobEnvironment().
class PosixProcessControl : public ProcessControl {
 public:
  // `parentEnvironment`: the daemon's environment, "NAME=value" entries.
  explicit PosixProcessControl(std::vector<std::string> parentEnvironment);

  // ProcessControl:
  Spawned spawn(const JobSpec& job) override;
  void signalJob(pid_t pid, int signal) override;

 private:
  std::vector<std::string> parentEnvironment_;
};

}  // namespace vw::launchd
