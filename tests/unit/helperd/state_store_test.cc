/*
 * Tests the helper's state format and the file-backed store declared in helperd/state_store.h. The
 * format tests round-trip a sample HelperState through JSON and require a refusal with a message
 * for each malformed document. The store tests each use a folder in a temporary home. They cover
 * startup loading, permissions after save, moving unusable files aside and seeing another store's
 * saves. They also cover a failed save that leaves the old file intact. Two FileStateStore
 * instances on one folder behave as two processes sharing the file.
 */
#include "helperd/state_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "helperd_fakes.h"

namespace vw::helperd {
namespace {

using test::readText;
using test::RecordingLog;
using test::TempDir;
using test::writeText;

// Each member differs from its default, so a member lost between save and load makes the
// comparison fail.
HelperState sampleState() {
  HelperState s;
  s.sites["example.com"] = SiteSettings{"de", "direct", 1717000000.5, 1717000100.25};
  s.sites["bbc.co.uk"] = SiteSettings{"gb", "", 1, 2};
  s.provider = "direct";
  s.pendingSeeds = {{"example.com", "bbc.co.uk"}, "example.com"};
  s.engineWanted = true;
  s.proxyPort = 8791;
  return s;
}

std::vector<std::string> filesIn(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  // Sorted, because directory iteration order is unspecified.
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(HelperdStateFormatTest, RoundTripsThroughJson) {
  std::string error;
  const auto back = stateFromJson(stateToJson(sampleState()), error);
  ASSERT_TRUE(back) << error;
  EXPECT_EQ(*back, sampleState());
}

TEST(HelperdStateFormatTest, RefusesFilesItDidNotWrite) {
  // Each document must be refused with a non-empty error. The cases cover wrong types, an unknown
  // version, unnormalized or invalid site keys and values, and an out-of-range port.
  const char* bad[] = {
      R"([])",
      R"({})",
      R"({"version": 2})",
      R"({"version": "1"})",
      R"({"version": 1, "sites": []})",
      R"({"version": 1, "sites": {"Example.com": {"cc": "de"}}})",
      R"({"version": 1, "sites": {"not a domain": {"cc": "de"}}})",
      R"({"version": 1, "sites": {"example.com": {"cc": "germany"}}})",
      R"({"version": 1, "sites": {"example.com": {}}})",
      R"({"version": 1, "sites": {"example.com": {"cc": "de", "provider": 7}}})",
      R"({"version": 1, "sites": {"example.com": {"cc": "de", "addedAt": "yesterday"}}})",
      R"({"version": 1, "provider": ["direct"]})",
      R"({"version": 1, "pendingSeeds": {"seeds": [1]}})",
      R"({"version": 1, "pendingSeeds": {"intent": false}})",
      R"({"version": 1, "engine": {"wanted": "yes"}})",
      R"({"version": 1, "engine": {"proxyPort": 70000}})",
  };
  for (const char* text : bad) {
    std::string error;
    EXPECT_FALSE(stateFromJson(nlohmann::json::parse(text), error)) << text;
    EXPECT_FALSE(error.empty()) << text;
  }
}

TEST(HelperdStateFormatTest, MissingMembersTakeDefaultsAndUnknownOnesAreIgnored) {
  std::string error;
  // Nothing but the version and an unknown member is present, so the result must equal
  // HelperState{} member for member.
  const auto state = stateFromJson(nlohmann::json::parse(R"({"version": 1, "later": {"x": 1}})"), error);
  ASSERT_TRUE(state) << error;
  EXPECT_EQ(*state, HelperState{});
}

class HelperdFileStateStoreTest : public ::testing::Test {
 protected:
  // Must precede dir_, which is initialized from it in declaration order.
  TempDir home_;
  std::filesystem::path dir_ = home_.path() / ".veldway";
  RecordingLog log_;
};

TEST_F(HelperdFileStateStoreTest, MissingFileIsACleanStateAndSaveCreatesTheFolder) {
  FileStateStore store(dir_, log_);
  EXPECT_EQ(store.loadAtStartup(), HelperState{});
  std::string error;
  ASSERT_TRUE(store.save(sampleState(), error)) << error;

  FileStateStore again(dir_, log_);
  EXPECT_EQ(again.loadAtStartup(), sampleState());
  struct stat st {};
  ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
  // The modes are checked on what save created, after a second store has loaded it.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(store.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No temporary file is left behind.
  EXPECT_EQ(filesIn(dir_), (std::vector<std::string>{"helperd-state.json", "helperd-state.lock"}));
}

TEST_F(HelperdFileStateStoreTest, UnusableFileIsMovedAsideWithALogLineAndStartsClean) {
  // Four kinds of unusable file; each must end in the default state, a log line and a renamed copy
  // holding the original bytes.
  const std::string variants[] = {
      "{\"version\": 1, \"sites\": {",                 // cut short
      "",                                              // empty
      std::string{'\0', '\xff', '\xfe'} + " garbage",  // binary
      R"({"version": 1, "sites": {"a b": {}}})",       // parses, but not ours
  };
  for (const auto& bytes : variants) {
    // A fresh folder per variant, so only this iteration's aside file can match the search below.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    writeText(dir_ / "helperd-state.json", bytes);
    log_.lines.clear();

    FileStateStore store(dir_, log_);
    EXPECT_EQ(store.loadAtStartup(), HelperState{});
    EXPECT_TRUE(log_.contains("moved it aside")) << bytes;
    EXPECT_FALSE(std::filesystem::exists(dir_ / "helperd-state.json"));
    std::filesystem::path aside;
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
      if (entry.path().filename().string().starts_with("helperd-state.json.corrupt-")) aside = entry.path();
    }
    ASSERT_FALSE(aside.empty()) << bytes;
    EXPECT_EQ(readText(aside), bytes);

    // The next save starts a good file again.
    std::string error;
    ASSERT_TRUE(store.save(sampleState(), error)) << error;
    EXPECT_EQ(FileStateStore(dir_, log_).loadAtStartup(), sampleState());
  }
}

TEST_F(HelperdFileStateStoreTest, SecondCorruptFileInTheSameSecondGetsItsOwnName) {
  // Two broken files moved aside in quick succession must end up as two separate aside files.
  for (int i = 0; i < 2; ++i) {
    std::filesystem::create_directories(dir_);
    writeText(dir_ / "helperd-state.json", "broken " + std::to_string(i));
    FileStateStore(dir_, log_).loadAtStartup();
  }
  int asides = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
    asides += entry.path().filename().string().starts_with("helperd-state.json.corrupt-");
  }
  EXPECT_EQ(asides, 2);
}

TEST_F(HelperdFileStateStoreTest, SeesChangesAnotherProcessSaved) {
  FileStateStore mine(dir_, log_);
  FileStateStore theirs(dir_, log_);
  mine.loadAtStartup();
  theirs.loadAtStartup();
  // Nothing was saved since both loaded, so no change is reported.
  EXPECT_FALSE(mine.reloadIfChangedElsewhere());

  std::string error;
  ASSERT_TRUE(theirs.save(sampleState(), error)) << error;
  const auto seen = mine.reloadIfChangedElsewhere();
  ASSERT_TRUE(seen);
  EXPECT_EQ(*seen, sampleState());
  // Its own saves are not news to it.
  ASSERT_TRUE(mine.save(HelperState{}, error)) << error;
  EXPECT_FALSE(mine.reloadIfChangedElsewhere());
}

TEST_F(HelperdFileStateStoreTest, ReportsASaveThatCannotBeWrittenAndKeepsTheOldFile) {
  FileStateStore store(dir_, log_);
  std::string error;
  ASSERT_TRUE(store.save(sampleState(), error)) << error;
  // The rename over the state file fails when a directory sits in its place
  // (for root too, unlike a read-only folder).
  const auto kept = dir_ / "kept.json";
  // The saved file is parked and a non-empty directory takes its name, so the save's final rename
  // fails.
  std::filesystem::rename(store.path(), kept);
  std::filesystem::create_directories(store.path() / "occupied");
  HelperState changed = sampleState();
  changed.provider = "other";
  EXPECT_FALSE(store.save(changed, error));
  EXPECT_NE(error.find("cannot replace"), std::string::npos) << error;
  // The failed save must not leave a .tmp- file behind.
  for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
    EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos)
        << "temporary file left behind";
  }
  std::filesystem::remove_all(store.path());
  std::filesystem::rename(kept, store.path());
  // Restoring the parked file shows the earlier contents survived the failed save.
  EXPECT_EQ(FileStateStore(dir_, log_).loadAtStartup(), sampleState());
}

}  // namespace
}  // namespace vw::helperd
