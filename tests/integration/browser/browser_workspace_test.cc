// What the application's browser becomes with and without a browser found:
// which running applications it lists, where opening it, a URL and a quit go.
// Other applications pass through to the workspace underneath.
#include "linux/desktop/browser_workspace.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>

#include "support/e2e.h"
#include "support/fake_workspace.h"
#include "support/thread_pool_executor.h"

namespace vw {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kBrowserApp = "/B/Veldway.app/Contents/Resources/platform/Safari.app";

class BrowserWorkspaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vw-browser-ws.XXXXXX";
    dir_ = ::mkdtemp(pattern);
    fs::create_directories(dir_ + "/proc/100");
    // A browser process of ours, and the recorder the browser's command is.
    std::ofstream(dir_ + "/proc/100/status") << "PPid:\t1\nUid:\t" << ::getuid() << "\n";
    std::ofstream(dir_ + "/proc/100/cmdline") << "chromium";
    fs::create_symlink("/usr/lib/chromium/chromium", dir_ + "/proc/100/exe");
    recorder_ = dir_ + "/chromium";
    std::ofstream(recorder_) << "#!/bin/sh\necho \"$@\" >> \"" << dir_ << "/started\"\n";
    fs::permissions(recorder_, fs::perms::owner_all);
    // The windowless stand-in (the same identifier) and another application.
    inner_.launch(5, BrowserWorkspace::kBrowserIdentifier);
    inner_.launch(7, "org.example.Other");
  }
  void TearDown() override {
    executor_.shutdown();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  LocatedBrowser chromium() const {
    LocatedBrowser b;
    b.name = "Chromium";
    b.command = {recorder_, "--profile-flag"};
    return b;
  }
  std::optional<std::string> open(BrowserWorkspace& w, const std::string& path) {
    std::promise<std::optional<std::string>> done;
    w.openApplication(path, true, [&](std::optional<std::string> e) { done.set_value(e); });
    return done.get_future().get();
  }

  std::string dir_, recorder_;
  test::ThreadPoolExecutor executor_{2, 1.0};
  test::FakeWorkspace inner_{executor_, executor_};
};

TEST_F(BrowserWorkspaceTest, WithoutABrowserNothingStandsInForIt) {
  BrowserWorkspace workspace(inner_, executor_, std::nullopt, kBrowserApp, nullptr, dir_ + "/proc");
  const auto apps = workspace.runningApplications();
  ASSERT_EQ(apps.size(), 1u) << "the stand-in is not the person's browser";
  EXPECT_EQ(apps[0].pid, 7);
  EXPECT_EQ(open(workspace, kBrowserApp), std::string(BrowserWorkspace::kNoBrowserError));
  EXPECT_TRUE(inner_.opened().empty());
  workspace.openURL("https://example.org/");
  EXPECT_EQ(inner_.openedURLs(), std::vector<std::string>{"https://example.org/"})
      << "xdg-open as the last resort";
}

TEST_F(BrowserWorkspaceTest, TheBrowserRunsOpensAndTakesTheURLs) {
  BrowserWorkspace workspace(inner_, executor_, chromium(), kBrowserApp, nullptr, dir_ + "/proc");
  const auto apps = workspace.runningApplications();
  ASSERT_EQ(apps.size(), 2u);
  EXPECT_EQ(apps[0].pid, 7);
  EXPECT_EQ(apps[1].pid, 100);
  EXPECT_EQ(apps[1].bundleIdentifier, BrowserWorkspace::kBrowserIdentifier);

  EXPECT_EQ(open(workspace, kBrowserApp), std::nullopt);
  workspace.openURL("https://example.org/a b");
  EXPECT_TRUE(test::waitUntil(
      [&] {
        return test::readFile(dir_ + "/started") ==
               "--profile-flag\n--profile-flag https://example.org/a b\n";
      },
      5s))
      << test::readFile(dir_ + "/started");
  EXPECT_TRUE(inner_.openedURLs().empty());

  // Other applications are still the workspace's own.
  workspace.openApplication("/Applications/Other.app", true, nullptr);
  ASSERT_EQ(inner_.opened().size(), 1u);
  EXPECT_EQ(inner_.opened()[0].path, "/Applications/Other.app");
  workspace.terminate({7, std::string("org.example.Other")});
  EXPECT_FALSE(inner_.isRunning(7));
}

}  // namespace
}  // namespace vw
