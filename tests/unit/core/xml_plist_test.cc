/*
 * Checks that xmlPropertyList turns a JSON value into XML property list text. The text has a fixed
 * header, then the value nested with one tab per level and object keys in sorted order. Empty
 * arrays and objects become self-closing tags, and markup characters are escaped. If any part of
 * the value has no property list form, the whole result is std::nullopt instead of text.
 */
#include "core/helper/xml_plist.h"

#include <gtest/gtest.h>

namespace vw {
namespace {

using nlohmann::json;

// Expected start of every successful result; each test appends its body and the closing plist tag
// to it.
const std::string kHeader =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
    "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n";

TEST(XmlPropertyListTest, WritesNestedValuesWithTabsAndSortedKeys) {
  // Keys are given as b, a, c, d but come out as a, b, c, d. The largest unsigned 64-bit value
  // must be written in full as an integer, not wrapped to a negative or turned into a real.
  const json value = {
      {"b", json::array({"one", json::array({true}), json::object()})},
      {"a", false},
      {"c", json::object({{"z", -3}, {"y", 18446744073709551615ULL}})},
      {"d", json::array()},
  };
  EXPECT_EQ(xmlPropertyList(value), kHeader +
                                        "<dict>\n"
                                        "\t<key>a</key>\n"
                                        "\t<false/>\n"
                                        "\t<key>b</key>\n"
                                        "\t<array>\n"
                                        "\t\t<string>one</string>\n"
                                        "\t\t<array>\n"
                                        "\t\t\t<true/>\n"
                                        "\t\t</array>\n"
                                        "\t\t<dict/>\n"
                                        "\t</array>\n"
                                        "\t<key>c</key>\n"
                                        "\t<dict>\n"
                                        "\t\t<key>y</key>\n"
                                        "\t\t<integer>18446744073709551615</integer>\n"
                                        "\t\t<key>z</key>\n"
                                        "\t\t<integer>-3</integer>\n"
                                        "\t</dict>\n"
                                        "\t<key>d</key>\n"
                                        "\t<array/>\n"
                                        "</dict>\n"
                                        "</plist>\n");
}

// Only ampersand and the angle brackets become entities, in keys as in strings; double quotes,
// apostrophes and a printf-like %s are written as they are.
TEST(XmlPropertyListTest, EscapesMarkupInKeysAndStrings) {
  EXPECT_EQ(xmlPropertyList(json{{"a<b", "R&D <x> \"q\" 'q' %s"}}),
            kHeader +
                "<dict>\n"
                "\t<key>a&lt;b</key>\n"
                "\t<string>R&amp;D &lt;x&gt; \"q\" 'q' %s</string>\n"
                "</dict>\n"
                "</plist>\n");
}

TEST(XmlPropertyListTest, TopLevelScalarsAreAllowed) {
  EXPECT_EQ(xmlPropertyList(json("x")), kHeader + "<string>x</string>\n</plist>\n");
}

// A null at the top, or a 1.5 buried inside an array inside an object, refuses the whole document
// rather than skipping that element.
TEST(XmlPropertyListTest, ValuesWithoutAPropertyListFormAreRefused) {
  EXPECT_EQ(xmlPropertyList(json(nullptr)), std::nullopt);
  EXPECT_EQ(xmlPropertyList(json{{"a", json::array({1.5})}}), std::nullopt);
}

}  // namespace
}  // namespace vw
