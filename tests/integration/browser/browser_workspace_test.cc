// What the application's browser becomes with and without a browser found:
// which running applications it lists, where opening it, a URL and a quit go.
// Other applications pass through to the workspace underneath.
#include "linux/desktop/browser_workspace.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>

#include "linux/desktop/browser_extension_services.h"
#include "support/e2e.h"
#include "support/fake_workspace.h"
#include "support/thread_pool_executor.h"

namespace vw {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The path the tests open to mean the person's browser. BrowserWorkspace receives it, and opening
// it either reaches the located browser or fails with kNoBrowserError.
constexpr const char* kBrowserApp = "/B/Veldway.app/Contents/Resources/platform/Safari.app";

// Each test gets a fake proc folder holding one process (pid 100), a recorder script that stands
// in as the browser command, and a FakeWorkspace running two applications.
class BrowserWorkspaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vw-browser-ws.XXXXXX";
    dir_ = ::mkdtemp(pattern);
    fs::create_directories(dir_ + "/proc/100");
    // A browser process of ours, and the recorder the browser's command is.
    std::ofstream(dir_ + "/proc/100/status") << "PPid:\t1\nUid:\t" << ::getuid() << "\n";
    std::ofstream(dir_ + "/proc/100/cmdline") << "chromium";
    // create_symlink does not require the target to exist, so this works on machines without
    // Chromium installed.
    fs::create_symlink("/usr/lib/chromium/chromium", dir_ + "/proc/100/exe");
    recorder_ = dir_ + "/chromium";
    // Each run of the script appends its arguments as one line to the started file, so every
    // launch of the browser leaves one line there.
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
    // Every recorded line must begin with --profile-flag, unless the run is as root, where
    // --no-sandbox comes first.
    b.command = {recorder_, "--profile-flag"};
    return b;
  }
  // Turns the asynchronous openApplication into a blocking call. The callback must run exactly
  // once: if it never runs, get() waits forever, and a second set_value throws.
  std::optional<std::string> open(BrowserWorkspace& w, const std::string& path) {
    std::promise<std::optional<std::string>> done;
    w.openApplication(path, true, [&](std::optional<std::string> e) { done.set_value(e); });
    return done.get_future().get();
  }

  std::string dir_, recorder_;
  // executor_ is declared before inner_, so it is built first; inner_ is constructed with
  // references to it.
  test::ThreadPoolExecutor executor_{2, 1.0};
  test::FakeWorkspace inner_{executor_, executor_};
};

TEST_F(BrowserWorkspaceTest, WithoutABrowserNothingStandsInForIt) {
  BrowserWorkspace workspace(inner_, executor_, std::nullopt, kBrowserApp, nullptr, dir_ + "/proc");
  const auto apps = workspace.runningApplications();
  // pid 5 has the browser identifier but is left out; only the other application, pid 7, remains.
  ASSERT_EQ(apps.size(), 1u) << "the stand-in is not the person's browser";
  EXPECT_EQ(apps[0].pid, 7);
  // Fails with the fixed error, and the open is not handed to the inner workspace.
  EXPECT_EQ(open(workspace, kBrowserApp), std::string(BrowserWorkspace::kNoBrowserError));
  EXPECT_TRUE(inner_.opened().empty());
  workspace.openURL("https://example.org/");
  EXPECT_EQ(inner_.openedURLs(), std::vector<std::string>{"https://example.org/"})
      << "xdg-open as the last resort";
}

TEST_F(BrowserWorkspaceTest, TheBrowserRunsOpensAndTakesTheURLs) {
  // The same inner workspace, now with a located browser whose command is the recorder.
  BrowserWorkspace workspace(inner_, executor_, chromium(), kBrowserApp, nullptr, dir_ + "/proc");
  const auto apps = workspace.runningApplications();
  ASSERT_EQ(apps.size(), 2u);
  EXPECT_EQ(apps[0].pid, 7);
  // pid 100 comes from the fake proc folder and is listed after the inner workspace's own
  // applications.
  EXPECT_EQ(apps[1].pid, 100);
  EXPECT_EQ(apps[1].bundleIdentifier, BrowserWorkspace::kBrowserIdentifier);

  EXPECT_EQ(open(workspace, kBrowserApp), std::nullopt);
  // The URL contains a space. It must arrive as one argument after the flags, which the recorder
  // then writes on the second line.
  workspace.openURL("https://example.org/a b");
  // Launches are asynchronous, so the test polls for up to 5 seconds for both lines: the open with
  // no URL, then the one with the URL.
  EXPECT_TRUE(test::waitUntil(
      [&] {
        // Run as root (as in CI), Chromium is started with --no-sandbox.
        const std::string flags = ::geteuid() == 0 ? "--no-sandbox --profile-flag" : "--profile-flag";
        return test::readFile(dir_ + "/started") == flags + "\n" + flags + " https://example.org/a b\n";
      },
      5s))
      << test::readFile(dir_ + "/started");
  // Once a browser is located, URLs no longer go to the inner workspace.
  EXPECT_TRUE(inner_.openedURLs().empty());

  // Other applications are still the workspace's own.
  workspace.openApplication("/Applications/Other.app", true, nullptr);
  ASSERT_EQ(inner_.opened().size(), 1u);
  EXPECT_EQ(inner_.opened()[0].path, "/Applications/Other.app");
  workspace.terminate({7, std::string("org.example.Other")});
  EXPECT_FALSE(inner_.isRunning(7));
}

// Chromium and Chrome do not start as root without --no-sandbox; Firefox
// does, and a command that already has it gets no second one.
TEST(BrowserLaunchCommandTest, RootGetsNoSandboxOnlyWhereTheBrowserNeedsIt) {
  // asRoot is passed in explicitly, so the outcome does not depend on which user runs the test.
  struct Case {
    BrowserKind kind;
    std::vector<std::string> command;
    bool asRoot;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {BrowserKind::Chromium, {"/usr/bin/chromium"}, false, {"/usr/bin/chromium", "https://a.example/"}},
      {BrowserKind::Chromium,
       {"/usr/bin/chromium"},
       true,
       {"/usr/bin/chromium", "--no-sandbox", "https://a.example/"}},
      {BrowserKind::Chrome,
       {"/usr/bin/google-chrome-stable", "--x"},
       true,
       {"/usr/bin/google-chrome-stable", "--no-sandbox", "--x", "https://a.example/"}},
      {BrowserKind::Chromium,
       {"/usr/bin/chromium", "--no-sandbox"},
       true,
       {"/usr/bin/chromium", "--no-sandbox", "https://a.example/"}},
      {BrowserKind::Firefox,
       {"/usr/lib/firefox-esr/firefox-esr"},
       true,
       {"/usr/lib/firefox-esr/firefox-esr", "https://a.example/"}},
  };
  for (const auto& c : cases) {
    LocatedBrowser browser;
    browser.kind = c.kind;
    browser.command = c.command;
    // Example: Chrome with {"/usr/bin/google-chrome-stable", "--x"} as root gives the program,
    // then --no-sandbox, then --x, then the URL. The flag goes right after the program, and the
    // URL always comes last.
    EXPECT_EQ(BrowserWorkspace::launchCommand(browser, std::string("https://a.example/"), c.asRoot),
              c.expected)
        << c.command[0] << (c.asRoot ? " as root" : "");
  }
}

struct ProfileCase {
  std::string label;
  BrowserKind kind;
  // A path relative to the test's home, for example ".config/chromium/Profile 2/Secure
  // Preferences".
  std::string file;  // under the test's home; "" for none
  std::string text;
  bool installed;
  bool on = false;  // switched on, as the profile records it
};

void PrintTo(const ProfileCase& c, std::ostream* os) { *os << c.label; }

class ExtensionInProfilesTest : public ::testing::TestWithParam<ProfileCase> {};

// Where a person's browser keeps its profiles, and what marks our extension
// there; another extension, a broken file or another browser's folder does not.
TEST_P(ExtensionInProfilesTest, FindsOurExtensionInTheBrowsersOwnProfiles) {
  char pattern[] = "/tmp/vw-profiles.XXXXXX";
  const std::string home = ::mkdtemp(pattern);
  const auto& c = GetParam();
  if (!c.file.empty()) {
    // Creates parent folders that include spaces, such as "Profile 2", before the file is written.
    fs::create_directories(fs::path(home + "/" + c.file).parent_path());
    std::ofstream(home + "/" + c.file) << c.text;
  }
  XdgEnvironment env;
  env.home = home;
  // Only home and configHome are set. The Firefox cases expect the extension to be found both
  // under home/.mozilla and under configHome/mozilla.
  env.configHome = home + "/.config";
  LocatedBrowser located;
  located.kind = c.kind;
  located.name = displayName(c.kind);
  // The command points nowhere and the proc folder passed below is never created, so the answers
  // must come from the profile files alone.
  located.command = {"/nonexistent/browser"};
  test::ThreadPoolExecutor executor(1, 1.0);
  test::FakeWorkspace inner(executor, executor);
  BrowserWorkspace workspace(inner, executor, located, kBrowserApp, nullptr, home + "/no-proc");
  BrowserExtensionServices services(executor, workspace, env);
  // extensionInProfiles and describeBrowser's extensionInstalled are expected to agree in every
  // case.
  EXPECT_EQ(services.extensionInProfiles(), c.installed);
  const BrowserInfo info = describeBrowser(services, workspace, "/B/Veldway.app");
  EXPECT_EQ(info.extensionInstalled, c.installed);
  EXPECT_EQ(info.extensionOn, c.on) << "the browser is closed: the profile says";
  executor.shutdown();
  // Only EXPECT checks come before this, so the cleanup runs even when one of them fails.
  std::error_code ec;
  fs::remove_all(home, ec);
}

// Chromium preferences that list the extension id the cases treat as ours, with disable_reasons
// [1]: installed but switched off.
const std::string kChromiumPrefs =
    R"({"extensions":{"settings":{"elfjjaiphfnhpoaoklefhghofmiiaonk":{"location":4,"disable_reasons":[1]}}}})";
// A Firefox add-on list containing our add-on, marked inactive.
const std::string kFirefoxDb =
    R"({"schemaVersion":36,"addons":[{"id":"veldway@quillfern.dev","active":false}]})";
// The same extensions, switched on.
const std::string kChromiumPrefsOn =
    R"({"extensions":{"settings":{"elfjjaiphfnhpoaoklefhghofmiiaonk":{"location":4,"disable_reasons":[]}}}})";
const std::string kFirefoxDbOn =
    R"({"schemaVersion":36,"addons":[{"id":"veldway@quillfern.dev","active":true,"userDisabled":false}]})";

// The cases show the rules. A match needs the id as a settings key; the id appearing only in other
// text does not count. A file cut to its first 40 characters counts as nothing. Chrome reads only
// its own folder. For Chromium, an empty or missing disable_reasons means on, while a reason mask
// of 1 or a state of 0 means off. A home where the browser never ran has nothing installed.
INSTANTIATE_TEST_SUITE_P(
    Profiles, ExtensionInProfilesTest,
    ::testing::Values(
        ProfileCase{"ChromiumDefaultProfileSwitchedOff", BrowserKind::Chromium,
                    ".config/chromium/Default/Preferences", kChromiumPrefs, true},
        ProfileCase{"ChromiumSecondProfileSecurePreferences", BrowserKind::Chromium,
                    ".config/chromium/Profile 2/Secure Preferences", kChromiumPrefs, true},
        ProfileCase{"ChromiumOtherExtensionOnly", BrowserKind::Chromium,
                    ".config/chromium/Default/Preferences",
                    R"({"extensions":{"settings":{"abcdefghijklmnopabcdefghijklmnop":{}}},
                        "note":"elfjjaiphfnhpoaoklefhghofmiiaonk"})",
                    false},
        ProfileCase{"ChromiumBrokenFile", BrowserKind::Chromium, ".config/chromium/Default/Preferences",
                    kChromiumPrefs.substr(0, 40), false},
        ProfileCase{"ChromeLooksInItsOwnFolder", BrowserKind::Chrome, ".config/chromium/Default/Preferences",
                    kChromiumPrefs, false},
        ProfileCase{"ChromeProfile", BrowserKind::Chrome, ".config/google-chrome/Default/Preferences",
                    kChromiumPrefs, true},
        ProfileCase{"FirefoxClassicFolder", BrowserKind::Firefox,
                    ".mozilla/firefox/ab12.default-esr/extensions.json", kFirefoxDb, true},
        ProfileCase{"FirefoxXdgFolder", BrowserKind::Firefox,
                    ".config/mozilla/firefox/cd34.default-release/extensions.json", kFirefoxDb, true},
        ProfileCase{"FirefoxOtherAddOn", BrowserKind::Firefox,
                    ".mozilla/firefox/ab12.default-esr/extensions.json",
                    R"({"addons":[{"id":"other@example.org"}]})", false},
        ProfileCase{"NeverRun", BrowserKind::Firefox, "", "", false},
        ProfileCase{"ChromiumSwitchedOn", BrowserKind::Chromium, ".config/chromium/Default/Preferences",
                    kChromiumPrefsOn, true, true},
        ProfileCase{"ChromiumSwitchedOnWithoutReasons", BrowserKind::Chromium,
                    ".config/chromium/Default/Preferences",
                    R"({"extensions":{"settings":{"elfjjaiphfnhpoaoklefhghofmiiaonk":{}}}})", true, true},
        ProfileCase{"ChromiumOffByReasonMask", BrowserKind::Chromium, ".config/chromium/Default/Preferences",
                    R"({"extensions":{"settings":{"elfjjaiphfnhpoaoklefhghofmiiaonk":
                                     {"disable_reasons":1}}}})",
                    true, false},
        ProfileCase{"ChromiumOffByOldState", BrowserKind::Chromium, ".config/chromium/Default/Preferences",
                    R"({"extensions":{"settings":{"elfjjaiphfnhpoaoklefhghofmiiaonk":{"state":0}}}})", true,
                    false},
        ProfileCase{"FirefoxSwitchedOn", BrowserKind::Firefox,
                    ".mozilla/firefox/ab12.default-esr/extensions.json", kFirefoxDbOn, true, true}),
    [](const auto& info) { return info.param.label; });

}  // namespace
}  // namespace vw
