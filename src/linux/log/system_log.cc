/*
 * Builds each log line from a local timestamp, the process name and the pid, and writes it to the
 * configured descriptor in one piece. When syslog is enabled, it also sends the bare text there.
 */
#include "linux/log/system_log.h"

#include <errno.h>  // program_invocation_short_name
#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <utility>

#include "linux/files/write_all.h"

namespace vw {
namespace {

std::string ownName() {
  // glibc's short program name, the same one syslog uses by default.
  return program_invocation_short_name ? program_invocation_short_name : "veldway";
}

}  // namespace

SystemLog::SystemLog() : SystemLog(Options{}) {}

SystemLog::SystemLog(Options options)
    : options_(std::move(options)),
      processName_(options_.processName.empty() ? ownName() : options_.processName) {}

std::string localTimestamp(long long unixMillis) {
  const time_t secs = static_cast<time_t>(unixMillis / 1000);
  const int millis = static_cast<int>(unixMillis % 1000);
  struct tm local {};
  localtime_r(&secs, &local);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
  // strftime's %z has no colon; ISO 8601's extended form wants "+hh:mm".
  const long offset = local.tm_gmtoff;
  // The sign is taken before the magnitude: a tm_gmtoff of 19800 gives +05:30, and -16200 gives
  // -04:30.
  const long absOffset = offset < 0 ? -offset : offset;
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%s.%03d%c%02ld:%02ld", date, millis, offset < 0 ? '-' : '+',
                absOffset / 3600, (absOffset % 3600) / 60);
  return stamp;
}

std::string SystemLog::format(std::string_view text, const std::string& processName, int pid,
                              long long unixMillis) {
  const std::string stamp = localTimestamp(unixMillis);
  std::string out;
  // The 64 spare bytes cover the stamp, pid, brackets, spaces and newline.
  out.reserve(text.size() + processName.size() + 64);
  out += stamp;
  out += ' ';
  out += processName;
  out += '[';
  out += std::to_string(pid);
  out += "] ";
  out += text;
  out += '\n';
  return out;
}

void SystemLog::line(std::string_view text) {
  // Wall-clock time since the epoch, cut to whole milliseconds, the unit format and localTimestamp
  // expect.
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const std::string out = format(text, processName_, static_cast<int>(::getpid()),
                                 std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
  writeAll(options_.fd, out);  // nowhere else to report a failing log
  if (options_.toSyslog) {
    const std::string copy(text);  // syslog needs a terminated string
    ::syslog(LOG_NOTICE, "%s", copy.c_str());
  }
}

}  // namespace vw
