/*
 * Tests the local update feed: compareVersions orders version strings, feedFilePath accepts only
 * locations on this machine and turns them into paths, and parseFeed reads a JSON feed into one
 * item. parseFeed also resolves the bundle path against the feed's own location, so it needs the
 * path feedFilePath produced.
 */
#include "linux/updater/feed.h"

#include <gtest/gtest.h>

namespace vw::updater {
namespace {

TEST(FeedTest, ComparesVersionsPartByPartAndNumerically) {
  struct Case {
    const char* a;
    const char* b;
    int sign;
  };
  // Missing parts count as zero, so "1.2" equals "1.2.0" and "" equals "0". Parts compare as
  // numbers, so "2" is less than "10". A trailing suffix sorts below the plain version, and "beta"
  // sorts below "rc".
  for (const Case& c : {Case{"1.0.1", "1.0.0", 1}, Case{"1.10", "1.9", 1}, Case{"1.2", "1.2.0", 0},
                        Case{"2", "10", -1}, Case{"1.2", "1.2beta", 1}, Case{"1.2beta", "1.2rc", -1},
                        Case{"", "0", 0}, Case{"1.0.0", "1.0.0", 0}}) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    const int r = compareVersions(c.a, c.b);
    // Reduces the result to -1, 0 or 1, because only its sign is specified. The reversed call
    // below must give the opposite sign.
    EXPECT_EQ((r > 0) - (r < 0), c.sign);
    const int back = compareVersions(c.b, c.a);
    EXPECT_EQ((back > 0) - (back < 0), -c.sign);
  }
}

TEST(FeedTest, TakesOnlyLocalFeedLocations) {
  // A file URL with an empty or localhost host is percent-decoded to its path, and a plain
  // absolute path passes through unchanged. Other schemes, remote hosts and relative names give
  // nothing.
  EXPECT_EQ(feedFilePath("file:///srv/feed.json"), "/srv/feed.json");
  EXPECT_EQ(feedFilePath("file://localhost/srv/feed.json"), "/srv/feed.json");
  EXPECT_EQ(feedFilePath("file:///srv/My%20Feeds/feed.json"), "/srv/My Feeds/feed.json");
  EXPECT_EQ(feedFilePath("/srv/feed.json"), "/srv/feed.json");
  EXPECT_EQ(feedFilePath("https://example.com/appcast.xml"), std::nullopt);
  EXPECT_EQ(feedFilePath("file://example.com/feed.json"), std::nullopt);
  EXPECT_EQ(feedFilePath("feed.json"), std::nullopt);
}

TEST(FeedTest, ReadsTheOfferAndPlacesARelativeBundleBesideTheFeed) {
  // A relative bundle is placed in the feed's directory and loses its trailing slash. A missing
  // signature is kept as empty rather than rejected here.
  auto feed = parseFeed(R"({"version": "1.2.0", "bundle": "v1.2.0/Veldway.app/"})", "/srv/updates/feed.json");
  ASSERT_TRUE(feed.item);
  EXPECT_EQ(feed.item->version, "1.2.0");
  EXPECT_EQ(feed.item->bundlePath, "/srv/updates/v1.2.0/Veldway.app");
  EXPECT_EQ(feed.item->edSignature, "") << "left for the updater to refuse";

  feed = parseFeed(R"({"version": "1.2.0", "bundle": "/opt/Veldway.app", "edSignature": "c2ln"})",
                   "/srv/updates/feed.json");
  ASSERT_TRUE(feed.item);
  EXPECT_EQ(feed.item->bundlePath, "/opt/Veldway.app");
  EXPECT_EQ(feed.item->edSignature, "c2ln");

  for (const char* bad :
       {"", "[]", "{\"version\": \"1.2\"}", "{\"bundle\": \"/a.app\"}",
        "{\"version\": 12, \"bundle\": \"/a.app\"}", "{\"version\": \"\", \"bundle\": \"/a.app\"}",
        "{\"version\": \"1.2\", \"bundle\": \"\"}", "{\"version\": \"1.2\"",
        "{\"version\": \"1.2\", \"bundle\": \"/a.app\", \"edSignature\": 7}"}) {
    SCOPED_TRACE(bad);
    feed = parseFeed(bad, "/srv/feed.json");
    EXPECT_FALSE(feed.item);
    EXPECT_FALSE(feed.error.empty());
  }
}

}  // namespace
}  // namespace vw::updater
