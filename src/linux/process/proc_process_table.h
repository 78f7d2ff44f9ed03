#pragma once

#include "platform/process.h"

namespace vw {

// Process facts from /proc and POSIX calls.
class ProcProcessTable final : public ProcessTable {
 public:
  // ProcessTable:
  std::optional<std::string> executablePath(int pid) const override;
  void sendSignal(int pid, int signal) override;
  int currentPid() const override;
  unsigned currentUid() const override;
};

}  // namespace vw
