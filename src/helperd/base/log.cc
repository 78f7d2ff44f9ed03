/*
 * Formats helper log lines for standard error, and provides two rate limiters that sit in front of
 * any Log. LogThrottle caps lines per time window. FailureStreak condenses a repeating failure
 * into a first line, periodic reminders and one recovery line. Both take the time from the caller.
 */
#include "helperd/base/log.h"

#include <unistd.h>

#include <string>

#include "linux/files/write_all.h"
#include "linux/log/system_log.h"

namespace vw::helperd {

std::string StderrLog::format(std::string_view text, int pid, std::int64_t unixMillis) {
  std::string out = localTimestamp(unixMillis) + " [" + std::to_string(pid) + "] veldwayd: ";
  out.reserve(out.size() + text.size() + 1);
  for (char c : text) out += (c == '\n' || c == '\r') ? ' ' : c;  // one event, one line
  out += '\n';
  return out;
}

void StderrLog::line(std::string_view text) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  // Nowhere left to report a failing log.
  writeAll(STDERR_FILENO, format(text, static_cast<int>(::getpid()),
                                 std::chrono::duration_cast<std::chrono::milliseconds>(now).count()));
}

void LogThrottle::line(Log& log, std::string_view text, Clock::time_point now) {
  // The window starts on the first call and restarts on the first call at least `window` after its
  // start. suppressed_ is not reset here, so lines held back in one window are reported by the
  // first line passed in a later one.
  if (!started_ || now - windowStart_ >= window_) {
    started_ = true;
    windowStart_ = now;
    used_ = 0;
  }
  if (used_ >= burst_) {
    ++suppressed_;
    return;
  }
  ++used_;
  if (suppressed_ == 0) {
    log.line(text);
    return;
  }
  // With burst 2, three calls in one window log the first two and count the third; the next
  // window's first line ends with "(1 similar lines suppressed)".
  std::string withCount(text);
  withCount += " (" + std::to_string(suppressed_) + " similar lines suppressed)";
  suppressed_ = 0;
  log.line(withCount);
}

void FailureStreak::failed(Log& log, std::string_view text, Clock::time_point now) {
  ++failures_;
  // The first failure of a streak is always logged; later ones are logged only once `every` has
  // passed since the last logged line.
  if (failures_ > 1 && now - lastLine_ < every_) {
    ++unlogged_;
    return;
  }
  std::string line(text);
  if (unlogged_ > 0) line += " (failing since; " + std::to_string(unlogged_) + " more failures not logged)";
  unlogged_ = 0;
  lastLine_ = now;
  log.line(line);
}

void FailureStreak::succeeded(Log& log, std::string_view what) {
  if (failures_ == 0) return;
  log.line(std::string(what) + " again after " + std::to_string(failures_) +
           (failures_ == 1 ? " failure" : " failures"));
  failures_ = 0;
  unlogged_ = 0;
}

}  // namespace vw::helperd
