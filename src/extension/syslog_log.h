#pragma once

#include <string_view>

#include "platform/log.h"

namespace vw {

// The system log of the extension host: each line goes to syslog at
// `priority` and, prefixed with the process name, to standard error, which
// browsers pass on to their own log. openlog() is the caller's business.
class SyslogLog : public Log {
 public:
  explicit SyslogLog(int priority) : priority_(priority) {}

  // Log:
  void line(std::string_view text) override;

 private:
  int priority_;
};

}  // namespace vw
