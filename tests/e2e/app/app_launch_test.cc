// The real application bundle under Xvfb: it starts, shows its window, and
// ends when the window is closed.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "support/e2e.h"
#include "support/x11/x11_window.h"

namespace vw::test {
namespace {

using namespace std::chrono_literals;

// Each test gets its own Xvfb display and runs the bundle's executable on it; HOME, or /tmp when
// unset, holds the application's log and the screenshot.
class AppLaunchTest : public ::testing::Test {
 protected:
  // Stops at once when Xvfb is down or the executable is missing at VW_BUNDLE_DIR
  // (build/Veldway.app when unset), instead of letting each test wait out its timeouts.
  void SetUp() override {
    ASSERT_TRUE(display_.ok()) << "Xvfb did not start";
    home_ = envOr("HOME", "/tmp");
    app_ = envOr("VW_BUNDLE_DIR", "build/Veldway.app") + "/Contents/MacOS/Veldway";
    ASSERT_TRUE(std::filesystem::exists(app_)) << app_;
  }

  ChildGuard startApp() {
    return ChildGuard::start({app_}, {{"DISPLAY", display_.name()}}, home_ + "/app.log");
  }

  // The main window once it is on screen, or nothing after `timeout`.
  std::optional<WindowInfo> waitForShownWindow(std::chrono::milliseconds timeout) {
    std::optional<WindowInfo> window;
    waitUntil(
        [&] {
          window = findWindowByTitle(display_.name(), "Veldway");
          return window && window->mapped;
        },
        timeout);
    // The lambda leaves the last lookup in `window`, so after a timeout it can hold a window that
    // is still unmapped; checking again turns that case into nothing.
    return window && window->mapped ? window : std::nullopt;
  }

  XvfbDisplay display_;
  std::string home_;
  std::string app_;
};

TEST_F(AppLaunchTest, ShowsItsWindowAndEndsWhenTheWindowIsClosed) {
  ChildGuard app = startApp();
  std::optional<WindowInfo> window = waitForShownWindow(60s);
  ASSERT_TRUE(window) << readFile(home_ + "/app.log");
  EXPECT_GE(window->width, 420);
  EXPECT_GE(window->height, 520);
  EXPECT_TRUE(display_.screenshot(home_ + "/window.png"));

  ASSERT_TRUE(app.running());
  ASSERT_TRUE(closeWindow(display_.name(), window->id));
  auto status = app.waitForExit(10s);
  // No value means the process still ran after 10 seconds; status 0 then separates a clean end
  // from a failing one.
  ASSERT_TRUE(status.has_value()) << "the application kept running after its window was closed";
  EXPECT_EQ(*status, 0);
}

TEST_F(AppLaunchTest, LogsItsLaunchSequenceFromAFolderOutsideApplications) {
  ChildGuard app = startApp();
  const std::string bundle = envOr("VW_BUNDLE_DIR", "");
  const std::string expected =
      "Veldway: running outside Applications (" + bundle + "); helper runs for this session only";
  EXPECT_TRUE(
      waitUntil([&] { return readFile(home_ + "/app.log").find(expected) != std::string::npos; }, 20s))
      << readFile(home_ + "/app.log");
}

// The browsers find the extension's hosts in this bundle without anyone
// running a script: the manifests are written at launch.
TEST_F(AppLaunchTest, WritesTheBrowsersNativeMessagingManifestsForItsOwnHosts) {
  ChildGuard app = startApp();
  // The manifest names the resolved absolute path, so a relative VW_BUNDLE_DIR is made canonical
  // before it is compared.
  const std::string relay = std::filesystem::canonical(envOr("VW_BUNDLE_DIR", "")).string() +
                            "/Contents/PlugIns/Veldway Extension.appex/Contents/MacOS/Veldway Control";
  const std::string config = envOr("XDG_CONFIG_HOME", home_ + "/.config");
  // Chromium's manifest goes under XDG_CONFIG_HOME (HOME/.config when unset) and Firefox's under
  // HOME/.mozilla; the search includes the quotes so the path must appear as a whole JSON string.
  for (const std::string& manifest :
       {config + "/chromium/NativeMessagingHosts/dev.quillfern.veldway.control.json",
        home_ + "/.mozilla/native-messaging-hosts/dev.quillfern.veldway.control.json"}) {
    EXPECT_TRUE(
        waitUntil([&] { return readFile(manifest).find("\"" + relay + "\"") != std::string::npos; }, 20s))
        << manifest << ": " << readFile(manifest) << "\n"
        << readFile(home_ + "/app.log");
  }
}

// One instance per user: launching again while the window is hidden (as after
// the wizard's hand-off) brings that window back and ends at once, without a
// second launch sequence.
TEST_F(AppLaunchTest, ASecondLaunchShowsTheRunningInstancesWindowAndExits) {
  ChildGuard first = startApp();
  std::optional<WindowInfo> window = waitForShownWindow(60s);
  ASSERT_TRUE(window) << readFile(home_ + "/app.log");
  // This line marks a completed launch sequence; waiting for it means the first instance has
  // finished launching before it is hidden and a second one starts.
  const std::string launched = "helper runs for this session only";
  ASSERT_TRUE(
      waitUntil([&] { return readFile(home_ + "/app.log").find(launched) != std::string::npos; }, 20s));

  runCommand("DISPLAY=" + display_.name() + " xdotool windowunmap --sync " + std::to_string(window->id) +
             " 2>&1");
  // Waits until the window is reported unmapped, so a mapped window found later can only be the
  // first instance showing it again.
  ASSERT_TRUE(waitUntil(
      [&] {
        auto w = findWindowByTitle(display_.name(), "Veldway");
        return w && !w->mapped;
      },
      10s));

  // Timed from before the start, so the 10-second bound also covers the second process's startup.
  const auto started = std::chrono::steady_clock::now();
  ChildGuard second = startApp();
  auto status = second.waitForExit(20s);
  ASSERT_TRUE(status.has_value()) << "the second launch kept running\n" << readFile(home_ + "/app.log");
  EXPECT_EQ(*status, 0) << readFile(home_ + "/app.log");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);

  auto back = waitForShownWindow(10s);
  ASSERT_TRUE(back) << "the first instance's window did not come back";
  // The same X id shows that the first instance mapped its existing window again rather than a new
  // window appearing.
  EXPECT_EQ(back->id, window->id);
  EXPECT_TRUE(first.running());
  const std::string log = readFile(home_ + "/app.log");
  // find and rfind agree only when the marker occurs at most once; since it was asserted present
  // above, equality means exactly one launch sequence ran.
  EXPECT_EQ(log.find(launched), log.rfind(launched)) << "a second launch sequence ran\n" << log;
  EXPECT_NE(log.find("Veldway: already running; showed its window"), std::string::npos) << log;
}

}  // namespace
}  // namespace vw::test
