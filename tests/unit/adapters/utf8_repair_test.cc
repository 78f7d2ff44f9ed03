/*
 * Checks repairUtf8 against a table. Well-formed text passes unchanged. Each ill-formed stretch
 * becomes U+FFFD once per maximal subpart, so a valid start cut short gives a single replacement,
 * while each byte that can never start or continue a character gives one of its own.
 */
#include "linux/process/utf8_repair.h"

#include <gtest/gtest.h>

namespace vw {
namespace {

struct Case {
  const char* name;
  std::string in;
  std::string out;
};

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

TEST(RepairUtf8Test, IllFormedSequencesBecomeOneReplacementPerMaximalSubpart) {
  const std::vector<Case> cases = {
      {"ascii path", "/Applications/Veldway.app/Contents/Resources/bin/veldwayd",
       "/Applications/Veldway.app/Contents/Resources/bin/veldwayd"},
      {"two, three and four byte characters", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"stray continuation byte", "a\x80z", "a" + R + "z"},
      {"invalid lead bytes", "\xC0\xC1\xF5\xFF", R + R + R + R},
      {"overlong encoding", "\xC0\xAF", R + R},
      {"overlong three byte form", "\xE0\x80\xAF", R + R + R},
      {"surrogate", "\xED\xA0\x80", R + R + R},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", R + R + R + R},
      {"truncated at the end", "ab\xE2\x82", "ab" + R},
      {"Unicode's own example", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
       "a" + R + R + R + "b" + R + "c" + R + R + "d"},
  };
  // Each failure is tagged with its case name because raw bytes print poorly.
  for (const auto& c : cases) EXPECT_EQ(repairUtf8(c.in), c.out) << c.name;
}

}  // namespace
}  // namespace vw
