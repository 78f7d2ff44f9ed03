// The translocation stand-in's table look-up.
#include "translocation/translocation_table.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vw::translocation {
namespace {

// Maps each translocated path to its original. It also holds entries the lookup must ignore: a
// non-string value, a relative key and the root path.
constexpr const char* kTable = R"({
  "/private/var/folders/x/AppTranslocation/1234/d/Veldway.app": "/Users/u/Downloads/Veldway.app",
  "/private/var/folders/x/AppTranslocation/1234/d/Veldway.app/Contents/Nested.app": "/Elsewhere/Nested.app",
  "/t/AppTranslocation/5/d/Slash.app/": "/Users/u/Desktop/Slash.app/",
  "/t/AppTranslocation/6/d/Bad.app": 7,
  "relative/Veldway.app": "/x/Veldway.app",
  "/": "/everything"
})";

// An empty original means the lookup must find no match.
struct LookupCase {
  const char* name;
  std::string table;
  std::string query;
  std::optional<std::string> original;
};

class TranslocationTableTest : public testing::TestWithParam<LookupCase> {};

// Takes the raw table text and the queried path, and returns the original path or nothing.
TEST_P(TranslocationTableTest, FindsTheOriginal) {
  EXPECT_EQ(originalPathFor(GetParam().table, GetParam().query), GetParam().original);
}

// Trailing slashes on the query or in the table are ignored. A path inside an entry maps to the
// original plus the rest of the path, and the longest matching entry wins. Matches end on a
// path-component boundary, so "Veldway.appx" misses. The "/" entry never matches, which is why
// "/Applications/…" misses. Bad JSON, a non-object table and empty text all give nothing.
INSTANTIATE_TEST_SUITE_P(
    Lookups, TranslocationTableTest,
    testing::Values(
        LookupCase{"ExactEntry", kTable, "/private/var/folders/x/AppTranslocation/1234/d/Veldway.app",
                   "/Users/u/Downloads/Veldway.app"},
        LookupCase{"TrailingSlashOnQuery", kTable,
                   "/private/var/folders/x/AppTranslocation/1234/d/Veldway.app/",
                   "/Users/u/Downloads/Veldway.app"},
        LookupCase{"TrailingSlashesInTable", kTable, "/t/AppTranslocation/5/d/Slash.app",
                   "/Users/u/Desktop/Slash.app"},
        LookupCase{"PathInsideTranslocatedBundle", kTable,
                   "/private/var/folders/x/AppTranslocation/1234/d/Veldway.app/Contents/Info.plist",
                   "/Users/u/Downloads/Veldway.app/Contents/Info.plist"},
        LookupCase{"LongestEntryWins", kTable,
                   "/private/var/folders/x/AppTranslocation/1234/d/Veldway.app/Contents/Nested.app/Contents",
                   "/Elsewhere/Nested.app/Contents"},
        LookupCase{"SiblingWithCommonPrefixMisses", kTable,
                   "/private/var/folders/x/AppTranslocation/1234/d/Veldway.appx", std::nullopt},
        LookupCase{"UnknownPathMisses", kTable, "/Applications/Veldway.app", std::nullopt},
        LookupCase{"NonStringOriginalIgnored", kTable, "/t/AppTranslocation/6/d/Bad.app", std::nullopt},
        LookupCase{"RelativeEntryIgnored", kTable, "relative/Veldway.app", std::nullopt},
        LookupCase{"EmptyQuery", kTable, "", std::nullopt},
        LookupCase{"TableNotJson", "{not json", "/a.app", std::nullopt},
        LookupCase{"TableNotAnObject", R"(["/a.app", "/b.app"])", "/a.app", std::nullopt},
        LookupCase{"EmptyTable", "", "/a.app", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vw::translocation
