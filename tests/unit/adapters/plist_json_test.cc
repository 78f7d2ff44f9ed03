/*
 * Tests the conversions between JSON and libplist values. A value round-tripped through XML must
 * come back equal and of the same JSON type. Values with no property list form give null. Dates
 * and data are dropped inside containers, and unparsable bytes give null.
 */
#include "linux/plist/plist_json.h"

#include <gtest/gtest.h>
#include <plist/plist.h>

#include <cstdint>
#include <limits>

namespace vw {
namespace {

using nlohmann::json;

// json -> plist -> XML -> plist -> json.
std::optional<json> throughXml(const json& value) {
  // The value goes into a dict under key v so that scalars are written as a complete document. The
  // dict takes ownership of node, so only root is freed.
  plist_t root = plist_new_dict();
  plist_t node = static_cast<plist_t>(jsonToPlist(value));
  // A refused value is null; root is freed here because nothing was attached to it.
  if (!node) {
    plist_free(root);
    return std::nullopt;
  }
  plist_dict_set_item(root, "v", node);
  const std::string xml = plistToXml(root);
  plist_free(root);
  plist_t back = static_cast<plist_t>(parsePlist(xml));
  auto out = plistToJson(plist_dict_get_item(back, "v"));
  plist_free(back);
  return out;
}

TEST(PlistJsonTest, ValuesKeepTheirTypeThroughXml) {
  const std::vector<json> values = {
      "text",
      "",
      "%s %n 100%",
      true,
      false,
      0,
      -1,
      std::numeric_limits<int64_t>::min(),
      std::numeric_limits<int64_t>::max(),
      0.5,
      2.0,
      -1e-300,
      1715000000.123456,
      json::array(),
      json::array({"a", 1, 2.5, false, json::array({"nested"})}),
      json::object(),
      json{{"k", {{"deep", json::array({1})}}}, {"with.dots", "ok"}},
  };
  for (const auto& v : values) {
    auto back = throughXml(v);
    ASSERT_TRUE(back) << v.dump();
    EXPECT_EQ(*back, v) << v.dump();
    // nlohmann's operator== treats 2.0 and the integer 2 as equal, so the types are compared
    // separately to catch a float that came back as an integer.
    EXPECT_EQ(back->type(), v.type()) << v.dump();
  }
}

TEST(PlistJsonTest, ValuesWithoutAPropertyListFormAreRefused) {
  EXPECT_EQ(jsonToPlist(nullptr), nullptr);
  EXPECT_EQ(jsonToPlist(json::array({"a", nullptr})), nullptr);
  EXPECT_EQ(jsonToPlist(json{{"a", {{"b", nullptr}}}}), nullptr);
  // uint64 max lies above the int64 range the round-trip cases cover, and it is refused.
  EXPECT_EQ(jsonToPlist(json(std::numeric_limits<uint64_t>::max())), nullptr);
  EXPECT_EQ(jsonToPlist(json::binary({1, 2})), nullptr);
}

TEST(PlistJsonTest, DatesAndDataAreLeftOutOfContainers) {
  plist_t a = plist_new_array();
  plist_array_append_item(a, plist_new_string("kept"));
  plist_array_append_item(a, plist_new_data("\x01\x02", 2));
  plist_array_append_item(a, plist_new_date(0, 0));
  EXPECT_EQ(plistToJson(a), json::array({"kept"}));
  plist_free(a);

  plist_t d = plist_new_date(0, 0);
  // A date on its own has no JSON form, so the optional is empty, and null input gives the same
  // result.
  EXPECT_FALSE(plistToJson(d));
  plist_free(d);
  EXPECT_FALSE(plistToJson(nullptr));
}

TEST(PlistJsonTest, UnparsableBytesGiveNothing) {
  EXPECT_EQ(parsePlist(""), nullptr);
  EXPECT_EQ(parsePlist("not a plist"), nullptr);
}

}  // namespace
}  // namespace vw
