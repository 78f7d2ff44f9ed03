// User defaults in a real property-list file.

#include <gtest/gtest.h>
#include <plist/plist.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "linux/defaults/plist_user_defaults.h"
#include "support/fakes.h"

namespace vw {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Reads the whole file as raw bytes; a file that cannot be opened gives an empty string, which
// callers treat as unreadable.
std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Truncates or creates the file and writes the bytes exactly, with no newline translation and no
// trailing newline.
void writeAll(const fs::path& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

// Parses `path` with libplist; true when it is a complete dictionary.
bool parsesAsDictionary(const fs::path& path) {
  const std::string bytes = readAll(path);
  // An empty file is rejected here, before libplist sees a zero-length buffer.
  if (bytes.empty()) return false;
  plist_t root = nullptr;
  // The return code is ignored; success is judged only by whether root ends up as a dictionary
  // node.
  plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
  const bool ok = root && plist_get_node_type(root) == PLIST_DICT;
  // Frees the parsed tree whatever its type, so a top-level array is also released.
  plist_free(root);
  return ok;
}

// Each test gets its own temporary directory, and the defaults path sits inside folders that do
// not exist yet.
class PlistUserDefaultsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the XXXXXX in place, so the pattern must be a writable array rather than a
    // string literal.
    char pattern[] = "/tmp/vw-defaults-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    // The folder does not exist yet, as on a first launch.
    path_ = dir_ / "Library/Preferences/dev.quillfern.Veldway.plist";
  }
  // Removes the whole tree, including any .corrupt file a test caused.
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
  fs::path path_;
  test::RecordingLog log_;
};

// The name serves both as the defaults key and as the label on failure messages.
struct StoredValue {
  const char* name;
  json value;
};

TEST_F(PlistUserDefaultsTest, EveryStoredTypeSurvivesTheFileWithItsType) {
  const std::vector<StoredValue> values = {
      {"string", "/Users/someone/Applications/Veldway.app"},
      {"empty string", ""},
      {"text that looks like a format", "50% off %s %n <&> \"q\" \xC3\xA9 \x01"},
      {"seconds since 1970", 1715000000.123456},
      {"integral real stays real", 3.0},
      {"bool true", true},
      {"bool false", false},
      {"array of strings", json::array({"example.com", "news.example.org"})},
      {"empty array", json::array()},
      {"integer", 42},
      {"negative integer", -7},
      {"large integer", int64_t{1} << 53},
      {"dictionary", json{{"cc", "DE"}, {"n", 1}, {"nested", {{"on", true}}}}},
  };
  {
    // The writer lives in its own scope so it is destroyed before the reader opens the file.
    PlistUserDefaults writer(path_.string(), log_);
    for (const auto& v : values) {
      writer.set(v.name, v.value);
      auto back = writer.object(v.name);
      ASSERT_TRUE(back) << v.name;
      EXPECT_EQ(*back, v.value) << v.name;
    }
  }
  PlistUserDefaults reader(path_.string(), log_);
  for (const auto& v : values) {
    auto back = reader.object(v.name);
    ASSERT_TRUE(back) << v.name;
    EXPECT_EQ(*back, v.value) << v.name;
    // A json 3.0 compares equal to 3, so the value check alone would not notice a real coming back
    // as an integer; the type check catches it.
    EXPECT_EQ(back->type(), v.value.type()) << v.name << ": integer and real must stay apart";
  }
  EXPECT_EQ(reader.doubleValue("seconds since 1970"), 1715000000.123456);
  EXPECT_TRUE(reader.boolValue("bool true"));
  EXPECT_EQ(reader.stringArray("array of strings"),
            (std::vector<std::string>{"example.com", "news.example.org"}));
  EXPECT_TRUE(log_.lines().empty());
  // The file is the user's own.
  EXPECT_EQ(fs::status(path_).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

// Both remove() and setting null must delete the key from the file; removing a key that was never
// stored must leave the other keys intact.
TEST_F(PlistUserDefaultsTest, RemovalAndNullReachTheFile) {
  {
    PlistUserDefaults d(path_.string(), log_);
    d.set("veldway.wizard.seedCc", "DE");
    d.set("veldway.wizard.intent", "example.com");
    d.set("veldway.agentMode", "user");
    d.remove("veldway.wizard.seedCc");
    d.set("veldway.wizard.intent", nullptr);
    d.remove("never.stored");
  }
  PlistUserDefaults fresh(path_.string(), log_);
  EXPECT_FALSE(fresh.object("veldway.wizard.seedCc"));
  EXPECT_FALSE(fresh.object("veldway.wizard.intent"));
  EXPECT_EQ(fresh.string("veldway.agentMode"), "user");
}

// Two instances on one file: first's write of "c" must not rewrite the file from a stale copy that
// lacks second's "b".
TEST_F(PlistUserDefaultsTest, WritesOfAnotherInstanceAreSeenAndNotUndone) {
  PlistUserDefaults first(path_.string(), log_);
  PlistUserDefaults second(path_.string(), log_);
  first.set("a", "from first");
  second.set("b", "from second");
  first.set("c", "from first again");

  EXPECT_EQ(first.string("b"), "from second");
  PlistUserDefaults fresh(path_.string(), log_);
  EXPECT_EQ(fresh.string("a"), "from first");
  EXPECT_EQ(fresh.string("b"), "from second");
  EXPECT_EQ(fresh.string("c"), "from first again");
}

TEST_F(PlistUserDefaultsTest, UnreadableFileIsMovedAsideAndDefaultsStartEmpty) {
  const std::vector<std::pair<const char*, std::string>> broken = {
      {"garbage", "this is not a property list"},
      {"empty", ""},
      {"array at the top",
       R"(<?xml version="1.0"?><plist version="1.0"><array><string>x</string></array></plist>)"},
  };
  // Each round rewrites the broken file and clears the log, so every case is checked on its own.
  for (const auto& [name, contents] : broken) {
    SCOPED_TRACE(name);
    fs::create_directories(path_.parent_path());
    writeAll(path_, contents);
    log_.clear();

    PlistUserDefaults d(path_.string(), log_);
    EXPECT_FALSE(d.object("anything"));
    ASSERT_EQ(log_.lines().size(), 1u);
    // The single log line must name where the unreadable file was moved.
    EXPECT_NE(log_.lines()[0].find(path_.string() + ".corrupt"), std::string::npos) << log_.lines()[0];
    EXPECT_EQ(readAll(path_.string() + ".corrupt"), contents) << "the broken file was not kept";

    // After the move aside, the first write must produce a complete dictionary that a new instance
    // can read.
    d.set("veldway.reopenSafariAfterUpdate", true);
    EXPECT_TRUE(parsesAsDictionary(path_));
    EXPECT_TRUE(PlistUserDefaults(path_.string(), log_).boolValue("veldway.reopenSafariAfterUpdate"));
  }
}

TEST_F(PlistUserDefaultsTest, FailedWriteIsLoggedAndTheValueStillHeldInMemory) {
  // A file where the Preferences folder should be: nothing can be written.
  fs::create_directories(dir_ / "Library");
  // A regular file where the Preferences folder belongs makes creating the folder, and so saving,
  // fail.
  writeAll(dir_ / "Library/Preferences", "in the way");

  PlistUserDefaults d(path_.string(), log_);
  d.set("veldway.relocateAttemptAt", 1715000000.5);
  EXPECT_EQ(d.doubleValue("veldway.relocateAttemptAt"), 1715000000.5);
  ASSERT_EQ(log_.lines().size(), 1u);
  // rfind with position 0 returning 0 is a prefix check on the log line.
  EXPECT_EQ(log_.lines()[0].rfind("Veldway: could not save user defaults: ", 0), 0u) << log_.lines()[0];
}

TEST_F(PlistUserDefaultsTest, ValuesWithoutAJsonFormAreKeptInTheFile) {
  fs::create_directories(path_.parent_path());
  // date and data nodes have no JSON form: object() reports them absent, yet a later write must
  // keep them in the file.
  writeAll(path_, R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
<key>when</key><date>2024-05-01T10:00:00Z</date>
<key>blob</key><data>AAEC</data>
<key>name</key><string>kept</string>
</dict></plist>)");
  PlistUserDefaults d(path_.string(), log_);
  EXPECT_FALSE(d.object("when"));
  EXPECT_EQ(d.string("name"), "kept");
  d.set("veldway.agentMode", "user");
  const std::string after = readAll(path_);
  EXPECT_NE(after.find("<date>"), std::string::npos);
  EXPECT_NE(after.find("<data>"), std::string::npos);
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(PlistUserDefaultsTest, ValueThatIsNoPropertyListIsRefusedAndLogged) {
  PlistUserDefaults d(path_.string(), log_);
  // The null inside the array has no property-list form, so the whole value is refused with one
  // log line rather than stored in part.
  d.set("veldway.wizard.seeds", json::array({"a", nullptr}));
  EXPECT_FALSE(d.object("veldway.wizard.seeds"));
  EXPECT_EQ(log_.lines().size(), 1u);
}

// A writer killed at any moment leaves the previous or the new file, never a
// torn or empty one.
TEST_F(PlistUserDefaultsTest, WriteKilledAtRandomMomentsNeverLeavesATornFile) {
  fs::create_directories(path_.parent_path());
  // A fixed seed makes the kill timings repeat from run to run.
  std::mt19937 random(12345);
  // The forked child inherits lastSeen, so its counter continues from the last value found in the
  // file.
  long lastSeen = -1;
  for (int round = 0; round < 100; ++round) {
    int progress[2];
    ASSERT_EQ(::pipe(progress), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The writer: large values so a write takes a while, one progress byte
      // after every completed set().
      ::close(progress[0]);
      test::RecordingLog log;
      PlistUserDefaults d(path_.string(), log);
      json seeds = json::array();
      // 800 entries make each save large enough that a kill often lands in the middle of one.
      for (int i = 0; i < 800; ++i) seeds.push_back("site-" + std::to_string(i) + ".example.com");
      for (long n = lastSeen + 1;; ++n) {
        d.set("veldway.wizard.seeds", seeds);
        d.set("counter", n);
        // _exit leaves the forked copy without running the fixture's destructors or gtest's exit
        // handling.
        if (::write(progress[1], "x", 1) != 1) ::_exit(1);
      }
    }
    ::close(progress[1]);
    // Let it complete a random number of writes, then kill it a random
    // moment later, somewhere inside the next one.
    const int writes = std::uniform_int_distribution<int>(1, 3)(random);
    char byte;
    // Blocks until the child reports that many completed counter writes.
    for (int i = 0; i < writes; ++i) ASSERT_EQ(::read(progress[0], &byte, 1), 1);
    const auto spin = std::chrono::microseconds(std::uniform_int_distribution<int>(0, 3000)(random));
    // A busy wait gives microsecond-scale, random kill points between 0 and 3000 µs.
    for (auto until = std::chrono::steady_clock::now() + spin; std::chrono::steady_clock::now() < until;) {
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(progress[0]);

    ASSERT_TRUE(parsesAsDictionary(path_)) << "round " << round << ": torn or empty file";
    test::RecordingLog readerLog;
    PlistUserDefaults reader(path_.string(), readerLog);
    // An empty reader log means the file was not found unreadable and moved aside.
    ASSERT_TRUE(readerLog.lines().empty()) << readerLog.lines()[0];
    ASSERT_TRUE(reader.stringArray("veldway.wizard.seeds"));
    const auto counter = reader.object("counter");
    ASSERT_TRUE(counter && counter->is_number_integer());
    // Example: with lastSeen 5 and writes 2, the child has completed counters 6 and 7, so the file
    // must hold at least 7; it may hold more if the kill came after a later save finished.
    EXPECT_GE(counter->get<long>(), lastSeen + writes) << "a completed write was lost";
    lastSeen = counter->get<long>();
  }
  // No round may ever have triggered a move aside.
  EXPECT_FALSE(fs::exists(path_.string() + ".corrupt"));
}

}  // namespace
}  // namespace vw
