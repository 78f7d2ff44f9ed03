// The person's browser behind the application's browser, against real
// Chromium and Firefox ESR with profiles the tests make: launched, counted
// (one instance, however many processes it has), quit the polite way with its
// session kept, quit by force, reopened after an update; our extension found
// enabled through its own connection; its settings page opened.
//
// Runs isolated (own PID and network namespaces, temporary HOME), so no
// browser it starts can outlive it; each test also kills what it started.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/update/veldway_safari.h"
#include "linux/desktop/browser_extension_services.h"
#include "linux/desktop/browser_workspace.h"
#include "linux/desktop/linux_workspace.h"
#include "support/e2e.h"
#include "support/fakes.h"
#include "support/thread_pool_executor.h"

namespace vw {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::readFile;
using test::waitUntil;

constexpr const char* kBrowserApp = "/test/Contents/Resources/platform/Safari.app";
constexpr const char* kBrowserId = "com.apple.Safari";

std::string appexResources() {
  return test::envOr("VW_BUNDLE_DIR", "build/Veldway.app") +
         "/Contents/PlugIns/Veldway Extension.appex/Contents/Resources";
}

class RealBrowserTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (browser_) {
      for (int pid : browser_->processes()->mainProcesses()) ::kill(pid, SIGKILL);
      waitUntil([&] { return browser_->processes()->mainProcesses().empty(); }, 10s);
    }
    executor_.shutdown();
  }

  void use(LocatedBrowser located) {
    browser_.emplace(applications_, executor_, std::move(located), kBrowserApp);
    extension_.emplace(executor_, *browser_);
    platform_.executor = &executor_;
    platform_.clock = &executor_;
    platform_.defaults = &defaults_;
    platform_.workspace = &*browser_;
    platform_.paths.safariApp = kBrowserApp;
  }

  std::vector<RunningApplication> running() { return browser_->runningApplications(kBrowserId); }
  bool runsOnce() { return running().size() == 1; }

  std::optional<std::string> open() {
    std::promise<std::optional<std::string>> done;
    browser_->openApplication(kBrowserApp, true, [&](std::optional<std::string> e) { done.set_value(e); });
    return done.get_future().get();
  }
  bool extensionEnabled() {
    std::promise<std::optional<bool>> done;
    extension_->getExtensionState("dev.quillfern.veldway.Extension",
                                  [&](std::optional<bool> on) { done.set_value(on); });
    return done.get_future().get().value_or(false);
  }

  std::optional<std::string> showSettings() {
    std::promise<std::optional<std::string>> done;
    extension_->showPreferencesForExtension("dev.quillfern.veldway.Extension",
                                            [&](std::optional<std::string> e) { done.set_value(e); });
    return done.get_future().get();
  }

  // What installing the extension and the application's launch give a
  // person: the relay's host manifest for our extension. Returns `profile`.
  static std::string withOurExtension(const std::string& profile) {
    fs::create_directories(profile + "/NativeMessagingHosts");
    std::ofstream(profile + "/NativeMessagingHosts/dev.quillfern.veldway.control.json") << nlohmann::json{
        {"name", "dev.quillfern.veldway.control"},
        {"description", "test"},
        {"path", relayProgram()},
        {"type", "stdio"},
        {"allowed_origins", {"chrome-extension://elfjjaiphfnhpoaoklefhghofmiiaonk/"}}}.dump();
    return profile;
  }
  static std::string relayProgram() {
    return fs::path(appexResources()).parent_path().string() + "/MacOS/Veldway Control";
  }

  // Processes of this user whose program has the name `name`.
  static int processesNamed(const std::string& name) {
    int count = 0;
    for (const auto& e : fs::directory_iterator("/proc")) {
      std::error_code ec;
      const auto exe = fs::read_symlink(e.path() / "exe", ec);
      if (!ec && exe.filename() == name) ++count;
    }
    return count;
  }

  const std::string home_ = test::envOr("HOME", "/tmp");
  test::ThreadPoolExecutor executor_{2, 1.0};  // real time: real browsers
  LinuxWorkspace applications_{executor_};
  test::InMemoryDefaults defaults_;
  Platform platform_;
  std::optional<BrowserWorkspace> browser_;
  std::optional<BrowserExtensionServices> extension_;
};

#ifdef VW_CHROMIUM

LocatedBrowser headlessChromium(const std::string& profile, std::vector<std::string> extra = {}) {
  LocatedBrowser b;
  b.kind = BrowserKind::Chromium;
  b.name = "Chromium";
  b.command = {VW_CHROMIUM,
               "--headless=new",
               "--no-sandbox",
               "--disable-gpu",
               "--no-first-run",
               "--no-default-browser-check",
               "--disable-sync",
               "--disable-background-networking",
               "--disable-component-update",
               "--user-data-dir=" + profile};
  b.command.insert(b.command.end(), extra.begin(), extra.end());
  return b;
}

std::string exitType(const std::string& profile) {
  try {
    return nlohmann::json::parse(readFile(profile + "/Default/Preferences"))["profile"].value("exit_type",
                                                                                              "");
  } catch (const std::exception&) {
    return "";
  }
}

TEST_F(RealBrowserTest, ChromiumQuitsPolitelyForAnUpdateAndComesBackAfterIt) {
  const std::string profile = home_ + "/chromium-profile";
  use(headlessChromium(profile));
  EXPECT_TRUE(running().empty());

  ASSERT_EQ(open(), std::nullopt);
  ASSERT_TRUE(waitUntil([&] { return runsOnce(); }, 30s));
  // Its renderers and zygotes are parts of the one browser, not browsers.
  ASSERT_TRUE(waitUntil([] { return processesNamed("chromium") > 2; }, 30s));
  EXPECT_EQ(running().size(), 1u);
  ASSERT_TRUE(waitUntil([&] { return exitType(profile) == "Crashed"; }, 30s))
      << "Chromium marks a running profile as not cleanly ended";

  // The update hook's quit: polite, and Chromium ends within the wait,
  // saying its session ended rather than crashed.
  VeldwaySafari safari(platform_);
  safari.quitIfRunning(/*markReopen=*/true);
  EXPECT_TRUE(running().empty());
  EXPECT_EQ(exitType(profile), "SessionEnded");
  EXPECT_FALSE(fs::is_empty(profile + "/Default/Sessions")) << "the session is kept";
  EXPECT_TRUE(defaults_.boolValue(VeldwaySafari::kReopenKey));

  // The next launch reopens it, once.
  safari.reopenIfFlagged();
  EXPECT_TRUE(waitUntil([&] { return runsOnce(); }, 30s));
  EXPECT_FALSE(defaults_.boolValue(VeldwaySafari::kReopenKey));

  // The forced quit leaves no time to save anything.
  ASSERT_TRUE(waitUntil([&] { return exitType(profile) == "Crashed"; }, 30s));
  for (const auto& app : running()) browser_->forceTerminate(app);
  EXPECT_TRUE(waitUntil([&] { return running().empty(); }, 5s));
  EXPECT_EQ(exitType(profile), "Crashed");
}

TEST_F(RealBrowserTest, ChromiumWithOurExtensionOnCountsAsEnabledWhileItRuns) {
  // The profile in Chromium's usual place, where the application looks.
  const std::string profile = withOurExtension(home_ + "/.config/chromium");
  const std::string extension = appexResources() + "/chromium-extension";
  ASSERT_TRUE(fs::exists(extension + "/manifest.json")) << extension;
  use(headlessChromium(profile, {"--disable-features=DisableLoadExtensionCommandLineSwitch",
                                 "--load-extension=" + extension}));
  EXPECT_FALSE(extensionEnabled()) << "not running: nothing proves it";

  ASSERT_EQ(open(), std::nullopt);
  ASSERT_TRUE(waitUntil([&] { return runsOnce(); }, 30s));
  EXPECT_TRUE(waitUntil([&] { return extensionEnabled(); }, 30s)) << "the extension connects as it starts";
  const BrowserInfo info = describeBrowser(*extension_, *browser_, "/B/Veldway.app");
  EXPECT_TRUE(info.running);
  EXPECT_TRUE(info.extensionEnabled);

  for (const auto& app : running()) browser_->terminate(app);
  ASSERT_TRUE(waitUntil([&] { return running().empty(); }, 10s));
  EXPECT_FALSE(extensionEnabled());
  EXPECT_TRUE(describeBrowser(*extension_, *browser_, "/B/Veldway.app").extensionInstalled)
      << "installed, with the browser closed";
}

TEST_F(RealBrowserTest, ChromiumWithoutOurExtensionIsNotEnabled) {
  use(headlessChromium(home_ + "/.config/chromium"));
  ASSERT_EQ(open(), std::nullopt);
  ASSERT_TRUE(waitUntil([&] { return runsOnce(); }, 30s));
  // A relay the test starts itself is no proof: the browser did not start it.
  const std::string fifo = home_ + "/relay-input";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int keepOpen = ::open(fifo.c_str(), O_RDWR);  // the relay never sees its input end
  test::ChildGuard stray =
      test::ChildGuard::start({"/bin/sh", "-c", "exec \"$0\" < \"$1\"", relayProgram(), fifo});
  ASSERT_TRUE(waitUntil([] { return processesNamed("Veldway Control") == 1; }, 5s));
  EXPECT_FALSE(extensionEnabled());
  EXPECT_FALSE(describeBrowser(*extension_, *browser_, "/B/Veldway.app").extensionInstalled);
  stray.stop();
  ::close(keepOpen);
}

TEST_F(RealBrowserTest, ChromiumSettingsOpenAtOurExtensionThroughTheExtension) {
  const std::string profile = withOurExtension(home_ + "/chromium-profile");
  use(headlessChromium(profile, {"--disable-features=DisableLoadExtensionCommandLineSwitch",
                                 "--load-extension=" + appexResources() + "/chromium-extension",
                                 "--remote-debugging-port=0"}));
  // Not running: nothing can open the page; the text says where it is.
  EXPECT_NE(showSettings().value_or("").find("chrome://extensions/?id=elfjjaiphfnhpoaoklefhghofmiiaonk"),
            std::string::npos);
  EXPECT_TRUE(running().empty()) << "a failed attempt starts nothing";

  ASSERT_EQ(open(), std::nullopt);
  // Asked the moment its relay is ready for it.
  ASSERT_TRUE(waitUntil([&] { return showSettings() == std::nullopt; }, 30s));
  ASSERT_TRUE(waitUntil([&] { return fs::exists(profile + "/DevToolsActivePort"); }, 30s));
  const int port = std::stoi(readFile(profile + "/DevToolsActivePort"));
  const std::string wanted = "chrome://extensions/?id=elfjjaiphfnhpoaoklefhghofmiiaonk";
  std::string tabs;
  EXPECT_TRUE(waitUntil(
      [&] {
        tabs =
            test::runCommand("curl -s --max-time 2 http://127.0.0.1:" + std::to_string(port) + "/json/list");
        return tabs.find(wanted) != std::string::npos;
      },
      30s))
      << tabs;
  EXPECT_TRUE(extensionEnabled()) << "the relay carries on after the request";
}

#endif  // VW_CHROMIUM

#ifdef VW_FIREFOX

// A profile as a person's would be after a first run, without the first-run
// pages.
std::string firefoxProfile(const std::string& dir) {
  fs::create_directories(dir);
  std::ofstream(dir + "/user.js") << "user_pref(\"browser.shell.checkDefaultBrowser\", false);\n"
                                  << "user_pref(\"datareporting.policy.dataSubmissionEnabled\", false);\n"
                                  << "user_pref(\"app.update.enabled\", false);\n"
                                  << "user_pref(\"browser.aboutwelcome.enabled\", false);\n"
                                  << "user_pref(\"browser.startup.homepage_override.mstone\", \"ignore\");\n";
  return dir;
}

LocatedBrowser firefox(const std::string& profile, bool headless) {
  LocatedBrowser b;
  b.kind = BrowserKind::Firefox;
  b.name = "Firefox";
  b.command = {VW_FIREFOX, "--no-remote", "--profile", profile};
  if (headless) b.command.insert(b.command.begin() + 1, "--headless");
  return b;
}

TEST_F(RealBrowserTest, FirefoxWithOurAddOnCountsAsEnabledAndInstalled) {
  // The add-on in a profile in Firefox's usual place, allowed to run unsigned
  // as Firefox ESR permits, and the relay's host manifest for this user.
  const std::string profile = firefoxProfile(home_ + "/.mozilla/firefox/test.default-esr");
  fs::create_directories(profile + "/extensions");
  fs::copy_file(appexResources() + "/Veldway.xpi", profile + "/extensions/veldway@quillfern.dev.xpi");
  std::ofstream(profile + "/user.js", std::ios::app)
      << "user_pref(\"xpinstall.signatures.required\", false);\n"
      << "user_pref(\"extensions.autoDisableScopes\", 0);\n"
      << "user_pref(\"extensions.webextensions.background-delayed-startup\", false);\n";
  fs::create_directories(home_ + "/.mozilla/native-messaging-hosts");
  std::ofstream(home_ + "/.mozilla/native-messaging-hosts/dev.quillfern.veldway.control.json")
      << nlohmann::json{{"name", "dev.quillfern.veldway.control"},
                        {"description", "test"},
                        {"path", relayProgram()},
                        {"type", "stdio"},
                        {"allowed_extensions", {"veldway@quillfern.dev"}}}
             .dump();
  use(firefox(profile, /*headless=*/true));
  ASSERT_EQ(open(), std::nullopt);
  ASSERT_TRUE(waitUntil([&] { return runsOnce(); }, 30s));
  EXPECT_TRUE(waitUntil([&] { return extensionEnabled(); }, 60s)) << "the add-on connects as it starts";
  EXPECT_TRUE(describeBrowser(*extension_, *browser_, "/B/Veldway.app").extensionInstalled);
}

TEST_F(RealBrowserTest, FirefoxRunsOnceAndQuitsByForce) {
  use(firefox(firefoxProfile(home_ + "/ff-headless"), /*headless=*/true));
  ASSERT_EQ(open(), std::nullopt);
  ASSERT_TRUE(waitUntil([&] { return runsOnce(); }, 30s));
  // Its content processes are parts of the one browser.
  ASSERT_TRUE(waitUntil([] { return processesNamed("firefox-esr") > 2; }, 30s));
  EXPECT_EQ(running().size(), 1u) << test::runCommand("ps -eo pid,ppid,args | cut -c1-150");
  for (const auto& app : running()) browser_->forceTerminate(app);
  EXPECT_TRUE(waitUntil([&] { return running().empty(); }, 5s));
}

// Firefox dies on SIGTERM without saving anything, so the polite quit closes
// its windows, as a person would; it then ends itself and writes its session.
TEST_F(RealBrowserTest, FirefoxQuitsPolitelyAndKeepsItsSession) {
  test::XvfbDisplay display;
  ASSERT_TRUE(display.ok());
  ::setenv("DISPLAY", display.name().c_str(), 1);
  const std::string profile = firefoxProfile(home_ + "/ff-windowed");
  use(firefox(profile, /*headless=*/false));
  ASSERT_EQ(open(), std::nullopt);
  ASSERT_TRUE(waitUntil([&] { return runsOnce(); }, 30s));
  // Up with a window and past its start.
  ASSERT_TRUE(waitUntil([&] { return fs::exists(profile + "/sessionstore-backups/recovery.jsonlz4"); }, 60s));
  EXPECT_FALSE(fs::exists(profile + "/sessionstore.jsonlz4"));

  VeldwaySafari safari(platform_);
  safari.quitIfRunning(/*markReopen=*/true);
  EXPECT_TRUE(running().empty());
  EXPECT_TRUE(fs::exists(profile + "/sessionstore.jsonlz4")) << "written only by a clean quit";

  safari.reopenIfFlagged();
  EXPECT_TRUE(waitUntil([&] { return runsOnce(); }, 30s));
}

#endif  // VW_FIREFOX

}  // namespace
}  // namespace vw
