#pragma once

#include <string>
#include <string_view>

#include "platform/log.h"

namespace vw {

// The system log of a native-messaging host: each line goes to syslog at
// `priority` and, prefixed with `name` (the program's own, as given to
// openlog(), which is the caller's business), to standard error, which
// browsers pass on to their own log.
class SyslogLog : public Log {
 public:
  SyslogLog(std::string name, int priority) : name_(std::move(name)), priority_(priority) {}

  // Log:
  void line(std::string_view text) override;

 private:
  std::string name_;
  int priority_;
};

}  // namespace vw
