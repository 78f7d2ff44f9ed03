// The Linux desktop services on real processes and files: running
// applications out of bundles, launching and quitting the stand-in browser,
// the extension-services and AppleScript stand-ins. Runs isolated (its own
// PID namespace and HOME), so a browser it starts cannot outlive it.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "linux/desktop/linux_workspace.h"
#include "linux/desktop/standin_apple_script.h"
#include "linux/desktop/standin_safari_services.h"
#include "support/e2e.h"
#include "support/thread_pool_executor.h"

namespace vw {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::envOr;
using test::readFile;
using test::waitUntil;

constexpr const char* kExtension = "dev.quillfern.veldway.Extension";

// Fixture over the real LinuxWorkspace. SetUp finds the browser executable inside the built bundle
// and creates its state folder. TearDown kills what the test started, then shuts the executor
// down. workspace_ is declared after executor_, so it is built with a live executor and destroyed
// before it.
class DesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An unset HOME falls back to /tmp; bundles from makeBundle and the browser's state folder
    // both live under this directory.
    home_ = envOr("HOME", "/tmp");
    // VW_BUNDLE_DIR names the built app bundle; the default is relative, so it only resolves when
    // the test runs from the build's parent folder.
    browser_ = envOr("VW_BUNDLE_DIR", "build/Veldway.app") + "/Contents/Resources/platform/Safari.app";
    // Stops the test here, printing the path, rather than letting each later launch fail with a
    // less direct error.
    ASSERT_TRUE(fs::exists(browser_ + "/Contents/MacOS/Safari")) << browser_;
    // The browser writes browser.log here and reacts to marker files such as ignore-quit,
    // fail-state and enable-on-preferences placed in this folder.
    state_ = home_ + "/.veldway-platform/safari";
    fs::create_directories(state_);
  }
  void TearDown() override {
    // Whatever this test started from the browser bundle or its own bundles.
    for (const std::string& prefix : {browser_ + "/", home_ + "/apps/"}) {
      // SIGKILL is used instead of terminate() because a test may have told the browser to ignore
      // a polite quit. The trailing slash limits the match to files inside the folder, so a
      // sibling path that merely starts with the same name is left alone.
      for (int pid : pidsRunningFrom(prefix)) ::kill(pid, SIGKILL);
    }
    // Runs while workspace_ still exists; the members are destroyed only after TearDown returns,
    // in reverse declaration order.
    executor_.shutdown();
  }

  // Processes whose executable lies under `prefix`.
  static std::vector<int> pidsRunningFrom(const std::string& prefix) {
    std::vector<int> pids;
    std::error_code ec;
    // The error_code overloads keep /proc entries that vanish or cannot be read from throwing;
    // such entries are skipped.
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
      const std::string name = entry.path().filename();
      // Only all-digit names under /proc are processes; entries like "self" or "cpuinfo" are
      // passed over.
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      // Reading exe fails for processes whose link cannot be read, such as exited processes or
      // kernel threads. That sets ec and drops them. Each call overwrites ec, so one failure does
      // not hide later entries.
      const std::string exe = fs::read_symlink(entry.path() / "exe", ec).string();
      // rfind(prefix, 0) == 0 is a starts-with test. For example,
      // "/h/apps/NoPlist.app/Contents/MacOS/NoPlist" matches the prefix "/h/apps/NoPlist.app/".
      if (!ec && exe.rfind(prefix, 0) == 0) pids.push_back(std::stoi(name));
    }
    return pids;
  }

  std::vector<RunningApplication> browsers() { return workspace_.runningApplications("com.apple.Safari"); }

  // Opens `bundle` and returns what the completion reported.
  std::optional<std::string> open(const std::string& bundle) {
    // The completion may run on an executor thread; the promise carries its argument back to the
    // test thread.
    std::promise<std::optional<std::string>> done;
    workspace_.openApplication(bundle, true,
                               [&](std::optional<std::string> error) { done.set_value(error); });
    auto f = done.get_future();
    // A completion later than 10 s is recorded as a failure, but get() below still waits for it.
    EXPECT_EQ(f.wait_for(10s), std::future_status::ready);
    // nullopt means the launch was accepted; otherwise this is the error text.
    return f.get();
  }

  // A copy of the stand-in browser as another bundle, with the given
  // Info.plist body (absent: no Info.plist at all).
  std::string makeBundle(const std::string& name, std::optional<std::string> plistDict) {
    // Bundles go under HOME/apps, which TearDown sweeps. The executable is named after the bundle,
    // so bundles differ only in their Info.plist.
    const std::string bundle = home_ + "/apps/" + name + ".app";
    fs::create_directories(bundle + "/Contents/MacOS");
    fs::copy_file(browser_ + "/Contents/MacOS/Safari", bundle + "/Contents/MacOS/" + name);
    // An absent optional writes no file at all; an empty string would still write a plist with an
    // empty dict.
    if (plistDict) {
      std::ofstream(bundle + "/Contents/Info.plist")
          << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" << *plistDict
          << "</dict></plist>\n";
    }
    return bundle;
  }

  std::string home_, browser_, state_;
  test::ThreadPoolExecutor executor_{2, 1.0};
  LinuxWorkspace workspace_{executor_};
};

// The accepted shape is "<name>.app/Contents/MacOS/<exe>", where <name> is non-empty. The bundle
// is everything up to ".app", so "/A/Safari.app/Contents/MacOS/Safari" gives "/A/Safari.app".
TEST(BundleLayoutTest, FindsTheBundleOfAnExecutable) {
  EXPECT_EQ(LinuxWorkspace::bundleOfExecutable("/A/Safari.app/Contents/MacOS/Safari"), "/A/Safari.app");
  EXPECT_EQ(LinuxWorkspace::bundleOfExecutable("/Safari.app/Contents/MacOS/x"), "/Safari.app");
  EXPECT_EQ(LinuxWorkspace::bundleOfExecutable("/A/Safari/Contents/MacOS/Safari"), std::nullopt);
  EXPECT_EQ(LinuxWorkspace::bundleOfExecutable("/A/X.app/Contents/bin/x"), std::nullopt);
  EXPECT_EQ(LinuxWorkspace::bundleOfExecutable("/A/X.app/MacOS/x"), std::nullopt);
  EXPECT_EQ(LinuxWorkspace::bundleOfExecutable("/usr/bin/sleep"), std::nullopt);
  EXPECT_EQ(LinuxWorkspace::bundleOfExecutable("/A/.app/Contents/MacOS/x"), std::nullopt);
}

TEST_F(DesktopTest, LaunchedBrowserIsARunningApplicationUntilItQuits) {
  EXPECT_TRUE(browsers().empty());
  EXPECT_EQ(open(browser_), std::nullopt);
  // The completion reports the launch before the process shows in /proc, so the count is polled.
  ASSERT_TRUE(waitUntil([&] { return browsers().size() == 1; }, 10s));

  // A bundle that already runs is not started twice.
  EXPECT_EQ(open(browser_), std::nullopt);
  // Leaves time for a wrongly started second copy to appear before counting.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(browsers().size(), 1u);

  // terminate is the polite quit; on receiving it the browser logs "quit " before exiting.
  workspace_.terminate(browsers()[0]);
  EXPECT_TRUE(waitUntil([&] { return browsers().empty(); }, 10s));
  EXPECT_NE(readFile(state_ + "/browser.log").find("quit "), std::string::npos);
}

TEST_F(DesktopTest, BrowserToldToIgnoreAPoliteQuitOnlyEndsWhenForced) {
  // The marker must exist before launch so the browser sees it.
  std::ofstream(state_ + "/ignore-quit").flush();
  ASSERT_EQ(open(browser_), std::nullopt);
  ASSERT_TRUE(waitUntil([&] { return browsers().size() == 1; }, 10s));
  // A quit request before the browser has set itself up would end it the
  // default way; it says when it is ready.
  ASSERT_TRUE(
      waitUntil([&] { return readFile(state_ + "/browser.log").find("start ") != std::string::npos; }, 10s));
  const RunningApplication app = browsers()[0];
  workspace_.terminate(app);
  // The polite quit is logged as ignored and the process stays listed.
  EXPECT_TRUE(waitUntil(
      [&] { return readFile(state_ + "/browser.log").find("ignored-quit") != std::string::npos; }, 10s));
  EXPECT_EQ(browsers().size(), 1u);
  // forceTerminate ends the process even though it ignores the polite quit.
  workspace_.forceTerminate(app);
  EXPECT_TRUE(waitUntil([&] { return browsers().empty(); }, 10s));
}

// All three bundles run copies of the browser executable and differ only in their plist.
TEST_F(DesktopTest, OnlyProcessesOfBundlesWithAnInfoPlistCount) {
  const std::string noId = makeBundle("NoId", "<key>CFBundleName</key><string>NoId</string>");
  const std::string noPlist = makeBundle("NoPlist", std::nullopt);
  const std::string other =
      makeBundle("Other", "<key>CFBundleIdentifier</key><string>org.example.Other</string>");
  EXPECT_EQ(open(noId), std::nullopt);
  EXPECT_EQ(open(other), std::nullopt);
  // Without an Info.plist the executable is found by the bundle's folder name, so the launch still
  // succeeds.
  EXPECT_EQ(open(noPlist), std::nullopt) << "started by its folder name";
  ASSERT_TRUE(waitUntil([&] { return workspace_.runningApplications().size() >= 2; }, 10s));
  // Extra time so a wrongly listed third process would show before the exact count below.
  std::this_thread::sleep_for(300ms);
  auto apps = workspace_.runningApplications();
  ASSERT_EQ(apps.size(), 2u) << "the bundle without Info.plist is no application";
  // The listing comes back ordered by ascending pid.
  EXPECT_LT(apps[0].pid, apps[1].pid);
  int withoutId = 0, others = 0;
  for (auto& a : apps) {
    // A plist without CFBundleIdentifier still yields a listed application, with no identifier.
    if (!a.bundleIdentifier) ++withoutId;
    if (a.bundleIdentifier == std::optional<std::string>("org.example.Other")) ++others;
  }
  EXPECT_EQ(withoutId, 1);
  EXPECT_EQ(others, 1);
  // Although every process runs the browser binary, none is listed as the browser: listing goes by
  // the plist's identifier, not by the executable.
  EXPECT_TRUE(browsers().empty());
  // The bundle without Info.plist still runs; it is just not listed.
  EXPECT_EQ(pidsRunningFrom(noPlist + "/").size(), 1u);
}

// Running applications are per user: the same browser run by another user
// (visible here because the test runs as root) is not listed, so it is
// neither taken for this user's browser nor signalled by a quit.
TEST_F(DesktopTest, AnotherUsersProcessIsNeitherListedNorSignalled) {
  if (::getuid() != 0) GTEST_SKIP() << "starting a process as another user needs root";
  // A bundle the other user can reach: the private /tmp of this isolated run.
  char folder[] = "/tmp/vw-other-user.XXXXXX";
  // mkdtemp replaces the XXXXXX in folder in place, so folder holds the real path afterwards.
  ASSERT_NE(::mkdtemp(folder), nullptr);
  const std::string bundle = std::string(folder) + "/Safari.app";
  fs::create_directories(bundle + "/Contents/MacOS");
  fs::copy_file(browser_ + "/Contents/MacOS/Safari", bundle + "/Contents/MacOS/Safari");
  std::ofstream(bundle + "/Contents/Info.plist")
      << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
      << "<key>CFBundleIdentifier</key><string>com.apple.Safari</string></dict></plist>\n";
  // Group and others get read and traverse rights on each level, so the unprivileged user that
  // setpriv switches to can reach and run the executable.
  for (const std::string& path :
       {std::string(folder), bundle, bundle + "/Contents", bundle + "/Contents/MacOS"}) {
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  }

  const std::string exe = bundle + "/Contents/MacOS/Safari";
  const std::string home = std::string("HOME=") + folder;
  // setpriv changes the user, group and supplementary groups, then execs the program in the same
  // process. The spawned pid therefore becomes the browser's pid.
  const char* argv[] = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", exe.c_str(), nullptr};
  // The child receives only HOME, pointing at the shared folder.
  const char* envp[] = {home.c_str(), nullptr};
  pid_t other = 0;
  ASSERT_EQ(::posix_spawnp(&other, "setpriv", nullptr, nullptr, const_cast<char* const*>(argv),
                           const_cast<char* const*>(envp)),
            0);
  // Stop is a local guard whose destructor also runs when an ASSERT returns early. It kills by
  // path, then kills and reaps the setpriv child, so no zombie is left behind.
  struct Stop {
    std::string prefix;
    pid_t child;
    ~Stop() {
      for (int pid : pidsRunningFrom(prefix)) ::kill(pid, SIGKILL);
      ::kill(child, SIGKILL);
      ::waitpid(child, nullptr, 0);
    }
  } stop{bundle + "/", other};

  // setpriv has become the browser once the executable shows in /proc.
  ASSERT_TRUE(waitUntil([&] { return pidsRunningFrom(bundle + "/") == std::vector<int>{other}; }, 10s));
  // The process runs from a bundle with the browser's identifier, yet it is not listed.
  EXPECT_TRUE(workspace_.runningApplications("com.apple.Safari").empty());

  // Not "already running" either: opening the bundle starts this user's copy.
  EXPECT_EQ(open(bundle), std::nullopt);
  ASSERT_TRUE(waitUntil([&] { return browsers().size() == 1; }, 10s));
  const RunningApplication mine = browsers()[0];
  // A pid different from the other user's process shows a new launch rather than "already
  // running".
  EXPECT_NE(mine.pid, other);

  // Quitting every listed browser leaves the other user's running.
  for (const auto& app : browsers()) workspace_.forceTerminate(app);
  EXPECT_TRUE(waitUntil([&] { return browsers().empty(); }, 10s));
  // With WNOHANG, waitpid returns 0 while the child is alive and unreaped. A pid return would mean
  // it had exited.
  EXPECT_EQ(::waitpid(other, nullptr, WNOHANG), 0) << "the other user's browser was ended";
}

TEST_F(DesktopTest, OpeningAMissingBundleReportsAnError) {
  auto error = open(home_ + "/apps/Missing.app");
  ASSERT_TRUE(error.has_value());
  EXPECT_NE(error->find("Missing.app"), std::string::npos);
  // A null completion is accepted; this line only needs to return without crashing.
  workspace_.openApplication(home_ + "/apps/Missing.app", true, nullptr);  // no completion is fine
}

TEST_F(DesktopTest, URLsGoToTheConfiguredOpener) {
  const std::string opener = home_ + "/record-url";
  // The script appends its first argument, plus a newline, to urls.log.
  std::ofstream(opener) << "#!/bin/sh\necho \"$1\" >> \"" << home_ << "/urls.log\"\n";
  // owner_all includes owner execute, which lets the workspace run the script.
  fs::permissions(opener, fs::perms::owner_all);
  // The second constructor argument replaces the default URL opener.
  LinuxWorkspace workspace(executor_, opener);
  workspace.openURL("https://veldway.quillfern.dev/veldway-open");
  // Comparing the whole file checks that the URL arrived once, as a single argument.
  EXPECT_TRUE(waitUntil(
      [&] { return readFile(home_ + "/urls.log") == "https://veldway.quillfern.dev/veldway-open\n"; }, 10s));
}

// state() and showPreferences() turn the services' callbacks into return values and wait on the
// future without a time limit.
class SafariServicesTest : public DesktopTest {
 protected:
  std::optional<bool> state() {
    std::promise<std::optional<bool>> p;
    safari_.getExtensionState(kExtension, [&](std::optional<bool> s) { p.set_value(s); });
    return p.get_future().get();
  }
  std::optional<std::string> showPreferences() {
    std::promise<std::optional<std::string>> p;
    safari_.showPreferencesForExtension(kExtension, [&](std::optional<std::string> e) { p.set_value(e); });
    return p.get_future().get();
  }
  // The path is built again here rather than taken from state_, because members are constructed
  // before SetUp fills state_.
  StandInSafariServices safari_{executor_, workspace_, envOr("HOME", "/tmp") + "/.veldway-platform/safari"};
};

TEST_F(SafariServicesTest, ExtensionStateFollowsItsFiles) {
  // With no file under enabled/, the state reads as off.
  EXPECT_EQ(state(), false);
  fs::create_directories(state_ + "/enabled");
  // An empty file named after the extension is enough to read as on.
  std::ofstream(state_ + "/enabled/" + kExtension).flush();
  EXPECT_EQ(state(), true);
  // The fail-state marker wins over the enabled file and makes the read fail, giving nullopt.
  std::ofstream(state_ + "/fail-state").flush();
  EXPECT_EQ(state(), std::nullopt);
}

TEST_F(SafariServicesTest, PreferencesOpenOnlyWhileTheBrowserRuns) {
  // While no browser runs, the call fails with this text and logs nothing.
  EXPECT_EQ(showPreferences(), "Safari is not running.");
  EXPECT_EQ(readFile(state_ + "/preferences.log"), "");

  ASSERT_EQ(open(browser_), std::nullopt);
  ASSERT_TRUE(waitUntil([&] { return browsers().size() == 1; }, 10s));
  EXPECT_EQ(showPreferences(), std::nullopt);
  // Each successful show appends one line naming the extension.
  EXPECT_EQ(readFile(state_ + "/preferences.log"), std::string("show-preferences ") + kExtension + "\n");
  EXPECT_EQ(state(), false) << "showing the pane alone does not switch the extension on";

  // This marker makes showing the pane also switch the extension on.
  std::ofstream(state_ + "/enable-on-preferences").flush();
  EXPECT_EQ(showPreferences(), std::nullopt);
  EXPECT_EQ(state(), true);

  // The file's content becomes the error, with the trailing newline dropped.
  std::ofstream(state_ + "/fail-preferences") << "The extension could not be found.\n";
  EXPECT_EQ(showPreferences(), "The extension could not be found.");
}

TEST(AppleScriptStandInTest, CompilesAndReportsAnErrorDictionaryWhenRun) {
  StandInAppleScriptEngine engine;
  auto script = engine.compile("tell application \"Safari\" to activate");
  ASSERT_NE(script, nullptr);
  auto error = script->execute();
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->front(), '{');
  // The error is a dictionary rendered as text on a single line.
  EXPECT_NE(error->find("NSAppleScriptErrorNumber = -1750;"), std::string::npos);
  EXPECT_EQ(error->find('\n'), std::string::npos) << "one log line";
}

}  // namespace
}  // namespace vw
