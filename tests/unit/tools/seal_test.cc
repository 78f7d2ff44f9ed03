// What the code-signing stand-in reports about a bundle against its seal.
#include "codesign/seal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vw::codesign {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;

// A file entry carries a digest, and a symlink entry carries its target text.
SealedEntry file(std::string digest) { return {SealedEntry::Kind::kFile, std::move(digest)}; }
SealedEntry link(std::string target) { return {SealedEntry::Kind::kSymlink, std::move(target)}; }

// Same-named entries are compared by kind and by value, so a changed link target counts as
// modified just like a changed digest.
TEST(SealCompareTest, NamesEveryAddedModifiedAndMissingEntry) {
  const Seal sealed{{"Contents/a", file("1")},
                    {"Contents/b", file("2")},
                    {"Contents/l", link("a")},
                    {"Contents/gone", file("3")}};
  const Seal actual{{"Contents/a", file("1")},
                    {"Contents/b", file("9")},
                    {"Contents/l", link("b")},
                    {"Contents/new", file("4")}};
  const SealDifference diff = compareSeals(sealed, actual);
  EXPECT_THAT(diff.added, ElementsAre("Contents/new"));
  EXPECT_THAT(diff.modified, ElementsAre("Contents/b", "Contents/l"));
  EXPECT_THAT(diff.missing, ElementsAre("Contents/gone"));
}

// A file and a link with the same text still differ, because the kind is part of the comparison. A
// seal compared with itself gives an empty difference.
TEST(SealCompareTest, FileReplacedByLinkWithSameTextIsModified) {
  const Seal sealed{{"Contents/x", file("abc")}};
  const Seal actual{{"Contents/x", link("abc")}};
  EXPECT_THAT(compareSeals(sealed, actual).modified, ElementsAre("Contents/x"));
  EXPECT_TRUE(compareSeals(sealed, sealed).empty());
}

struct LinkCase {
  const char* path;
  const char* target;
  bool leaves;
};

class SealLinkTest : public testing::TestWithParam<LinkCase> {};

// linksLeavingBundle returns the offending entries; only whether the result is empty is checked
// here.
TEST_P(SealLinkTest, FlagsLinksOutOfTheBundle) {
  const Seal seal{{GetParam().path, link(GetParam().target)}};
  EXPECT_EQ(!linksLeavingBundle(seal).empty(), GetParam().leaves)
      << GetParam().path << " -> " << GetParam().target;
}

// Relative targets are resolved from the link's own directory, and the bundle root counts as
// inside. From "Contents/x", "../Contents/Info.plist" stays inside, while "../../Other.app" climbs
// above the root. Absolute targets are always flagged. From "top", ".." leaves the bundle and "."
// stays.
INSTANTIATE_TEST_SUITE_P(Targets, SealLinkTest,
                         testing::Values(LinkCase{"Contents/Frameworks/Current", "A", false},
                                         LinkCase{"Contents/Resources/x", "../MacOS/Veldway", false},
                                         LinkCase{"Contents/x", "../Contents/Info.plist", false},
                                         LinkCase{"Contents/x", "../../Other.app", true},
                                         LinkCase{"Contents/a/b/x", "../../../../etc/passwd", true},
                                         LinkCase{"Contents/x", "/etc/passwd", true},
                                         LinkCase{"top", "..", true}, LinkCase{"top", ".", false}));

TEST(SealLinkTest, FilesAreNeverFlagged) {
  // A file whose digest text looks like a path is never treated as a link.
  EXPECT_THAT(linksLeavingBundle({{"Contents/x", file("/etc/passwd")}}), IsEmpty());
}

}  // namespace
}  // namespace vw::codesign
