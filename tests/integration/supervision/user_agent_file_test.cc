/*
 * Installs the per-user helper agent through the shared supervision fixture and checks the
 * property-list file it leaves under the temporary HOME. The checks cover the log lines, the
 * parsed keys and values, a byte-identical round trip through plistutil, and what repeat installs
 * leave behind. Every test runs only when VW_ISOLATED is set. launchctl is pointed at /bin/true,
 * so loading reports status 0 without touching a real session.
 */
#include <gtest/gtest.h>
#include <plist/plist.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "supervision_itest.h"

namespace vw {
namespace {

namespace fs = std::filesystem;
using test::readText;

// Deleter for PlistPtr, so a parsed tree is released with plist_free on every exit from a test,
// including the early returns of failed ASSERTs.
struct PlistFree {
  void operator()(plist_t p) const { plist_free(p); }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

// Returns a fixed marker text for a missing or non-string node, so a wrong or absent key shows up
// as a readable EXPECT_EQ mismatch instead of a null dereference. The string comes back as a heap
// copy, which is released with free after it has been copied.
std::string stringValue(plist_t node) {
  if (!node || plist_get_node_type(node) != PLIST_STRING) return "<not a string>";
  char* value = nullptr;
  plist_get_string_val(node, &value);
  std::string out = value ? value : "";
  free(value);
  return out;
}

// A missing or non-boolean node reads as false, so EXPECT_TRUE on it fails instead of crashing.
bool boolValue(plist_t node) {
  if (!node || plist_get_node_type(node) != PLIST_BOOLEAN) return false;
  uint8_t value = 0;
  plist_get_bool_val(node, &value);
  return value != 0;
}

class UserAgentFileTest : public ::testing::Test, protected test::SupervisionItest {
 protected:
  UserAgentFileTest() {
    // A stable install in the user's own Applications folder.
    bundle.setPath(files.homeDirectory() + "/Applications/Veldway.app");
    platform.paths.launchctl = "/bin/true";
  }
  void SetUp() override {
    if (!std::getenv("VW_ISOLATED")) GTEST_SKIP() << "runs only isolated, with a temporary HOME";
  }
  std::string plistPath() const {
    return files.homeDirectory() + "/Library/LaunchAgents/dev.quillfern.veldwayd.user.plist";
  }
};

TEST_F(UserAgentFileTest, AFolderThatCannotBeSyncedStillLoadsTheAgentJustWritten) {
  // Makes the folder sync after the write fail. The exact log comparison requires the EIO warning
  // first and the load line after it, so a failed sync must not stop the agent from loading.
  failFolderSync = true;
  helper.installUserAgent();
  EXPECT_EQ(
      log.lines(),
      (std::vector<std::string>{
          "Veldway: wrote " + plistPath() + " but could not sync its folder: " + std::strerror(EIO),
          "Veldway: per-user helper agent loaded from " + helperOf(bundle.bundlePath()) + " (bootstrap rc=0)",
      }));
  EXPECT_NE(readText(plistPath()).find("<string>dev.quillfern.veldwayd.user</string>"), std::string::npos);
  EXPECT_TRUE(helper.usingUserAgent());
}

TEST_F(UserAgentFileTest, WrittenAgentParsesAsAPropertyListWithExactlyFiveEntries) {
  helper.installUserAgent();
  ASSERT_EQ(log.lines(), std::vector<std::string>{"Veldway: per-user helper agent loaded from " +
                                                  helperOf(bundle.bundlePath()) + " (bootstrap rc=0)"});

  const std::string xml = readText(plistPath());
  plist_t root = nullptr;
  plist_from_xml(xml.data(), static_cast<uint32_t>(xml.size()), &root);
  // Ownership is taken before the null check; unique_ptr never calls its deleter on null, so a
  // failed parse needs no special case.
  PlistPtr owner(root);
  ASSERT_NE(root, nullptr) << xml;
  ASSERT_EQ(plist_get_node_type(root), PLIST_DICT);
  // Five keys are the four values checked below plus ProgramArguments, so any added key fails this
  // count.
  EXPECT_EQ(plist_dict_get_size(root), 5u);
  EXPECT_EQ(stringValue(plist_dict_get_item(root, "Label")), "dev.quillfern.veldwayd.user");
  plist_t args = plist_dict_get_item(root, "ProgramArguments");
  ASSERT_NE(args, nullptr);
  ASSERT_EQ(plist_get_node_type(args), PLIST_ARRAY);
  ASSERT_EQ(plist_array_get_size(args), 1u);
  EXPECT_EQ(stringValue(plist_array_get_item(args, 0)), helperOf(bundle.bundlePath()));
  EXPECT_TRUE(boolValue(plist_dict_get_item(root, "RunAtLoad")));
  EXPECT_TRUE(boolValue(plist_dict_get_item(root, "KeepAlive")));
  EXPECT_EQ(stringValue(plist_dict_get_item(root, "ProcessType")), "Interactive");

  // The command-line converter reads it too, and writes it back unchanged:
  // the layout is the one the property-list library itself writes.
  SpawnOptions convert;
  convert.executable = "/usr/bin/plistutil";
  convert.args = {"-i", plistPath(), "-o", "-", "-f", "xml"};
  convert.in = Stdio::null();
  convert.out = Stdio::pipe();
  convert.err = Stdio::null();
  SpawnResult run = processes.spawn(convert);
  ASSERT_TRUE(run.process) << run.error;
  // Standard output is read to its end before waiting, so the child is never left blocked on a
  // full pipe while the test waits for it to exit.
  const std::string converted = run.process->readAllStdout();
  EXPECT_EQ(run.process->waitUntilExit(), 0);
  EXPECT_EQ(converted, xml);
}

TEST_F(UserAgentFileTest, RewritingLeavesOneCompleteFileAndNoLeftovers) {
  helper.installUserAgent();
  const std::string first = readText(plistPath());
  helper.installUserAgent();
  // A second install must yield the same bytes. The listing below must then hold only the plist,
  // so a temporary file left by the rewrite fails the test.
  EXPECT_EQ(readText(plistPath()), first);
  std::vector<std::string> entries;
  for (const auto& e : fs::directory_iterator(fs::path(plistPath()).parent_path()))
    entries.push_back(e.path().filename().string());
  EXPECT_EQ(entries, std::vector<std::string>{"dev.quillfern.veldwayd.user.plist"});
}

}  // namespace
}  // namespace vw
