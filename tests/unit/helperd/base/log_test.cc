#include "helperd/base/log.h"

#include <gtest/gtest.h>

#include "helperd_fakes.h"

namespace vw::helperd {
namespace {

using std::chrono::seconds;
using test::RecordingLog;

TEST(HelperdStderrLogTest, OneEventOneLine) {
  const std::string line = StderrLog::format("listening on 127.0.0.1:8771\nforged line", 42, 1717000000123);
  EXPECT_NE(line.find(".123"), std::string::npos);
  EXPECT_NE(line.find(" [42] veldwayd: listening on 127.0.0.1:8771 forged line\n"), std::string::npos);
  EXPECT_EQ(line.find('\n'), line.size() - 1);
}

TEST(HelperdLogThrottleTest, HoldsBackAFloodAndCountsIt) {
  RecordingLog log;
  LogThrottle throttle(2, seconds(60));
  const auto t0 = LogThrottle::Clock::time_point{} + seconds(1000);
  for (int i = 0; i < 5; ++i) throttle.line(log, "refused " + std::to_string(i), t0 + seconds(i));
  EXPECT_EQ(log.lines, (std::vector<std::string>{"refused 0", "refused 1"}));
  EXPECT_EQ(throttle.suppressed(), 3u);

  // A new window: the next line passes and tells how many were held back.
  throttle.line(log, "refused 5", t0 + seconds(60));
  ASSERT_EQ(log.lines.size(), 3u);
  EXPECT_EQ(log.lines[2], "refused 5 (3 similar lines suppressed)");
  EXPECT_EQ(throttle.suppressed(), 0u);
  throttle.line(log, "refused 6", t0 + seconds(61));
  EXPECT_EQ(log.lines.back(), "refused 6");
}

}  // namespace
}  // namespace vw::helperd
