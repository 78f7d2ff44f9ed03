#pragma once

#include <string>
#include <string_view>

#include "platform/log.h"

namespace vw {

// The unified log on Linux: each line goes to standard error as
// "<ISO-8601 local time> <process name>[<pid>] <text>" and to syslog at
// notice level. The text is written exactly as given, never interpreted as a
// format, and each line is one write() so lines of concurrent threads or
// processes sharing the stream do not interleave.
class SystemLog final : public Log {
 public:
  struct Options {
    int fd = 2;               // where the lines go (standard error)
    std::string processName;  // empty: the program's own short name
    bool toSyslog = true;
  };

  SystemLog();
  explicit SystemLog(Options options);

  // Log:
  void line(std::string_view text) override;

  // The stderr form of `text` at the given time (for tests).
  static std::string format(std::string_view text, const std::string& processName, int pid,
                            long long unixMillis);

 private:
  const Options options_;
  const std::string processName_;
};

// "<date>T<time>.<millis>+hh:mm" in local time: the stamp that begins every
// log line of ours.
std::string localTimestamp(long long unixMillis);

}  // namespace vw
