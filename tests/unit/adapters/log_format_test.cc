/*
 * Pins the line layout of SystemLog::format under three TZ settings, which the fixture sets and
 * then restores. Each line is local ISO-8601 time with milliseconds and the UTC offset, then the
 * process name with its id in brackets, then the text unchanged and a newline.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include "linux/log/system_log.h"

namespace vw {
namespace {

class SystemLogFormatTest : public ::testing::Test {
 protected:
  // Records whether TZ was set at all, so TearDown can restore the prior environment exactly,
  // including TZ being absent.
  void SetUp() override {
    const char* tz = getenv("TZ");
    savedTz_ = tz ? std::optional<std::string>(tz) : std::nullopt;
  }
  void TearDown() override {
    if (savedTz_) {
      setenv("TZ", savedTz_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  void zone(const char* tz) {
    // tzset makes the C library re-read TZ; without it, localtime could keep the zone it had
    // already loaded.
    setenv("TZ", tz, 1);
    tzset();
  }
  std::optional<std::string> savedTz_;
};

TEST_F(SystemLogFormatTest, LineCarriesLocalTimeProcessAndTheTextVerbatim) {
  const long long millis = 1715000000123LL;  // 2024-05-06T12:53:20.123Z
  zone("UTC0");
  // The text holds printf directives to show it is copied verbatim and never used as a format
  // string.
  EXPECT_EQ(SystemLog::format("Veldway: relaunch from /tmp/100%s%n%%", "Veldway", 4242, millis),
            "2024-05-06T12:53:20.123+00:00 Veldway[4242] Veldway: relaunch from /tmp/100%s%n%%\n");
  // POSIX TZ offsets count west as positive, so -05:30 is ahead of UTC: 12:53:20 plus 5h30 gives
  // 18:23:20 and +05:30.
  zone("XST-05:30");
  EXPECT_EQ(SystemLog::format("x", "veldwayd", 7, millis), "2024-05-06T18:23:20.123+05:30 veldwayd[7] x\n");
  zone("YST+03");
  // Adding 5 ms changes only the fraction, .123 to .128. +03 is three hours behind, giving
  // 09:53:20 and -03:00.
  EXPECT_EQ(SystemLog::format("", "Veldway", 1, millis + 5), "2024-05-06T09:53:20.128-03:00 Veldway[1] \n");
}

}  // namespace
}  // namespace vw
