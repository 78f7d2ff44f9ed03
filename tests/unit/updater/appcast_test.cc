/*
 * Tests how parseAppcast turns an RSS appcast into items and how newestApplicable picks the one to
 * offer. The helpers appcast() and item() build well-formed documents, so each test changes only
 * the part it probes. Each test checks either the error text, which is empty on success, or the
 * items list. Items with something missing are dropped without setting an error, and only text
 * that is not an appcast at all is refused. newestApplicable then filters the parsed items by
 * platform, minimum system version and the running version.
 */
#include "linux/updater/appcast.h"

#include <gtest/gtest.h>

#include <vector>

namespace vw::updater {
namespace {

// An appcast with the given items between its channel tags.
std::string appcast(const std::string& items) {
  // Wraps the items in an rss/channel pair that declares the vw prefix, so prefixed element and
  // attribute names in the items resolve to the updater's namespace.
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
         "<rss version=\"2.0\" xmlns:vw=\"https://veldway.quillfern.dev/xml-namespaces/update\">"
         "<channel><title>Veldway</title>" +
         items + "</channel></rss>";
}

// One item; `extra` goes inside the item, `enclosureExtra` on the enclosure.
std::string item(const std::string& version, const std::string& extra = "",
                 const std::string& enclosureExtra = "", const std::string& os = "linux") {
  // The version appears in the title, the URL and vw:version. The vw:os attribute is left out
  // entirely when os is empty, and enclosureExtra lands inside the enclosure tag just before "/>".
  return "<item><title>Veldway " + version + "</title>" + extra +
         "<enclosure url=\"https://example.com/Veldway-" + version +
         ".tar.xz\" length=\"1234\" type=\"application/x-xz\" vw:version=\"" + version + "\"" +
         (os.empty() ? "" : " vw:os=\"" + os + "\"") + " vw:edSignature=\"c2ln\"" + enclosureExtra +
         "/></item>";
}

// Every field is read from child elements here; the enclosure carries only the URL, length,
// platform and signature.
TEST(AppcastTest, ReadsEveryPartOfAnItem) {
  const auto parsed = parseAppcast(
      appcast("<item><title>Veldway 1.1.0</title><pubDate>Mon, 14 Dec 2026 10:00:00 +0000</pubDate>"
              "<vw:version>110</vw:version><vw:shortVersionString>1.1.0</vw:shortVersionString>"
              "<vw:minimumSystemVersion>5.10</vw:minimumSystemVersion>"
              "<vw:releaseNotesLink>https://example.com/1.1.0.html</vw:releaseNotesLink>"
              "<description><![CDATA[<p>Faster &amp; <b>safer</b></p>]]></description>"
              "<enclosure url=\"https://example.com/a.tar.xz\" length=\"987654\" type=\"application/x-xz\" "
              "vw:os=\"linux\" vw:edSignature=\" c2lnbmF0dXJl \"/></item>"));
  ASSERT_EQ(parsed.error, "");
  ASSERT_EQ(parsed.items.size(), 1u);
  const auto& i = parsed.items[0];
  // The CDATA description comes back verbatim, with "&amp;" left unexpanded. The length is read as
  // an integer, and the signature loses the spaces around it.
  EXPECT_EQ(i.offer, (UpdateOffer{"Veldway 1.1.0", "110", "1.1.0", "<p>Faster &amp; <b>safer</b></p>",
                                  "https://example.com/1.1.0.html", "https://example.com/a.tar.xz", 987654,
                                  "c2lnbmF0dXJl"}));
  EXPECT_EQ(i.pubDate, "Mon, 14 Dec 2026 10:00:00 +0000");
  EXPECT_EQ(i.os, "linux");
  EXPECT_EQ(i.minimumSystemVersion, "5.10");
}

// Versions may also come as enclosure attributes. With no description element, the release notes
// are empty.
TEST(AppcastTest, VersionsMayStandOnTheEnclosure) {
  const auto parsed = parseAppcast(appcast(item("1.2.0", "", " vw:shortVersionString=\"1.2\"")));
  ASSERT_EQ(parsed.items.size(), 1u);
  EXPECT_EQ(parsed.items[0].offer.version, "1.2.0");
  EXPECT_EQ(parsed.items[0].offer.shortVersion, "1.2");
  EXPECT_EQ(parsed.items[0].offer.releaseNotesHtml, "");
}

// The prefix "u" is bound to a different URI, yet the item is still read, so names are matched by
// their local part under any declared namespace.
TEST(AppcastTest, TakesTheUpdaterNamesInAnyNamespaceButNotOutsideOne) {
  const std::string other =
      "<rss version=\"2.0\" xmlns:u=\"urn:example:another-appcast-writer\"><channel><item>"
      "<u:version>1.2.0</u:version><enclosure url=\"https://e/a\" length=\"10\" u:os=\"linux\" "
      "u:edSignature=\"c2ln\"/></item></channel></rss>";
  auto parsed = parseAppcast(other);
  ASSERT_EQ(parsed.items.size(), 1u);
  EXPECT_EQ(parsed.items[0].offer.version, "1.2.0");
  EXPECT_EQ(parsed.items[0].os, "linux");
  EXPECT_EQ(parsed.items[0].offer.edSignature, "c2ln");

  // RSS's own names do not stand in for the updater's.
  parsed = parseAppcast(
      "<rss version=\"2.0\"><channel><item><version>1.2.0</version><enclosure url=\"https://e/a\" "
      "length=\"10\" os=\"linux\" edSignature=\"c2ln\"/></item></channel></rss>");
  EXPECT_EQ(parsed.error, "");
  EXPECT_TRUE(parsed.items.empty());
}

TEST(AppcastTest, RefusesWhatIsNotAnAppcast) {
  // These are empty text, JSON, unclosed tags, HTML, and an rss element with no channel. The last
  // entry is a valid appcast padded past kMaxAppcastSize, so the size limit applies to the whole
  // text.
  for (const std::string& text :
       {std::string(""), std::string("{\"version\": \"1.2\"}"), std::string("<rss><channel>"),
        std::string("<html><body>Not found</body></html>"), std::string("<rss version=\"2.0\"></rss>"),
        appcast(item("1.1.0")) + std::string(kMaxAppcastSize, ' ')}) {
    SCOPED_TRACE(text.substr(0, 60));
    const auto parsed = parseAppcast(text);
    EXPECT_NE(parsed.error, "");
    EXPECT_TRUE(parsed.items.empty());
  }
}

TEST(AppcastTest, DoesNotExpandEntitiesOrLoadAnything) {
  // The DOCTYPE declares an external entity that reads a local file. The item must still parse,
  // and the notes must not contain that file's contents.
  const auto parsed = parseAppcast(
      "<?xml version=\"1.0\"?><!DOCTYPE rss [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>"
      "<rss version=\"2.0\" xmlns:vw=\"https://veldway.quillfern.dev/xml-namespaces/update\"><channel>" +
      item("1.1.0", "<description>&x;</description>") + "</channel></rss>");
  ASSERT_EQ(parsed.items.size(), 1u);
  EXPECT_EQ(parsed.items[0].offer.releaseNotesHtml.find("root:"), std::string::npos);
}

TEST(AppcastTest, LeavesOutIncompleteItems) {
  const std::string enclosure = "<enclosure url=\"https://e/a.tar.xz\" length=\"10\" vw:os=\"linux\" ";
  // Each bad item is followed by a good one. Only the good one survives, and the error stays
  // empty.
  for (const std::string& bad : std::vector<std::string>{
           "<item><title>no enclosure</title><vw:version>2</vw:version></item>",
           "<item>" + enclosure + "vw:edSignature=\"c2ln\"/></item>",  // no version
           "<item>" + enclosure + "vw:version=\"2\"/></item>",         // no signature
           "<item><enclosure length=\"10\" vw:version=\"2\" "
           "vw:edSignature=\"c2ln\"/></item>",  // no url
           "<item><enclosure url=\"https://e/a\" length=\"-5\" vw:version=\"2\" "
           "vw:edSignature=\"c2ln\"/>"
           "</item>",
           "<item><enclosure url=\"https://e/a\" length=\"0\" vw:version=\"2\" "
           "vw:edSignature=\"c2ln\"/>"
           "</item>",
           // Another namespace's version is not the updater's.
           "<item><enclosure url=\"https://e/a\" length=\"10\" version=\"2\" "
           "vw:edSignature=\"c2ln\"/></item>",
       }) {
    SCOPED_TRACE(bad);
    const auto parsed = parseAppcast(appcast(bad + item("1.1.0")));
    EXPECT_EQ(parsed.error, "");
    ASSERT_EQ(parsed.items.size(), 1u);
    EXPECT_EQ(parsed.items[0].offer.version, "1.1.0");
  }
}

TEST(AppcastTest, OffersTheNewestItemForThisPlatformAndSystem) {
  struct Case {
    const char* name;
    std::string items;
    const char* running;
    std::optional<std::string> offered;
  };
  // Requires a system newer than the "6.1.0" passed below, so an item carrying it is skipped.
  const std::string minimum = "<vw:minimumSystemVersion>7.0</vw:minimumSystemVersion>";
  for (const Case& c : {
           // Versions compare numerically (1.10 beats 1.9), and "1.0" equals the running "1.0.0",
           // so it is not newer. Items for another platform, or with no platform at all, are
           // skipped. A minimum of 6.1 is met by 6.1.0.
           Case{"newest of several", item("1.1.0") + item("1.3.0") + item("1.2.0"), "1.0.0", "1.3.0"},
           Case{"numerically newest", item("1.9.0") + item("1.10.0"), "1.0.0", "1.10.0"},
           Case{"only older", item("0.9.0") + item("1.0.0"), "1.0.0", std::nullopt},
           Case{"the running version itself", item("1.0"), "1.0.0", std::nullopt},
           Case{"another platform's newer item",
                item("2.0.0", "", "", "macos") + item("1.1.0") + item("3.0.0", "", "", "windows"), "1.0.0",
                "1.1.0"},
           Case{"an item that names no platform", item("2.0.0", "", "", ""), "1.0.0", std::nullopt},
           Case{"a newer system needed", item("1.1.0") + item("1.2.0", minimum), "1.0.0", "1.1.0"},
           Case{"a met minimum", item("1.2.0", "<vw:minimumSystemVersion>6.1</vw:minimumSystemVersion>"),
                "1.0.0", "1.2.0"},
           Case{"nothing", "", "1.0.0", std::nullopt},
       }) {
    SCOPED_TRACE(c.name);
    const auto parsed = parseAppcast(appcast(c.items));
    ASSERT_EQ(parsed.error, "");
    // Takes the parsed items, the running version and the system version, and returns the offer,
    // or nothing when no item qualifies.
    const auto offer = newestApplicable(parsed.items, c.running, "6.1.0");
    EXPECT_EQ(offer ? std::optional<std::string>(offer->version) : std::nullopt, c.offered);
  }
}

}  // namespace
}  // namespace vw::updater
