#include "extension/syslog_log.h"

#include <syslog.h>
#include <unistd.h>

#include <string>

namespace vw {

void SyslogLog::line(std::string_view text) {
  std::string copy(text);
  // The text is an argument, never the format: a "%" in a message stays "%".
  syslog(priority_, "%s", copy.c_str());
  std::string err = name_ + "[" + std::to_string(getpid()) + "]: " + copy + "\n";
  // Best effort: a closed standard error must not stop the host.
  [[maybe_unused]] ssize_t ignored = ::write(STDERR_FILENO, err.data(), err.size());
}

}  // namespace vw
