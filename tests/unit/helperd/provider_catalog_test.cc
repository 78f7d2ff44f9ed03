#include "helperd/provider_catalog.h"

#include <gtest/gtest.h>

#include "helperd_fakes.h"

namespace vw::helperd {
namespace {

using nlohmann::json;
using test::RecordingLog;
using test::TempDir;
using test::writeText;

TEST(HelperdProviderCatalogTest, ParsesEntriesAndSkipsBadOnes) {
  std::vector<std::string> problems;
  const auto providers = ProviderCatalog::parse(R"({"providers": [
      {"id": "NL-Ams", "name": "Amsterdam", "cc": "NL", "proxy": "203.0.113.7:3128"},
      {"id": "v6", "proxy": "[2001:db8::1]:8080"},
      {"id": "bare"},
      {"id": "direct", "name": "not the built-in"},
      {"id": "nl-ams", "name": "repeated"},
      {"id": "bad port", "proxy": "example.net:0"},
      {"id": "noport", "proxy": "example.net"},
      {"id": "badcc", "cc": "Netherlands"},
      {"name": "no id"},
      "text"
  ]})",
                                                problems);
  ASSERT_EQ(providers.size(), 3u);
  EXPECT_EQ(providers[0].id, "nl-ams");
  EXPECT_EQ(providers[0].name, "Amsterdam");
  EXPECT_EQ(providers[0].cc, "nl");
  EXPECT_EQ(providers[0].host, "203.0.113.7");
  EXPECT_EQ(providers[0].port, 3128);
  EXPECT_EQ(providers[1].host, "2001:db8::1");
  EXPECT_EQ(providers[2].id, "bare");
  EXPECT_EQ(providers[2].name, "bare");
  EXPECT_TRUE(providers[2].host.empty());
  EXPECT_EQ(problems.size(), 7u);
}

TEST(HelperdProviderCatalogTest, UnusableFileLeavesDirectOnly) {
  for (const char* text : {"", "{", "[]", R"({"providers": {}})"}) {
    std::vector<std::string> problems;
    EXPECT_TRUE(ProviderCatalog::parse(text, problems).empty()) << text;
    EXPECT_EQ(problems.size(), 1u) << text;
  }
}

TEST(HelperdProviderCatalogTest, FollowsTheFileAndKeepsCheckResultsOfUnchangedEntries) {
  TempDir dir;
  RecordingLog log;
  const auto file = dir.path() / "providers.json";
  ProviderCatalog catalog(file, log);
  catalog.refresh();
  ASSERT_EQ(catalog.providers().size(), 1u);
  EXPECT_EQ(catalog.providers()[0].id, "direct");
  EXPECT_TRUE(catalog.providers()[0].connected);

  writeText(file, R"({"providers": [{"id": "a", "proxy": "127.0.0.1:9"}, {"id": "b"}]})");
  EXPECT_TRUE(catalog.refresh());
  ASSERT_EQ(catalog.providers().size(), 3u);
  EXPECT_FALSE(catalog.providers()[1].connected);
  const auto generation = catalog.generation();
  EXPECT_TRUE(catalog.setConnected("a", "127.0.0.1", 9, true));
  EXPECT_FALSE(catalog.setConnected("a", "127.0.0.1", 9, true));
  EXPECT_FALSE(catalog.setConnected("a", "127.0.0.1", 10, false));  // a check of an old endpoint
  EXPECT_GT(catalog.generation(), generation);
  EXPECT_FALSE(catalog.refresh());  // file unchanged

  writeText(file, R"({"providers": [{"id": "a", "proxy": "127.0.0.1:9", "name": "renamed"}]})");
  EXPECT_TRUE(catalog.refresh());
  EXPECT_TRUE(catalog.providers()[1].connected);
  EXPECT_EQ(catalog.toJson()["providers"][1],
            (json{{"id", "a"}, {"name", "renamed"}, {"cc", ""}, {"connected", true}}));

  std::filesystem::remove(file);
  EXPECT_TRUE(catalog.refresh());
  EXPECT_EQ(catalog.providers().size(), 1u);
}

}  // namespace
}  // namespace vw::helperd
