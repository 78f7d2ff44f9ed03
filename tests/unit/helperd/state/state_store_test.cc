/*
 * Tests the helper's state format and its file-backed store. The format tests turn a sample
 * HelperState into JSON and back, and require a descriptive error for each malformed document. The
 * store tests run against a folder inside a temporary home. They cover startup loading,
 * permissions on save, moving unusable files aside and noticing another store's saves. They also
 * cover failed saves, a bounded wait for a lock held elsewhere, unreadable files and leftovers of
 * interrupted saves. Two FileStateStore instances on one folder behave as two processes sharing
 * the file.
 */
#include "helperd/state/state_store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include "helperd_fakes.h"

namespace vw::helperd {
namespace {

using test::readText;
using test::RecordingLog;
using test::TempDir;
using test::writeText;

// Fills the members of HelperState with non-default values, including two sites and fractional
// numbers, so a round trip or reload that drops or rounds a member shows up as inequality.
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
  // directory_iterator yields entries in no specified order, so the names are sorted before they
  // are compared with a literal list.
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(HelperdStateFormatTest, RoundTripsThroughJson) {
  std::string error;
  // stateToJson feeds stateFromJson directly, so the format is exercised without touching the
  // disk.
  const auto back = stateFromJson(stateToJson(sampleState()), error);
  ASSERT_TRUE(back) << error;
  EXPECT_EQ(*back, sampleState());
}

TEST(HelperdStateFormatTest, RefusesFilesItDidNotWrite) {
  // Each document breaks one rule. It may have the wrong top-level type, a missing or unknown
  // version, or a member of the wrong type. It may instead have a site key that is not normalized,
  // an invalid or missing country code, or a port above 65535.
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
    // A refusal must also say why, so the caller has something to report.
    EXPECT_FALSE(error.empty()) << text;
  }
}

TEST(HelperdStateFormatTest, MissingMembersTakeDefaultsAndUnknownOnesAreIgnored) {
  std::string error;
  // Only the version is given: the unknown top-level member must not cause a refusal, and every
  // absent member must equal its default.
  const auto state = stateFromJson(nlohmann::json::parse(R"({"version": 1, "later": {"x": 1}})"), error);
  ASSERT_TRUE(state) << error;
  EXPECT_EQ(*state, HelperState{});
}

class HelperdFileStateStoreTest : public ::testing::Test {
 protected:
  // Declared before dir_ because members are initialized in declaration order and dir_ is built
  // from home_'s path; the folder itself is not created here.
  TempDir home_;
  std::filesystem::path dir_ = home_.path() / ".veldway";
  RecordingLog log_;
};

TEST_F(HelperdFileStateStoreTest, MissingFileIsACleanStateAndSaveCreatesTheFolder) {
  FileStateStore store(dir_, log_);
  // With no folder at all, startup loading yields the default state rather than an error.
  EXPECT_EQ(store.loadAtStartup(), HelperState{});
  std::string error;
  ASSERT_TRUE(store.save(sampleState(), error)) << error;

  FileStateStore again(dir_, log_);
  EXPECT_EQ(again.loadAtStartup(), sampleState());
  struct stat st {};
  ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
  // The modes are checked on what save created, after a second store has loaded the data back.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(store.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No temporary file is left behind; the mark says the helper made the folder.
  EXPECT_EQ(filesIn(dir_),
            (std::vector<std::string>{".made-by-veldwayd", "helperd-state.json", "helperd-state.lock"}));
}

TEST_F(HelperdFileStateStoreTest, UnusableFileIsMovedAsideWithALogLineAndStartsClean) {
  // A truncated document, an empty file, non-text bytes and JSON that parses but fails validation
  // must all be handled alike.
  const std::string variants[] = {
      "{\"version\": 1, \"sites\": {",                 // cut short
      "",                                              // empty
      std::string{'\0', '\xff', '\xfe'} + " garbage",  // binary
      R"({"version": 1, "sites": {"a b": {}}})",       // parses, but not ours
  };
  for (const auto& bytes : variants) {
    // The folder is rebuilt for each variant so a file moved aside earlier cannot satisfy this
    // iteration's search, and the log is cleared for the same reason.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    writeText(dir_ / "helperd-state.json", bytes);
    log_.lines.clear();

    FileStateStore store(dir_, log_);
    EXPECT_EQ(store.loadAtStartup(), HelperState{});
    EXPECT_TRUE(log_.contains("moved it aside")) << bytes;
    // The bad file is renamed, not deleted: its name is free again, and a file with the corrupt-
    // prefix holds its exact bytes.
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
    // A fresh store reads what the store that moved the bad file saved, showing the new file is
    // complete.
    EXPECT_EQ(FileStateStore(dir_, log_).loadAtStartup(), sampleState());
  }
}

TEST_F(HelperdFileStateStoreTest, SecondCorruptFileInTheSameSecondGetsItsOwnName) {
  // Two different broken files are loaded back to back, normally within one second. Each needs its
  // own aside name, or the second rename would replace the first copy.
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
  // Two stores on one folder act as two processes; right after both loaded, nothing is reported as
  // changed.
  FileStateStore mine(dir_, log_);
  FileStateStore theirs(dir_, log_);
  mine.loadAtStartup();
  theirs.loadAtStartup();
  EXPECT_FALSE(mine.reloadIfChangedElsewhere());

  std::string error;
  ASSERT_TRUE(theirs.save(sampleState(), error)) << error;
  // The other store's save is returned as the new state; an empty result would mean no change was
  // noticed.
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
  // The good file is parked under another name and a non-empty directory takes its place, so the
  // save's final rename fails.
  std::filesystem::rename(store.path(), kept);
  std::filesystem::create_directories(store.path() / "occupied");
  HelperState changed = sampleState();
  changed.provider = "other";
  EXPECT_FALSE(store.save(changed, error));
  EXPECT_NE(error.find("cannot replace"), std::string::npos) << error;
  // The failed save must also remove its temporary file.
  for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
    EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos)
        << "temporary file left behind";
  }
  std::filesystem::remove_all(store.path());
  std::filesystem::rename(kept, store.path());
  // With the directory gone and the parked file back, a new store loads the first saved state
  // unchanged.
  EXPECT_EQ(FileStateStore(dir_, log_).loadAtStartup(), sampleState());
}

// Another process holding the lock: the wait gives up at its bound, in
// virtual time, and a stop request ends it at once.
TEST_F(HelperdFileStateStoreTest, ALockHeldElsewhereIsWaitedForOnlySoLong) {
  std::filesystem::create_directories(dir_);
  // flock() locks belong to the open file, so a second open in this process
  // is as much "another holder" as another process.
  const int other = ::open((dir_ / "helperd-state.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  // An exclusive lock through a separate open; nothing else holds the lock yet, so this returns at
  // once.
  ASSERT_EQ(::flock(other, LOCK_EX), 0);

  using namespace std::chrono;
  // A fake clock: now only moves when the store sleeps, so the wait runs in virtual time and the
  // test never blocks.
  steady_clock::time_point now{};
  std::vector<steady_clock::duration> sleeps;
  std::atomic<bool> cancel{false};
  FileStateStore::LockWait wait;
  // A 2-second bound with 20 ms steps gives 2000 / 20 = 100 sleeps before the store gives up,
  // which the checks below rely on.
  wait.timeout = seconds(2);
  wait.step = milliseconds(20);
  wait.now = [&] { return now; };
  wait.sleep = [&](steady_clock::duration d) {
    sleeps.push_back(d);
    now += d;
  };
  wait.cancel = &cancel;
  FileStateStore store(dir_, log_, wait);

  auto lock = store.lockForChange();
  EXPECT_FALSE(lock->held());
  EXPECT_NE(lock->why().find("is locked by another process"), std::string::npos) << lock->why();
  // The store stopped as soon as the elapsed time reached the bound, not a step later.
  EXPECT_EQ(now, steady_clock::time_point{} + seconds(2));
  EXPECT_EQ(sleeps.size(), 100u);

  sleeps.clear();
  // With the stop flag set before the call, the store gives up without a single sleep.
  cancel = true;
  EXPECT_FALSE(store.lockForChange()->held());
  EXPECT_TRUE(sleeps.empty());

  // Let go: the next change gets the lock without waiting.
  cancel = false;
  ::close(other);
  // Closing the only descriptor of that open file released its flock, so the store's first attempt
  // succeeds.
  EXPECT_TRUE(store.lockForChange()->held());
  EXPECT_TRUE(sleeps.empty());
}

// A file the helper cannot read may still be perfectly good: it is neither
// moved aside nor overwritten, and comes back once it can be read.
TEST_F(HelperdFileStateStoreTest, AnUnreadableFileIsKeptReportedAndNeverOverwritten) {
  std::filesystem::create_directories(dir_);
  const auto file = dir_ / "helperd-state.json";
  const std::string good = stateToJson(sampleState()).dump(2) + "\n";
  struct Case {
    std::string name;
    std::function<void()> makeUnreadable;
    std::function<void()> undo;
  };
  // Each case pairs a way to make the file unreadable with its undo. The undo runs before the
  // checks, because the checks themselves read the file and list the folder.
  const Case cases[] = {
      // Another owner's file: EACCES (root reads anything, so act as nobody).
      {"permission", [&] { ::chmod(dir_.c_str(), 0700), ::setfsuid(65534); },
       [&] { ::setfsuid(::geteuid()); }},
      // A read that fails (here EISDIR).
      {"read error",
       [&] {
         std::filesystem::remove(file);
         std::filesystem::create_directory(file);
       },
       [&] {
         std::filesystem::remove(file);
         writeText(file, good);
       }},
  };
  for (const auto& c : cases) {
    // setfsuid only lets root act as an unrelated user, so the permission case runs only with an
    // effective uid of 0.
    if (c.name == "permission" && ::geteuid() != 0) continue;  // the test's own file is always readable
    writeText(file, good);
    log_.lines.clear();
    // The store is built while the file is still readable; only the startup load and the save see
    // it unreadable.
    FileStateStore store(dir_, log_);
    c.makeUnreadable();
    const HelperState loaded = store.loadAtStartup();
    std::string error;
    // Saving the default state here would erase the good data if the store treated the unreadable
    // file as absent.
    const bool saved = store.save(HelperState{}, error);
    // problem() is read before the undo so it reflects the unreadable file.
    const std::string problem = store.problem();
    c.undo();

    EXPECT_EQ(loaded, HelperState{}) << c.name;
    EXPECT_NE(problem.find("cannot be read"), std::string::npos) << c.name << ": " << problem;
    EXPECT_TRUE(log_.contains("cannot be read")) << c.name;
    EXPECT_FALSE(log_.contains("moved it aside")) << c.name;
    EXPECT_FALSE(saved) << c.name;
    EXPECT_NE(error.find("not overwritten"), std::string::npos) << c.name << ": " << error;
    EXPECT_EQ(readText(file), good) << c.name;
    // Neither a corrupt- copy nor a tmp- file may appear beside the state file.
    for (const auto& name : filesIn(dir_))
      EXPECT_FALSE(name.starts_with("helperd-state.json.")) << c.name << name;

    // Readable again: its state comes back and saving works again.
    const auto back = store.reloadIfChangedElsewhere();
    ASSERT_TRUE(back) << c.name;
    EXPECT_EQ(*back, sampleState()) << c.name;
    EXPECT_TRUE(store.problem().empty()) << c.name;
    EXPECT_TRUE(store.save(*back, error)) << c.name << ": " << error;
  }
}

TEST_F(HelperdFileStateStoreTest, StartupRemovesTemporaryFilesOfInterruptedSaves) {
  // The test makes the folder itself, so unlike a folder the helper creates, the expected listing
  // has no mark file.
  std::filesystem::create_directories(dir_);
  writeText(dir_ / "helperd-state.json", stateToJson(sampleState()).dump());
  // Two leftovers with the temporary suffix, one cut short and one empty, must both go at startup
  // whatever they contain.
  writeText(dir_ / "helperd-state.json.tmp-4242", "{\"version\": 1, \"sites\": {");
  writeText(dir_ / "helperd-state.json.tmp-1", "");
  writeText(dir_ / "providers.json", "{}");
  FileStateStore store(dir_, log_);
  EXPECT_EQ(store.loadAtStartup(), sampleState());
  // The unrelated providers.json must survive the cleanup, and a lock file now exists.
  EXPECT_EQ(filesIn(dir_),
            (std::vector<std::string>{"helperd-state.json", "helperd-state.lock", "providers.json"}));
  EXPECT_TRUE(log_.contains("helperd-state.json.tmp-4242, left behind by an interrupted save"));
}

}  // namespace
}  // namespace vw::helperd
