// The real application bundle under Xvfb: it starts, shows its window, and
// ends when the window is closed.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "support/e2e.h"
#include "support/x11/x11_window.h"

namespace vw::test {
namespace {

using namespace std::chrono_literals;

class AppLaunchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(display_.ok()) << "Xvfb did not start";
    home_ = envOr("HOME", "/tmp");
    app_ = envOr("VW_BUNDLE_DIR", "build/Veldway.app") + "/Contents/MacOS/Veldway";
    ASSERT_TRUE(std::filesystem::exists(app_)) << app_;
  }

  ChildGuard startApp() {
    return ChildGuard::start({app_}, {{"DISPLAY", display_.name()}}, home_ + "/app.log");
  }

  XvfbDisplay display_;
  std::string home_;
  std::string app_;
};

TEST_F(AppLaunchTest, ShowsItsWindowAndEndsWhenTheWindowIsClosed) {
  ChildGuard app = startApp();
  std::optional<WindowInfo> window;
  ASSERT_TRUE(waitUntil(
      [&] {
        window = findWindowByTitle(display_.name(), "Veldway");
        return window && window->mapped;
      },
      60s))
      << readFile(home_ + "/app.log");
  EXPECT_GE(window->width, 420);
  EXPECT_GE(window->height, 520);
  EXPECT_TRUE(display_.screenshot(home_ + "/window.png"));

  ASSERT_TRUE(app.running());
  ASSERT_TRUE(closeWindow(display_.name(), window->id));
  auto status = app.waitForExit(10s);
  ASSERT_TRUE(status.has_value()) << "the application kept running after its window was closed";
  EXPECT_EQ(*status, 0);
}

TEST_F(AppLaunchTest, LogsItsLaunchSequenceFromAFolderOutsideApplications) {
  ChildGuard app = startApp();
  const std::string bundle = envOr("VW_BUNDLE_DIR", "");
  const std::string expected =
      "Veldway: running outside Applications (" + bundle + "); helper runs for this session only";
  EXPECT_TRUE(waitUntil([&] { return readFile(home_ + "/app.log").find(expected) != std::string::npos; }, 20s))
      << readFile(home_ + "/app.log");
}

}  // namespace
}  // namespace vw::test
