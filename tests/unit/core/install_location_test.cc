/*
 * Tests how VeldwayRelocate judges an app bundle's install path: which paths count as stable
 * installs, which call for relocation, how a recently recorded relocation attempt holds that off,
 * and how a translocated copy's original path is looked up. The fixture builds a Platform from
 * fakes: virtual time serves as both executor and clock, and in-memory defaults and an in-memory
 * file system fill the rest. relocate_ is built on that Platform. Each test sets the fakes, such
 * as the home folder, symbolic links or the stored attempt time, and then queries relocate_
 * directly.
 */
#include <gtest/gtest.h>

#include <optional>

#include "core/relocate/veldway_relocate.h"
#include "support/fakes.h"
#include "support/memory_files.h"
#include "support/virtual_time.h"

namespace vw {
namespace {

// Records the look-ups and answers from a table, as the Security function would.
class TableTranslocation : public TranslocationLookup {
 public:
  // Answers from `originals`, keyed by the translocated path only, and returns nullopt for any
  // path not in the table; the library path is recorded but never affects the answer.
  std::optional<std::string> originalPath(const std::string& libraryPath,
                                          const std::string& translocatedPath) override {
    // The call is recorded before the look-up, so misses are counted too; the last test relies on
    // this when it expects two calls after one hit and one miss.
    calls.emplace_back(libraryPath, translocatedPath);
    auto it = originals.find(translocatedPath);
    if (it == originals.end()) return std::nullopt;
    return it->second;
  }
  // Translocated path to original path, filled in by each test before it installs the lookup.
  std::map<std::string, std::string> originals;
  // One (libraryPath, translocatedPath) pair per call, in call order.
  std::vector<std::pair<std::string, std::string>> calls;
};

class InstallLocationTest : public ::testing::Test {
 protected:
  // These pointers are set in the body, after relocate_ has already been built from platform_.
  // Later tests also change platform_.translocation afterwards and expect it to take effect, so
  // they depend on relocate_ reading platform_ when it is queried.
  InstallLocationTest() {
    platform_.executor = &time_;
    platform_.clock = &time_;
    platform_.defaults = &defaults_;
    platform_.files = &files_;
  }
  // A relocation recorded `ago` seconds before now.
  void attemptedSecondsAgo(double ago) {
    // Stores a double of seconds since 1970; a negative `ago` stores a time in the future.
    defaults_.set(VeldwayRelocate::kRelocateAttemptAtKey, time_.secondsSince1970() - ago);
  }

  test::VirtualTime time_;
  test::InMemoryDefaults defaults_;
  // The home folder is /Users/x, which is why /Users/x/Applications counts as the home
  // Applications folder in the table below.
  test::MemoryFileSystem files_{"/Users/x"};
  Platform platform_;
  // Declared after platform_, so the Platform it refers to is already constructed when relocate_
  // is.
  VeldwayRelocate relocate_{platform_};
};

struct PathCase {
  const char* path;
  bool stable;
  bool needsRelocation;  // with no relocation attempt recorded
};

TEST_F(InstallLocationTest, JudgesTheLiteralPath) {
  // The rows pin down the matching rules. An Applications folder matches only as a whole path
  // component followed by a slash: "/Applications" and "/ApplicationsX/..." are rejected, while
  // "/Applications/" is accepted. /Volumes matches only at the root, but a Downloads component
  // matches anywhere. A stable path never needs relocation, even when it also contains Downloads.
  const PathCase cases[] = {
      {"/Applications/Veldway.app", true, false},
      {"/Users/x/Applications/Veldway.app", true, false},
      {"/Applications/Utilities/Veldway.app", true, false},
      {"/Applications/Downloads/Veldway.app", true, false},  // stable wins
      {"/Applications", false, false},
      {"/Applications/", true, false},
      {"/ApplicationsX/Veldway.app", false, false},
      {"/Users/x/Applications", false, false},
      {"/Users/x/ApplicationsOld/Veldway.app", false, false},
      {"/Users/y/Applications/Veldway.app", false, false},  // another user's folder
      {"/applications/Veldway.app", false, false},          // case-sensitive
      {"/Applications/x/AppTranslocation/y/Veldway.app", false, true},
      {"/private/var/folders/ab/T/AppTranslocation/1F2E/d/Veldway.app", false, true},
      {"/Volumes/Veldway/Veldway.app", false, true},
      {"/Volumes/Data/Applications/Veldway.app", false, true},
      {"/Users/x/Volumes/Veldway.app", false, false},  // a prefix test
      {"/Users/x/Downloads/Veldway.app", false, true},
      {"/tmp/Downloads/Veldway.app", false, true},  // a substring test
      {"/Users/x/Downloads", false, false},
      {"/Users/x/Desktop/Veldway.app", false, false},
      {"/home/dev/build/Veldway.app", false, false},
  };
  // Streaming c.path names the failing row, since every row runs in the same test.
  for (const PathCase& c : cases) {
    EXPECT_EQ(relocate_.isStableInstall(c.path), c.stable) << c.path;
    EXPECT_EQ(relocate_.needsRelocation(c.path), c.needsRelocation) << c.path;
  }
}

// The home Applications folder follows whatever home the file system reports when the check is
// made: after the change, the fixture's original /Users/x path is no longer stable.
TEST_F(InstallLocationTest, HomeApplicationsFollowsTheHomeFolder) {
  files_.setHome("/home/alice");
  EXPECT_TRUE(relocate_.isStableInstall("/home/alice/Applications/Veldway.app"));
  EXPECT_FALSE(relocate_.isStableInstall("/Users/x/Applications/Veldway.app"));
}

// The bundle's path comes with every link resolved, the home folder as given:
// both forms of a linked home count, an Applications folder that is itself a
// link elsewhere does not.
TEST_F(InstallLocationTest, AHomeReachedThroughALinkKeepsItsApplicationsFolderStable) {
  struct Case {
    const char* home;
    const char* path;
    bool stable;
  };
  // ann's home is reached through a link, and bob's is a second link to the same folder. The
  // Applications folder inside that target is itself a link to /mnt/usb/Apps, and cy's home
  // resolves through two links to /srv/cy.
  files_.addSymlink("/home/ann", "/data/users/ann");
  files_.addSymlink("/home/bob", "/data/users/ann");  // another link to the same folder
  files_.addSymlink("/data/users/ann/Applications", "/mnt/usb/Apps");
  files_.addSymlink("/home/cy", "/home/cy2");
  files_.addSymlink("/home/cy2", "/srv/cy");  // a chain of links
  const Case cases[] = {
      {"/home/ann", "/data/users/ann/Applications/Veldway.app", true},
      {"/home/ann", "/home/ann/Applications/Veldway.app", true},
      {"/home/bob", "/data/users/ann/Applications/Veldway.app", true},
      {"/home/ann", "/data/users/Applications/Veldway.app", false},
      {"/home/ann", "/data/users/ann/ApplicationsOld/Veldway.app", false},
      {"/home/ann", "/data/users/ann/Applications", false},
      {"/home/ann", "/mnt/usb/Apps/Veldway.app", false},
      {"/home/ann", "/data/users/ann/Downloads/Veldway.app", false},
      {"/home/ann", "/data/users/ann/Applications/AppTranslocation/x/Veldway.app", false},
      {"/home/cy", "/srv/cy/Applications/Veldway.app", true},
      {"/home/dan", "/data/users/ann/Applications/Veldway.app", false},  // not a link
  };
  for (const Case& c : cases) {
    // The home changes per row, so each row sees only its own home folder.
    files_.setHome(c.home);
    EXPECT_EQ(relocate_.isStableInstall(c.path), c.stable) << c.home << " " << c.path;
    // This is a one-way check: a path judged stable must not also need relocation, while unstable
    // rows may go either way.
    EXPECT_FALSE(relocate_.needsRelocation(c.path) && c.stable) << c.home << " " << c.path;
  }
}

// The boundary is strict: 59.999 seconds ago still counts as recent, but exactly 60.0 does not.
TEST_F(InstallLocationTest, RecentAttemptHoldsOffATranslocatedCopyForSixtySeconds) {
  const std::string translocated = "/private/var/folders/ab/T/AppTranslocation/1F2E/d/Veldway.app";
  // Attempts recorded this many seconds before now.
  for (double ago : {0.0, 1.0, 59.0, 59.999}) {
    attemptedSecondsAgo(ago);
    EXPECT_TRUE(relocate_.recentlyAttempted()) << ago;
    EXPECT_FALSE(relocate_.needsRelocation(translocated)) << ago;
  }
  for (double ago : {60.0, 60.001, 3600.0}) {
    attemptedSecondsAgo(ago);
    EXPECT_FALSE(relocate_.recentlyAttempted()) << ago;
    EXPECT_TRUE(relocate_.needsRelocation(translocated)) << ago;
  }
  attemptedSecondsAgo(-100.0);  // a clock set back: the future counts as recent
  EXPECT_TRUE(relocate_.recentlyAttempted());
  // Only translocated copies are held off.
  attemptedSecondsAgo(1.0);
  // A recent attempt holds off only translocated copies; mounted volumes and Downloads still need
  // relocation one second after an attempt.
  EXPECT_TRUE(relocate_.needsRelocation("/Volumes/Veldway/Veldway.app"));
  EXPECT_TRUE(relocate_.needsRelocation("/Users/x/Downloads/Veldway.app"));
}

TEST_F(InstallLocationTest, TheWindowMovesWithTheClock) {
  // The attempt is stored as "now", and only the virtual clock then moves, so the window is
  // measured against the clock at query time: 59.5 s later it is still recent, and at 59.5 + 0.5 =
  // 60.0 s it is not.
  attemptedSecondsAgo(0);
  time_.advanceClock(seconds(59.5));
  EXPECT_TRUE(relocate_.recentlyAttempted());
  time_.advanceClock(seconds(0.5));  // exactly 60.0 s later
  EXPECT_FALSE(relocate_.recentlyAttempted());
}

// With nothing stored, no attempt is seen. Zero, negative numbers, numeric-looking strings, arrays
// and booleans are all read as no attempt.
TEST_F(InstallLocationTest, StoredValuesThatAreNotAPositiveTimeAreNoAttempt) {
  EXPECT_FALSE(relocate_.recentlyAttempted()) << "absent";
  for (const nlohmann::json& v : {nlohmann::json(0.0), nlohmann::json(-5.0), nlohmann::json("1800000000"),
                                  nlohmann::json::array(), nlohmann::json(false)}) {
    defaults_.set(VeldwayRelocate::kRelocateAttemptAtKey, v);
    EXPECT_FALSE(relocate_.recentlyAttempted()) << v.dump();
  }
  // An integer stored by hand still reads as a time.
  defaults_.set(VeldwayRelocate::kRelocateAttemptAtKey, static_cast<int64_t>(time_.secondsSince1970()) - 10);
  EXPECT_TRUE(relocate_.recentlyAttempted());
}

TEST_F(InstallLocationTest, OriginalLocationComesFromTheSecurityLibraryOfTheSystemPaths) {
  // With no translocation lookup on the Platform, originalURL gives nullopt without consulting
  // anything.
  EXPECT_EQ(relocate_.originalURL("/private/var/folders/AppTranslocation/X/d/Veldway.app"), std::nullopt)
      << "no look-up available";

  TableTranslocation lookup;
  lookup.originals["/private/var/folders/AppTranslocation/X/d/Veldway.app"] =
      "/Users/x/Downloads/Veldway.app";
  platform_.translocation = &lookup;
  // The configured library path is what the lookup receives as its first argument.
  platform_.paths.securityFramework = "/opt/veldway/lib/libtranslocation.so";
  EXPECT_EQ(relocate_.originalURL("/private/var/folders/AppTranslocation/X/d/Veldway.app"),
            "/Users/x/Downloads/Veldway.app");
  EXPECT_EQ(relocate_.originalURL("/private/var/folders/AppTranslocation/Y/d/Veldway.app"), std::nullopt);
  // One call for the known path and one for the unknown path.
  ASSERT_EQ(lookup.calls.size(), 2u);
  EXPECT_EQ(lookup.calls[0].first, "/opt/veldway/lib/libtranslocation.so");
}

}  // namespace
}  // namespace vw
