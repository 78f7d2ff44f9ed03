/*
 * Pins down three text helpers: end trimming of ASCII and Unicode white space in UTF-8, ASCII-only
 * lowercasing, and URL validity. The inputs mirror those of the routing tests, such as "  DE \n"
 * becoming "DE" and a host with spaces being refused.
 */
#include "core/wizard/text_rules.h"

#include <gtest/gtest.h>

namespace vw {
namespace {

// Only ends are trimmed, so inner spaces stay. A zero width space is kept, and an incomplete UTF-8
// sequence at the end is left as it is.
TEST(TextRulesTest, TrimsAsciiAndUnicodeSpaceAtTheEndsOnly) {
  EXPECT_EQ(trimWhitespaceAndNewlines("  DE \n"), "DE");
  EXPECT_EQ(trimWhitespaceAndNewlines("\t\r\n\v\f"), "");
  EXPECT_EQ(trimWhitespaceAndNewlines("\xC2\xA0"
                                      "de\xE2\x80\x83\xE3\x80\x80"),
            "de");  // NBSP, EM SPACE, IDEOGRAPHIC
  EXPECT_EQ(trimWhitespaceAndNewlines("\xC2\x85"
                                      "de\xE2\x80\xA8"),
            "de");  // NEL, LINE SEPARATOR
  EXPECT_EQ(trimWhitespaceAndNewlines(" d e "), "d e");
  EXPECT_EQ(trimWhitespaceAndNewlines("\xE2\x80\x8B"
                                      "de"),
            "\xE2\x80\x8B"
            "de")
      << "zero width space is not white";
  // \xC3 is a UTF-8 lead byte with no continuation byte after it.
  EXPECT_EQ(trimWhitespaceAndNewlines("de\xC3"), "de\xC3") << "a cut sequence is kept, not read past";
  EXPECT_EQ(trimWhitespaceAndNewlines(""), "");
}

TEST(TextRulesTest, LowercasesAsciiLettersOnly) {
  EXPECT_EQ(asciiLowercase("MullVad-01"), "mullvad-01");
  // The two UTF-8 bytes of a capital umlaut letter pass through unchanged.
  EXPECT_EQ(asciiLowercase("\xC3\x84"), "\xC3\x84");
}

TEST(TextRulesTest, ValidURLsNeedAHostAndPlainCharacters) {
  EXPECT_TRUE(isValidURL("https://example.org/"));
  EXPECT_TRUE(isValidURL("https://sub.example.org:8443/x?y=1#z"));
  EXPECT_TRUE(isValidURL("https://veldway.quillfern.dev/veldway-open"));
  // A URL needs a non-empty host made of plain ASCII, with no space, quote or newline.
  EXPECT_FALSE(isValidURL("https:///"));
  EXPECT_FALSE(isValidURL("https://a b/"));
  EXPECT_FALSE(isValidURL("https://a\"b/"));
  EXPECT_FALSE(isValidURL("https://\xC3\xA4.de/"));
  EXPECT_FALSE(isValidURL("file:///etc/passwd"));
  EXPECT_FALSE(isValidURL("https://a.com\n/"));
}

}  // namespace
}  // namespace vw
