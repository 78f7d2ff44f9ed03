// The key tool run for real: a build folder's development keys are made once
// and kept, and what it makes is what the code-signing stand-in and the
// updater expect.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>

#include "scratch.h"
#include "support/e2e.h"

namespace vw::test {
namespace {

namespace fs = std::filesystem;

const std::vector<std::string> kDevFiles = {"root.key", "root.pem",   "team.key",
                                            "team.pem", "update.key", "update.pub"};

std::map<std::string, std::string> contentsOf(const std::string& folder) {
  std::map<std::string, std::string> out;
  for (const auto& name : kDevFiles) out[name] = readFile(folder + "/" + name);
  return out;
}

TEST(SigntoolTest, DevelopmentKeysAreMadeOnceAndKeptAfterwards) {
  ScratchDir dir;
  const std::string keys = dir / "signing";
  ASSERT_EQ(runTool(VW_TEST_SIGNTOOL, {"dev-keys", keys, "--team", "7KQ4ZP2M9X"}).status, 0);
  const auto first = contentsOf(keys);
  for (const auto& name : {"root.key", "team.key", "update.key"}) {
    struct stat st {};
    ASSERT_EQ(::stat((keys + "/" + name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name << " must be readable by its owner only";
  }
  const ToolRun updateKey = runTool(VW_TEST_SIGNTOOL, {"public-key", keys + "/update.key"});
  EXPECT_EQ(updateKey.output, first.at("update.pub"));

  ASSERT_EQ(runTool(VW_TEST_SIGNTOOL, {"dev-keys", keys, "--team", "7KQ4ZP2M9X"}).status, 0);
  EXPECT_EQ(contentsOf(keys), first) << "a second build of the folder reuses its keys";

  // A lost team key is made again under the same root.
  fs::remove(keys + "/team.key");
  ASSERT_EQ(runTool(VW_TEST_SIGNTOOL, {"dev-keys", keys, "--team", "7KQ4ZP2M9X"}).status, 0);
  const auto again = contentsOf(keys);
  EXPECT_EQ(again.at("root.pem"), first.at("root.pem"));
  EXPECT_NE(again.at("team.pem"), first.at("team.pem"));
  EXPECT_EQ(again.at("update.key"), first.at("update.key"));
}

}  // namespace
}  // namespace vw::test
