/*
 * Exercises VeldwayHelper's port probe and its two wait loops against a fake HTTP server driven by
 * virtual time. The fixture wires one Platform to the fakes, then builds VeldwayRelocate and
 * VeldwayHelper from it. probe() runs a probe over every control port from index 0 and drains the
 * virtual queue, while probedPorts() reads back which ports were asked, in order. The
 * parameterised table decides which reply bodies count as a helper and what lastHelper() holds
 * afterwards. The later tests check pacing: one request at a time, when waitForHelper and
 * waitForAgent report, and how many passes they make.
 */
#include <gtest/gtest.h>

#include <optional>

#include "core/helper/veldway_helper.h"
#include "core/relocate/veldway_relocate.h"
#include "support/fake_http.h"
#include "support/fakes.h"
#include "support/virtual_time.h"

namespace vw {
namespace {

using nlohmann::json;
using test::FakeHttp;

class ProbeTest : public ::testing::Test {
 protected:
  // time_ acts as both executor and clock, so scheduled work and elapsed seconds advance together
  // under fastForwardBy and fastForwardUntilNoTasksRemain.
  ProbeTest() {
    platform_.executor = &time_;
    platform_.clock = &time_;
    platform_.http = &http_;
    platform_.defaults = &defaults_;
    platform_.log = &log_;
  }

  // Runs a probe over the control ports to the end and returns its result.
  std::optional<bool> probe() {
    // Stays empty if the completion never runs, which keeps "not finished" apart from a false
    // result.
    std::optional<bool> result;
    helper_.probePorts(VeldwayHelper::controlPorts(), 0, [&](bool found) { result = found; });
    // The completion can arrive later than the call, so the queue must be drained before result is
    // read.
    time_.fastForwardUntilNoTasksRemain();
    return result;
  }

  // Ports come back in request order, so a comparison also checks that the probe walks them
  // ascending.
  std::vector<int> probedPorts() const {
    std::vector<int> ports;
    for (auto& r : http_.requests()) ports.push_back(r.port);
    return ports;
  }

  // Declaration order matters: http_ takes time_, and relocate_ and helper_ take platform_, so
  // each must come after what it is built from.
  test::VirtualTime time_;
  FakeHttp http_{time_};
  test::InMemoryDefaults defaults_;
  test::RecordingLog log_;
  Platform platform_;
  VeldwayRelocate relocate_{platform_};
  VeldwayHelper helper_{platform_, relocate_};
};

// The table below leans on this layout; for example, range(8770, 8789) is exactly the full pass of
// twenty ports.
TEST_F(ProbeTest, ControlPortsAreTheTwentyAscendingPorts) {
  const auto& ports = VeldwayHelper::controlPorts();
  ASSERT_EQ(ports.size(), 20u);
  EXPECT_EQ(ports.front(), 8770);
  EXPECT_EQ(ports.back(), 8789);
  EXPECT_TRUE(std::is_sorted(ports.begin(), ports.end()));
}

// setup programs the fake server, found is the value the completion must report, and record holds
// the fields lastHelper() must hold afterwards, given as version, isAgent, pid.
struct ReplyCase {
  const char* name;
  std::function<void(FakeHttp&)> setup;
  bool found;
  std::vector<int> probed;  // ports asked, in order
  VeldwayHelper::HelperRecord record;
};

class ProbeReplyTest : public ProbeTest, public ::testing::WithParamInterface<ReplyCase> {};

// Both ends are inclusive, so range(8770, 8776) yields seven ports.
std::vector<int> range(int from, int to) {
  std::vector<int> v;
  for (int p = from; p <= to; ++p) v.push_back(p);
  return v;
}

// Besides the verdict, every request must be a GET of /status with a 0.6 s timeout.
TEST_P(ProbeReplyTest, JudgesRepliesByTheirBody) {
  const auto& c = GetParam();
  c.setup(http_);
  EXPECT_EQ(probe(), c.found);
  EXPECT_EQ(probedPorts(), c.probed);
  auto rec = helper_.lastHelper();
  EXPECT_EQ(rec.version, c.record.version);
  EXPECT_EQ(rec.isAgent, c.record.isAgent);
  EXPECT_EQ(rec.pid, c.record.pid);
  for (auto& r : http_.requests()) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.path, "/status");
    EXPECT_EQ(r.timeout, seconds(0.6));
  }
}

// The status code does not decide a match: a valid body under 500 still counts. A JSON array,
// non-JSON text, an empty or absent body, and a hung port are misses after which probing moves on.
// The probe stops at the first port that matches.
INSTANTIATE_TEST_SUITE_P(
    Table, ProbeReplyTest,
    ::testing::Values(
        ReplyCase{"OtherServiceThenHelper",
                  [](FakeHttp& h) {
                    // An app value other than "veldway" is skipped even when it carries helper
                    // fields, so the probe goes on to 8771.
                    h.answerJson(8770, {{"app", "something-else"}, {"helperVersion", "9"}});
                    h.answerJson(8771, test::helperStatus("1.2.3", true, 77));
                  },
                  true,
                  {8770, 8771},
                  {"1.2.3", true, 77}},
        ReplyCase{"HelperOnlyOnLastPort",
                  [](FakeHttp& h) { h.answerJson(8789, test::helperStatus("1.0.0", false, 5)); },
                  true,
                  range(8770, 8789),
                  {"1.0.0", false, 5}},
        ReplyCase{"ServerErrorWithValidRecordCounts",
                  [](FakeHttp& h) { h.answerJson(8770, test::helperStatus("2.0", true, 9), 500); },
                  true,
                  {8770},
                  {"2.0", true, 9}},
        ReplyCase{"ArrayIsAMiss",
                  [](FakeHttp& h) { h.answer(8770, 200, R"([{"app":"veldway"}])"); },
                  false,
                  range(8770, 8789),
                  {}},
        ReplyCase{"NotJsonEmptyAndHangingAreMisses",
                  [](FakeHttp& h) {
                    h.answer(8770, 200, "<html>");
                    h.answer(8771, 200, "");
                    h.answer(8772, 200, std::nullopt);
                    h.hang(8773);
                    // Matching on app is case-sensitive, so "Veldway" is a miss.
                    h.answerJson(8774, {{"app", "Veldway"}});
                    // A non-string app value is also a miss.
                    h.answerJson(8775, {{"app", true}});
                    h.answerJson(8776, test::helperStatus("3", true, 1));
                  },
                  true,
                  range(8770, 8776),
                  {"3", true, 1}},
        ReplyCase{"WrongFieldTypesTakeDefaults",
                  [](FakeHttp& h) {
                    // app alone makes a match; fields of the wrong type are not converted but read
                    // as "", false and 0.
                    h.answerJson(
                        8770,
                        {{"app", "veldway"}, {"helperVersion", 12}, {"launchAgent", "true"}, {"pid", "123"}});
                  },
                  true,
                  {8770},
                  {"", false, 0}},
        ReplyCase{"MissingFieldsTakeDefaults",
                  [](FakeHttp& h) {
                    h.answerJson(8770, {{"app", "veldway"}});
                  },
                  true,
                  {8770},
                  {"", false, 0}},
        ReplyCase{"PidOutsideSigned32BitsReadsAsZero",
                  [](FakeHttp& h) {
                    // 4294967297 is 2^32 + 1, beyond a signed 32-bit int, so pid reads 0 while
                    // launchAgent is still read.
                    h.answerJson(8770, {{"app", "veldway"}, {"launchAgent", true}, {"pid", 4294967297LL}});
                  },
                  true,
                  {8770},
                  {"", true, 0}},
        ReplyCase{"NegativePidOutsideRangeReadsAsZero",
                  [](FakeHttp& h) {
                    // -3000000000 is below -2147483648, the signed 32-bit minimum, so pid reads 0.
                    h.answerJson(8770, {{"app", "veldway"}, {"pid", -3000000000LL}});
                  },
                  true,
                  {8770},
                  {"", false, 0}},
        ReplyCase{"FractionalPidReadsAsZero",
                  [](FakeHttp& h) {
                    // A non-integral number is not truncated; pid reads 0.
                    h.answerJson(8770, {{"app", "veldway"}, {"pid", 12.5}});
                  },
                  true,
                  {8770},
                  {"", false, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

// A probe that finds nothing leaves lastHelper() as the last successful probe set it.
TEST_F(ProbeTest, AProbeThatFindsNothingKeepsTheRecordedFields) {
  http_.answerJson(8772, test::helperStatus("4.5.6", true, 31));
  ASSERT_EQ(probe(), true);
  http_.refuse(8772);
  ASSERT_EQ(probe(), false);
  auto rec = helper_.lastHelper();
  EXPECT_EQ(rec.version, "4.5.6");
  EXPECT_TRUE(rec.isAgent);
  EXPECT_EQ(rec.pid, 31);
}

TEST_F(ProbeTest, ProbeAsksOnePortAtATimeAndCompletesOffTheCallersTurn) {
  // 8770 replies with a miss after 0.2 s, so at 0.1 s the second port must not have been asked
  // yet.
  http_.answer(8770, 200, "{}", seconds(0.2));
  http_.answerJson(8771, test::helperStatus());
  bool done = false;
  helper_.probePorts(VeldwayHelper::controlPorts(), 0, [&](bool) { done = true; });
  EXPECT_FALSE(done);
  EXPECT_EQ(http_.requests().size(), 1u);
  time_.fastForwardBy(seconds(0.1));
  EXPECT_EQ(http_.requests().size(), 1u);  // the second port waits for the first reply
  time_.fastForwardUntilNoTasksRemain();
  EXPECT_TRUE(done);
}

TEST_F(ProbeTest, ProbeFromBeyondTheEndCompletesAtOnce) {
  std::optional<bool> result;
  // Index 20 equals the port count, so nothing is left to ask: the completion runs at once with
  // false and sends no request.
  helper_.probePorts(VeldwayHelper::controlPorts(), 20, [&](bool found) { result = found; });
  EXPECT_EQ(result, false);
  EXPECT_TRUE(http_.requests().empty());
}

// Closed ports fail without using virtual time, so the single pass ends at 0 and the failure is
// reported one interval later, at 0.1.
TEST_F(ProbeTest, WaitForHelperWithOneAttemptFailsOneIntervalAfterItsPass) {
  std::optional<bool> result;
  double reportedAt = -1;
  helper_.waitForHelper(1, 0.1, [&](bool ok) {
    result = ok;
    reportedAt = time_.elapsedSeconds();
  });
  time_.fastForwardUntilNoTasksRemain();
  EXPECT_EQ(result, false);
  EXPECT_EQ(http_.requests().size(), 20u);  // one pass over closed ports
  EXPECT_DOUBLE_EQ(reportedAt, 0.1);
}

TEST_F(ProbeTest, WaitForHelperSucceedsAsSoonAsAHelperAnswers) {
  std::optional<bool> result;
  double reportedAt = -1;
  helper_.waitForHelper(20, 1.0, [&](bool ok) {
    result = ok;
    reportedAt = time_.elapsedSeconds();
  });
  // Passes at 0, 1 and 2 s each ask all twenty ports. The helper appears on 8775 at 2.5 s, and the
  // pass at 3 s finds it and reports at once, with no extra interval.
  time_.fastForwardBy(seconds(2.5));  // three failed passes at 0, 1 and 2 s
  EXPECT_FALSE(result);
  http_.answerJson(8775, test::helperStatus("1", false, 3));
  time_.fastForwardUntilNoTasksRemain();
  EXPECT_EQ(result, true);
  EXPECT_DOUBLE_EQ(reportedAt, 3.0);
}

TEST_F(ProbeTest, WaitForAgentIgnoresASessionHelperUntilItsAttemptsRunOut) {
  // Each pass stops at 8770 on the session helper, so each makes one request. Passes at 0 through
  // 11 s fail, and the report comes one interval after the last, at 12 s.
  http_.answerJson(8770, test::helperStatus("1.0.0", /*launchAgent=*/false, 99));
  std::optional<bool> result;
  double reportedAt = -1;
  helper_.waitForAgent(12, 1.0, [&](bool ok) {
    result = ok;
    reportedAt = time_.elapsedSeconds();
  });
  time_.fastForwardUntilNoTasksRemain();
  EXPECT_EQ(result, false);
  EXPECT_EQ(http_.requests().size(), 12u);  // twelve passes, each found the session helper
  EXPECT_DOUBLE_EQ(reportedAt, 12.0);
}

TEST_F(ProbeTest, WaitForAgentAcceptsAnAgent) {
  http_.answerJson(8770, test::helperStatus("1.0.0", false, 99));
  std::optional<bool> result;
  helper_.waitForAgent(12, 1.0, [&](bool ok) { result = ok; });
  // Passes at 0 through 4 s see only the session helper. The agent appears at 4.5 s and the pass
  // at 5 s accepts it, which makes six requests and updates lastHelper() to pid 100.
  time_.fastForwardBy(seconds(4.5));
  http_.answerJson(8770, test::helperStatus("1.0.0", true, 100));
  time_.fastForwardUntilNoTasksRemain();
  EXPECT_EQ(result, true);
  EXPECT_EQ(http_.requests().size(), 6u);
  EXPECT_EQ(helper_.lastHelper().pid, 100);
}

}  // namespace
}  // namespace vw
