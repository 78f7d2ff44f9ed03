// "Check for Updates…" in the running application under Xvfb: chosen from
// the window's menu with the keyboard, and asked for by a second launch with
// the desktop entry's argument. The update service is the host's own and
// finds nothing, so each check ends in the "up to date" window.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/e2e.h"
#include "support/x11/x11_window.h"

namespace vw::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kUpToDate = "You're up to date";

std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

size_t countLines(const std::string& text, const std::string& line) {
  size_t n = 0;
  for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
  return n;
}

class CheckForUpdatesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("VW_ISOLATED")) GTEST_SKIP() << "needs an isolated run";
    ASSERT_TRUE(display_.ok()) << "Xvfb did not start";
    home_ = envOr("HOME", "");
    screens_ = envOr("VW_BUILD_DIR", "build") + "/tests/e2e/updater/screens";
    fs::create_directories(screens_);
    // The built bundle, naming a web feed (never fetched: the host's
    // service answers) so that checks are possible at all.
    bundle_ = home_ + "/Applications/Veldway.app";
    fs::create_directories(fs::path(bundle_).parent_path());
    fs::copy(envOr("VW_BUNDLE_DIR", ""), bundle_,
             fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    std::string info = readFile(bundle_ + "/Contents/Info.plist");
    info.insert(info.rfind("</dict>"),
                "\t<key>SUFeedURL</key>\n\t<string>https://updates.invalid/appcast.xml</string>\n");
    std::ofstream(bundle_ + "/Contents/Info.plist", std::ios::trunc) << info;
    log_ = home_ + "/host.log";
  }

  ChildGuard startHost(bool checkForUpdates) {
    std::vector<std::string> argv = {envOr("VW_BUILD_DIR", "build") + "/tests/e2e/updater/vw-updates-host",
                                     bundle_};
    if (checkForUpdates) argv.push_back("--check-for-updates");
    return ChildGuard::start(argv, {{"DISPLAY", display_.name()}, {"NO_AT_BRIDGE", "1"}}, log_);
  }
  std::string windowNamed(const std::string& title) const {
    std::string id = runCommand("DISPLAY=" + display_.name() + " xdotool search --onlyvisible --name " +
                                quoted("^" + title + "$") + " 2>/dev/null | head -n1");
    while (!id.empty() && id.back() == '\n') id.pop_back();
    return id;
  }
  bool waitForWindow(const std::string& title) {
    return waitUntil([&] { return !windowNamed(title).empty(); }, 60s);
  }
  void xdotool(const std::string& args) const {
    runCommand("DISPLAY=" + display_.name() + " xdotool " + args + " 2>&1");
  }
  // Visible windows of a process, its menus included.
  size_t visibleWindowsOf(pid_t pid) const {
    return countLines(runCommand("DISPLAY=" + display_.name() + " xdotool search --onlyvisible --pid " +
                                 std::to_string(pid) + " 2>/dev/null | sed 's/.*/w/'"),
                      "w\n");
  }
  size_t checks() const { return countLines(readFile(log_), "vw-updates-host: check\n"); }

  XvfbDisplay display_;
  std::string home_, screens_, bundle_, log_;
};

TEST_F(CheckForUpdatesTest, FromTheMenuAndFromASecondLaunch) {
  ChildGuard host = startHost(false);
  ASSERT_TRUE(waitForWindow("Veldway")) << readFile(log_);
  const std::string window = windowNamed("Veldway");
  EXPECT_EQ(checks(), 0u) << "nothing checks before the person asks (no automatic checks yet)";

  // The menu bar's mnemonic opens the Veldway menu; its first item checks.
  xdotool("windowfocus --sync " + window);
  const size_t before = visibleWindowsOf(host.pid());
  xdotool("key --window " + window + " alt+v");
  ASSERT_TRUE(waitUntil([&] { return visibleWindowsOf(host.pid()) > before; }, 10s)) << "no menu popped up";
  xdotool("key Return");
  ASSERT_TRUE(waitForWindow(kUpToDate)) << readFile(log_);
  EXPECT_EQ(checks(), 1u);
  EXPECT_TRUE(display_.screenshot(screens_ + "/app-up-to-date.png"));

  // Closed, then asked for again by a launch from the desktop entry's action.
  auto upToDate = findWindowByTitle(display_.name(), kUpToDate);
  ASSERT_TRUE(upToDate);
  ASSERT_TRUE(closeWindow(display_.name(), upToDate->id));
  ASSERT_TRUE(waitUntil([&] { return windowNamed(kUpToDate).empty(); }, 10s));
  ChildGuard second = startHost(true);
  EXPECT_EQ(second.waitForExit(30s), 0) << readFile(log_);
  EXPECT_NE(readFile(log_).find("Veldway: already running; asked it to check for updates"),
            std::string::npos);
  ASSERT_TRUE(waitForWindow(kUpToDate)) << readFile(log_);
  EXPECT_EQ(checks(), 2u);
  EXPECT_TRUE(host.running()) << "the first instance keeps running";
}

}  // namespace
}  // namespace vw::test
