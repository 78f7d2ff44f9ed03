// The relaunch script, exactly as the app runs it, in a real /bin/sh with the
// real /bin/kill. Inside the isolated runner's private mount namespace the
// open tool and /bin/sleep are replaced through bind mounts: the open tool by
// one that leaves a marker, /bin/sleep by one that only counts the polls (and
// ends the waited-for process at a chosen poll), so the 30-second give-up
// runs in no time and every count is exact.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>

#include <chrono>
#include <thread>

#include "relocate/relocate_env.h"
#include "support/e2e.h"

namespace vw::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kScript =
    "i=0; while /bin/kill -0 \"$1\" 2>/dev/null && [ $i -lt 300 ]; do /bin/sleep 0.1; i=$((i+1)); done; "
    "exec /usr/bin/open -n \"$2\"";

int countLines(const std::string& path) {
  if (!fs::exists(path)) return 0;
  const std::string text = readText(path);
  return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

class RelaunchShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0 || !std::getenv("VW_ISOLATED"))
      GTEST_SKIP() << "needs root in the isolated runner's mount namespace";
    // The sleep stand-in still needs a real pause while it waits for the
    // test to collect the process it ended.
    fs::copy_file("/bin/sleep", realSleep_);
    writeText(openTool_, "#!/bin/sh\necho \"$*\" >> '" + opened_ + "'\n", true);
    // Shell built-ins only, but for the end of the old process: 300 polls
    // have to stay quick.
    writeText(sleepTool_,
              "#!/bin/sh\n"
              "echo \"$*\" >> '" +
                  polls_ +
                  "'\n"
                  "[ -f '" +
                  endAt_ +
                  "' ] || exit 0\n"
                  "read at pid < '" +
                  endAt_ +
                  "'\n"
                  "n=0; while read line; do n=$((n+1)); done < '" +
                  polls_ +
                  "'\n"
                  "if [ \"$n\" = \"$at\" ]; then\n"
                  "  /bin/kill -TERM \"$pid\"\n"
                  "  while /bin/kill -0 \"$pid\" 2>/dev/null; do '" +
                  realSleep_ +
                  "' 0.01; done\n"
                  "fi\n",
              true);
    bind(openTool_, "/usr/bin/open");
    bind(sleepTool_, "/bin/sleep");
  }
  void TearDown() override {
    for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
  }

  void bind(const std::string& from, const std::string& onto) {
    ASSERT_EQ(::mount(from.c_str(), onto.c_str(), nullptr, MS_BIND, nullptr), 0) << onto;
    mounts_.push_back(onto);
  }

  ScratchDir scratch_;
  const std::string realSleep_ = scratch_ / "real-sleep";
  const std::string openTool_ = scratch_ / "open";
  const std::string sleepTool_ = scratch_ / "sleep";
  const std::string opened_ = scratch_ / "opened";
  const std::string polls_ = scratch_ / "polls";
  const std::string endAt_ = scratch_ / "end-at";
  std::vector<std::string> mounts_;
};

struct ShellCase {
  const char* name;
  int oldProcessEndsAtPoll;  // 0: gone before the shell starts; -1: never
  int polls;
};

class RelaunchShellCaseTest : public RelaunchShellTest, public ::testing::WithParamInterface<ShellCase> {};

TEST_P(RelaunchShellCaseTest, OpensTheNewCopyOnceTheOldProcessIsGoneOrAfter300Polls) {
  const auto& c = GetParam();
  const std::string bundle = scratch_ / "Applications/Veldway.app";
  ChildGuard old = ChildGuard::start({"/usr/bin/tail", "-f", "/dev/null"});
  if (c.oldProcessEndsAtPoll == 0) old.stop();
  if (c.oldProcessEndsAtPoll > 0)
    writeText(endAt_, std::to_string(c.oldProcessEndsAtPoll) + " " + std::to_string(old.pid()));

  ChosenPidTable table(old.pid());
  RecordingRunner runner;
  FakeApplication application;
  Platform platform;
  platform.processes = &runner;
  platform.processTable = &table;
  VeldwayRelocate relocate(platform);
  VeldwayHelper helper(platform, relocate);
  relocate.connect(helper, application);

  relocate.relaunch(bundle);
  EXPECT_EQ(application.terminateCalls(), 1);
  ASSERT_EQ(runner.requests().size(), 1u);
  EXPECT_EQ(runner.requests()[0].args[1], kScript);
  EXPECT_EQ(runner.requests()[0].args[1].size(), 123u);

  // The test is the old process's parent: it collects it as soon as it ends,
  // as the system would collect the app.
  ASSERT_TRUE(waitUntil(
      [&] {
        if (c.oldProcessEndsAtPoll > 0) old.running();
        return fs::exists(opened_);
      },
      30s))
      << "the new copy was never opened";
  EXPECT_EQ(countLines(polls_), c.polls);
  EXPECT_EQ(readText(opened_), "-n " + bundle + "\n");
  if (c.oldProcessEndsAtPoll < 0) {
    EXPECT_TRUE(old.running()) << "the shell gives up waiting, it kills nothing";
  }
}

INSTANTIATE_TEST_SUITE_P(OldProcess, RelaunchShellCaseTest,
                         ::testing::Values(ShellCase{"AlreadyGone", 0, 0},
                                           ShellCase{"EndsAfterFivePolls", 5, 5},
                                           ShellCase{"NeverEnds", -1, 300}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vw::test
