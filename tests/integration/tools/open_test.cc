// The open stand-in run for real: it starts the bundle's executable as a new,
// detached process and returns at once; it refuses bundles it cannot start.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "scratch.h"
#include "support/e2e.h"

namespace vw::test {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;

// The bundle's executable writes who and where it is, then stays up until
// the test stops it, so the test can look at the running process.
constexpr const char* kRecordingApp =
    "#!/bin/sh\n"
    "printf '%s\\n' \"$$\" \"$(pwd)\" \"$*\" > \"$VW_OPEN_MARKER.tmp\"\n"
    "mv \"$VW_OPEN_MARKER.tmp\" \"$VW_OPEN_MARKER\"\n"
    "exec sleep 60\n";

// Kills a process this test did not start itself (open did), also when an
// assertion fails half-way.
class StartedApp {
 public:
  // Copying is deleted, so no two objects ever kill the same pid.
  StartedApp() = default;
  StartedApp(const StartedApp&) = delete;
  StartedApp& operator=(const StartedApp&) = delete;
  // pid stays -1 until a marker is read, and only a positive pid is killed, because kill with -1
  // would signal every process the test may signal.
  ~StartedApp() {
    if (pid > 0) ::kill(pid, SIGKILL);
  }
  pid_t pid = -1;
  std::string cwd;
  std::string args;
};

// Waits (bounded) for the marker and reads it into `app`.
bool readMarker(const std::string& marker, StartedApp* app) {
  // Waits up to ten seconds. The script writes a .tmp file and then renames it, so once the marker
  // name exists, all three lines are in it.
  if (!waitUntil([&] { return fs::exists(marker); }, std::chrono::seconds(10))) return false;
  std::istringstream in(readFile(marker));
  std::string pid;
  std::getline(in, pid);
  std::getline(in, app->cwd);
  std::getline(in, app->args);
  // pid is set last. If the first line is not a number, stoi throws with pid still -1, and the
  // destructor kills nothing.
  app->pid = std::stoi(pid);
  return true;
}

struct LaunchCase {
  const char* name;
  const char* bundleName;
  const char* executable;  // file in Contents/MacOS
  bool namedInInfoPlist;   // else found by the bundle's own name
};

class OpenLaunchTest : public testing::TestWithParam<LaunchCase> {};

TEST_P(OpenLaunchTest, StartsTheExecutableDetachedAndReturnsAtOnce) {
  ScratchDir dir;
  const std::string bundle = dir / GetParam().bundleName;
  makeBundle(bundle, "dev.quillfern.Veldway", GetParam().executable, kRecordingApp);
  // An empty executable name drops the CFBundleExecutable key, so open must derive the executable
  // from the folder name: "Veldway.app" gives "Veldway".
  if (!GetParam().namedInInfoPlist) writeInfoPlist(bundle, "dev.quillfern.Veldway", "");
  const std::string marker = dir / "started";

  // The application sleeps for a minute; open must not wait for it.
  const ToolRun run =
      runTool(VW_TEST_OPEN, {"-n", bundle, "--args", "one", "two"}, {{"VW_OPEN_MARKER", marker}});
  EXPECT_EQ(run.status, 0) << run.output;

  StartedApp app;
  ASSERT_TRUE(readMarker(marker, &app)) << "the application did not start";
  // Signal 0 only checks that the process still exists.
  EXPECT_EQ(::kill(app.pid, 0), 0) << "the application ended with open";
  // getsid equal to the pid means the app leads a session of its own, and the next line shows that
  // session is not the test's.
  EXPECT_EQ(::getsid(app.pid), app.pid) << "not in a session of its own";
  EXPECT_NE(::getsid(app.pid), ::getsid(0));
  for (int fd = 0; fd <= 2; ++fd) {
    // Reads the /proc links of descriptors 0 to 2, so this check needs a Linux /proc; each
    // descriptor must lead to /dev/null.
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(app.pid) + "/fd/" + std::to_string(fd)), "/dev/null")
        << "fd " << fd;
  }
  // The script's "$*" joins its arguments with single spaces, so "one two" shows both words after
  // --args arrived, in order.
  EXPECT_EQ(app.cwd, "/");
  EXPECT_EQ(app.args, "one two");
}

INSTANTIATE_TEST_SUITE_P(Bundles, OpenLaunchTest,
                         testing::Values(LaunchCase{"NamedExecutable", "Veldway.app", "Veldway", true},
                                         LaunchCase{"NameWithSpaces", "My App.app", "My Launcher", true},
                                         LaunchCase{"ExecutableByBundleName", "Veldway.app", "Veldway",
                                                    false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(OpenLaunchTest, TwoOpensStartTwoInstances) {
  ScratchDir dir;
  const std::string bundle = dir / "Veldway.app";
  makeBundle(bundle, "dev.quillfern.Veldway", "Veldway", kRecordingApp);
  StartedApp first, second;
  ASSERT_EQ(runTool(VW_TEST_OPEN, {"-n", bundle}, {{"VW_OPEN_MARKER", dir / "first"}}).status, 0);
  ASSERT_TRUE(readMarker(dir / "first", &first));
  // The second open runs while the first instance still sleeps. Distinct pids and a living first
  // instance show that a new process was started each time.
  ASSERT_EQ(runTool(VW_TEST_OPEN, {"-n", bundle}, {{"VW_OPEN_MARKER", dir / "second"}}).status, 0);
  ASSERT_TRUE(readMarker(dir / "second", &second));
  EXPECT_NE(first.pid, second.pid);
  EXPECT_EQ(::kill(first.pid, 0), 0);
}

struct RefusalCase {
  const char* name;
  // The cases' captureless lambdas convert to this plain function pointer; each one builds the
  // broken bundle at the given path.
  void (*prepare)(const std::string& bundle);
  const char* message;
};

class OpenRefusalTest : public testing::TestWithParam<RefusalCase> {};

TEST_P(OpenRefusalTest, FailsWithAMessage) {
  ScratchDir dir;
  const std::string bundle = dir / "Veldway.app";
  GetParam().prepare(bundle);
  const ToolRun run = runTool(VW_TEST_OPEN, {"-n", bundle});
  // Every refusal exits 1, with output containing the case's message.
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.output, HasSubstr(GetParam().message));
}

INSTANTIATE_TEST_SUITE_P(Bundles, OpenRefusalTest,
                         testing::Values(RefusalCase{"NoBundle", [](const std::string&) {}, "does not exist"},
                                         RefusalCase{"NotABundle",
                                                     [](const std::string& b) { fs::create_directories(b); },
                                                     "not an application bundle"},
                                         RefusalCase{"NoExecutable",
                                                     [](const std::string& b) {
                                                       makeBundle(b, "dev.quillfern.Veldway", "Veldway");
                                                       fs::remove(b + "/Contents/MacOS/Veldway");
                                                     },
                                                     "executable"},
                                         RefusalCase{"ExecutableNotExecutable",
                                                     [](const std::string& b) {
                                                       makeBundle(b, "dev.quillfern.Veldway", "Veldway");
                                                       fs::permissions(
                                                           b + "/Contents/MacOS/Veldway",
                                                           fs::perms::owner_read | fs::perms::owner_write);
                                                     },
                                                     "executable"},
                                         RefusalCase{"ExecutableIsAFolder",
                                                     [](const std::string& b) {
                                                       writeInfoPlist(b, "dev.quillfern.Veldway", "Veldway");
                                                       // Info.plist names an executable that exists only as
                                                       // a directory.
                                                       fs::create_directories(b + "/Contents/MacOS/Veldway");
                                                     },
                                                     "executable"},
                                         RefusalCase{"ExecutableNamedOutsideTheBundle",
                                                     [](const std::string& b) {
                                                       // Must not start /bin/true through the bundle's
                                                       // Info.plist.
                                                       writeInfoPlist(b, "dev.quillfern.Veldway",
                                                                      "../../../../../../../../bin/true");
                                                       // Contents/MacOS exists, so the relative name climbs
                                                       // out of the bundle to a real executable; open must
                                                       // refuse it instead of running it.
                                                       fs::create_directories(b + "/Contents/MacOS");
                                                     },
                                                     "executable"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(OpenUsageTest, NeedsExactlyOneBundle) {
  // Usage errors also exit 1, unlike the codesign tool: a missing bundle, two bundles, or an
  // unknown option.
  EXPECT_EQ(runTool(VW_TEST_OPEN, {"-n"}).status, 1);
  EXPECT_EQ(runTool(VW_TEST_OPEN, {"-n", "/a.app", "/b.app"}).status, 1);
  EXPECT_EQ(runTool(VW_TEST_OPEN, {"-x", "/a.app"}).status, 1);
}

}  // namespace
}  // namespace vw::test
