#include "app/desktop_entry.h"

#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/e2e.h"
#include "support/fakes.h"

namespace vw {
namespace {

namespace fs = std::filesystem;

class DesktopEntryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* home = std::getenv("HOME");
    ASSERT_NE(home, nullptr);
    home_ = home;
    dataHome_ = home_ + "/entry-test/share";
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(home_ + "/entry-test", ec);
  }
  // A bundle at `path` with the icon the build ships.
  void makeBundle(const std::string& path) {
    fs::create_directories(path + "/Contents/Resources");
    fs::copy_file(test::envOr("VW_BUNDLE_DIR", "build/Veldway.app") + "/" + DesktopEntry::kBundleIcon,
                  path + "/" + DesktopEntry::kBundleIcon, fs::copy_options::overwrite_existing);
  }
  // desktop-file-validate's verdict: its output, empty when the entry is clean.
  static std::string validate(const std::string& entry) {
    return test::runCommand("desktop-file-validate '" + entry + "' 2>&1; echo \"exit=$?\"");
  }

  std::string home_;
  std::string dataHome_;
  test::RecordingLog log_;
};

// The entry is valid and its Exec names the bundle's executable, however odd
// the folder's name; the icon lands in the user's hicolor theme.
TEST_F(DesktopEntryTest, WritesAValidEntryWhoseExecStartsTheBundle) {
  struct Case {
    const char* folder;
    const char* exec;  // the Exec value as written
  };
  const std::string base = home_ + "/entry-test/apps";
  const Case cases[] = {
      {"/Plain", "/Plain/Veldway.app/Contents/MacOS/Veldway"},
      {"/With space", "\"/With space/Veldway.app/Contents/MacOS/Veldway\""},
      {"/100%", "/100%%/Veldway.app/Contents/MacOS/Veldway"},
      {"/Quote\"Dollar$", "\"/Quote\\\\\"Dollar\\\\$/Veldway.app/Contents/MacOS/Veldway\""},
      {"/Back\\slash", "\"/Back\\\\\\\\slash/Veldway.app/Contents/MacOS/Veldway\""},
  };
  for (const Case& c : cases) {
    const std::string bundle = base + c.folder + "/Veldway.app";
    SCOPED_TRACE(bundle);
    makeBundle(bundle);
    ASSERT_TRUE(DesktopEntry::install(dataHome_, bundle, log_)) << ::testing::PrintToString(log_.lines());
    const std::string entry = test::readFile(DesktopEntry::entryPath(dataHome_));
    // The folders sit under a base path that needs no quoting.
    const std::string exec =
        c.exec[0] == '"' ? "\"" + base + std::string(c.exec + 1) : base + std::string(c.exec);
    EXPECT_NE(entry.find("\nExec=" + exec + "\n"), std::string::npos) << entry;
    EXPECT_EQ(validate(DesktopEntry::entryPath(dataHome_)), "exit=0\n");
  }
  EXPECT_EQ(DesktopEntry::entryPath(dataHome_), dataHome_ + "/applications/dev.quillfern.Veldway.desktop");
  EXPECT_EQ(test::readFile(DesktopEntry::iconPath(dataHome_)),
            test::readFile(test::envOr("VW_BUNDLE_DIR", "") + "/" + DesktopEntry::kBundleIcon));
  EXPECT_EQ(DesktopEntry::iconPath(dataHome_),
            dataHome_ + "/icons/hicolor/scalable/apps/dev.quillfern.Veldway.svg");
  EXPECT_NE(test::readFile(DesktopEntry::entryPath(dataHome_)).find("\nIcon=dev.quillfern.Veldway\n"),
            std::string::npos);
}

// The Exec line, read back the way a desktop starts it, runs the bundle's
// executable: checked with a stand-in executable that reports its own path.
TEST_F(DesktopEntryTest, TheExecLineStartsTheExecutableItNames) {
  const std::string bundle = home_ + "/entry-test/apps/Odd name $x/Veldway.app";
  makeBundle(bundle);
  fs::create_directories(bundle + "/Contents/MacOS");
  const std::string marker = home_ + "/entry-test/started";
  std::ofstream(bundle + "/Contents/MacOS/Veldway") << "#!/bin/sh\necho \"$0\" > '" << marker << "'\n";
  fs::permissions(bundle + "/Contents/MacOS/Veldway", fs::perms::owner_all);
  ASSERT_TRUE(DesktopEntry::install(dataHome_, bundle, log_));
  // gio launches an entry as a desktop would.
  test::runCommand("gio launch '" + DesktopEntry::entryPath(dataHome_) + "' 2>&1");
  EXPECT_TRUE(test::waitUntil([&] { return fs::exists(marker) && fs::file_size(marker) > 0; },
                              std::chrono::seconds(10)));
  EXPECT_EQ(test::readFile(marker), bundle + "/Contents/MacOS/Veldway\n");
}

// The entry's "Check for Updates…" action, started the way a desktop starts
// an action, runs the same executable with the argument that asks for a check.
TEST_F(DesktopEntryTest, TheCheckForUpdatesActionStartsTheExecutableWithItsArgument) {
  const std::string bundle = home_ + "/entry-test/apps/Odd name $x/Veldway.app";
  makeBundle(bundle);
  fs::create_directories(bundle + "/Contents/MacOS");
  const std::string marker = home_ + "/entry-test/action";
  std::ofstream(bundle + "/Contents/MacOS/Veldway") << "#!/bin/sh\necho \"$0 $*\" > '" << marker << "'\n";
  fs::permissions(bundle + "/Contents/MacOS/Veldway", fs::perms::owner_all);
  ASSERT_TRUE(DesktopEntry::install(dataHome_, bundle, log_));
  EXPECT_EQ(validate(DesktopEntry::entryPath(dataHome_)), "exit=0\n");

  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(DesktopEntry::entryPath(dataHome_).c_str());
  ASSERT_NE(info, nullptr);
  const gchar* const* actions = g_desktop_app_info_list_actions(info);
  ASSERT_TRUE(actions && actions[0]);
  EXPECT_STREQ(actions[0], DesktopEntry::kCheckForUpdatesAction);
  EXPECT_EQ(actions[1], nullptr);
  gchar* name = g_desktop_app_info_get_action_name(info, actions[0]);
  EXPECT_STREQ(name, "Check for Updates\u2026");
  g_free(name);
  g_desktop_app_info_launch_action(info, DesktopEntry::kCheckForUpdatesAction, nullptr);
  g_object_unref(info);
  EXPECT_TRUE(test::waitUntil([&] { return fs::exists(marker) && fs::file_size(marker) > 0; },
                              std::chrono::seconds(10)));
  EXPECT_EQ(test::readFile(marker), bundle + "/Contents/MacOS/Veldway --check-for-updates\n");
}

TEST_F(DesktopEntryTest, RewritesTheEntryWhenTheBundleMovedAndRefusesControlCharacters) {
  const std::string first = home_ + "/entry-test/a/Veldway.app";
  const std::string second = home_ + "/entry-test/b/Veldway.app";
  makeBundle(first);
  makeBundle(second);
  ASSERT_TRUE(DesktopEntry::install(dataHome_, first, log_));
  ASSERT_TRUE(DesktopEntry::install(dataHome_, second, log_));
  const std::string entry = test::readFile(DesktopEntry::entryPath(dataHome_));
  EXPECT_EQ(entry.find(first), std::string::npos) << entry;
  EXPECT_NE(entry.find("Exec=" + second + "/Contents/MacOS/Veldway\n"), std::string::npos) << entry;

  EXPECT_FALSE(DesktopEntry::install(dataHome_, home_ + "/entry-test/new\nline/Veldway.app", log_));
  EXPECT_EQ(test::readFile(DesktopEntry::entryPath(dataHome_)), entry)
      << "a broken entry replaced a good one";
  EXPECT_TRUE(log_.contains("Veldway: no applications menu entry for a bundle path with control characters"));
}

}  // namespace
}  // namespace vw
