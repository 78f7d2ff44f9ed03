// The log writing to a real pipe from many threads.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "linux/log/system_log.h"

namespace vw {
namespace {

TEST(SystemLogTest, ConcurrentLinesArriveWholeAndVerbatim) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string received;
  // The reader drains the pipe while the writers run, so writes never block on a full pipe. read
  // returns 0 only after every write end is closed, which is why fds[1] is closed before the join.
  std::thread reader([&] {
    char buffer[8192];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;)
      received.append(buffer, static_cast<size_t>(n));
  });
  constexpr int kThreads = 6, kLines = 300;
  {
    // The log lives in this block, so it is gone before the write end is closed and the reader is
    // joined.
    SystemLog log({.fd = fds[1], .processName = "Veldway", .toSyslog = false});
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&log, t] {
        for (int i = 0; i < kLines; ++i) {
          // The percent sequences are there to show the text is written unchanged. The suffix
          // check below requires them verbatim.
          log.line("Veldway: thread " + std::to_string(t) + " line " + std::to_string(i) +
                   " at /Users/x/100%25/%s%n " + std::string(200, 'p'));
        }
      });
    }
    for (auto& w : writers) w.join();
  }
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);

  // "<yyyy-mm-ddThh:mm:ss.mmm+hh:mm> Veldway[<pid>] <text>", text unchanged.
  const std::string stampShape = "dddd-dd-ddTdd:dd:dd.ddd+dd:dd";
  const std::string prefix = " Veldway[" + std::to_string(::getpid()) + "] Veldway: thread ";
  const std::string suffix = " at /Users/x/100%25/%s%n " + std::string(200, 'p');
  std::istringstream lines(received);
  std::set<std::string> seen;
  for (std::string line; std::getline(lines, line);) {
    ASSERT_GT(line.size(), stampShape.size() + prefix.size() + suffix.size()) << line;
    for (size_t i = 0; i < stampShape.size(); ++i) {
      const char want = stampShape[i], got = line[i];
      // 'd' needs a digit and '+' accepts either sign of the UTC offset. Every other character
      // must match exactly.
      const bool ok = want == 'd' ? std::isdigit(static_cast<unsigned char>(got)) != 0
                                  : (want == '+' ? got == '+' || got == '-' : got == want);
      ASSERT_TRUE(ok) << "bad time stamp: " << line;
    }
    ASSERT_EQ(line.compare(stampShape.size(), prefix.size(), prefix), 0) << line;
    ASSERT_EQ(line.compare(line.size() - suffix.size(), suffix.size(), suffix), 0) << line;
    // What is left is "<thread> line <n>".
    seen.insert(line.substr(stampShape.size() + prefix.size(),
                            line.size() - suffix.size() - stampShape.size() - prefix.size()));
  }
  // 6 × 300 = 1800 distinct "<thread> line <n>" middles. A lost or duplicated line leaves the set
  // short.
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
}

}  // namespace
}  // namespace vw
