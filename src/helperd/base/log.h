#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace vw::helperd {

// Where the helper's log lines go. One call is one line; the text carries no
// line break of its own.
class Log {
 public:
  virtual ~Log() = default;
  virtual void line(std::string_view text) = 0;
};

// Plain text lines on standard error, each written with a single write() so
// that lines of helpers sharing one log file never interleave:
//   2024-06-01T10:00:00.123+02:00 [4242] veldwayd: listening on 127.0.0.1:8770
// A session helper's standard error is appended to ~/.veldway/helperd.log by
// the application; the helper never opens that file itself.
class StderrLog final : public Log {
 public:
  void line(std::string_view text) override;

  static std::string format(std::string_view text, int pid, std::int64_t unixMillis);
};

// Keeps a flood of similar events (refused requests) from flooding the log:
// at most `burst` lines per `window`; the lines held back are counted and
// reported with the next line that passes. Time comes from the caller.
class LogThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  LogThrottle(int burst, Clock::duration window) : burst_(burst), window_(window) {}

  // Logs `text` when the budget allows, else counts it as suppressed.
  void line(Log& log, std::string_view text, Clock::time_point now);
  std::uint64_t suppressed() const { return suppressed_; }

 private:
  int burst_;
  Clock::duration window_;
  Clock::time_point windowStart_{};
  bool started_ = false;
  int used_ = 0;
  std::uint64_t suppressed_ = 0;
};

// A failure that repeats while its cause lasts (an accept() out of
// descriptors, retried every 100 ms): the first one is logged, the rest are
// counted and recalled at most once per `every`, and the end of the streak
// is logged once. Time comes from the caller.
class FailureStreak {
 public:
  using Clock = std::chrono::steady_clock;
  explicit FailureStreak(Clock::duration every = std::chrono::minutes(1)) : every_(every) {}

  void failed(Log& log, std::string_view text, Clock::time_point now);
  // Ends a streak, if one runs, with "`what` again after N failures".
  void succeeded(Log& log, std::string_view what);
  bool failing() const { return failures_ > 0; }

 private:
  Clock::duration every_;
  Clock::time_point lastLine_{};
  std::uint64_t failures_ = 0;
  std::uint64_t unlogged_ = 0;
};

}  // namespace vw::helperd
