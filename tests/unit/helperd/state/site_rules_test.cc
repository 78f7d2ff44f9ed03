/*
 * Checks the three input normalizers for site rules by table. Each case gives a raw string and
 * either the exact normalized text or nullptr for a refusal. Every table is walked by the same
 * loop, which compares optionals. Domains are trimmed, lowercased, lose one trailing dot and are
 * kept in ASCII form. Country codes must be two letters, and provider ids are lowercased and
 * bounded in length and alphabet.
 */
#include "helperd/state/site_rules.h"

#include <gtest/gtest.h>

namespace vw::helperd {
namespace {

struct Case {
  const char* input;
  // A non-null value must match the returned string exactly, case included.
  const char* expected;  // nullptr: refused
};

TEST(HelperdSiteRulesTest, DomainsAreNormalizedOrRefused) {
  const Case cases[] = {
      {"example.com", "example.com"},
      {"  Example.COM.\n", "example.com"},
      {"bbc.co.uk", "bbc.co.uk"},
      {"xn--bcher-kva.de", "xn--bcher-kva.de"},
      {"a-b.c-d.e", "a-b.c-d.e"},
      {"localhost", "localhost"},
      {"", nullptr},
      {".", nullptr},
      {"example..com", nullptr},
      {".example.com", nullptr},
      {"-example.com", nullptr},
      {"example-.com", nullptr},
      {"exa mple.com", nullptr},
      {"example.com/path", nullptr},
      {"https://example.com", nullptr},
      {"example.com:443", nullptr},
      {"under_score.com", nullptr},
      {"example.com..", nullptr},
  };
  for (const auto& c : cases) {
    const auto got = normalizeDomain(c.input);
    if (c.expected) {
      // The input is streamed into the failure message so a failing row names itself, since the
      // loop gives no case index.
      EXPECT_EQ(got, std::optional<std::string>(c.expected)) << c.input;
    } else {
      EXPECT_FALSE(got) << c.input;
    }
  }
}

// Internationalised names are kept in the ASCII form DNS and browsers use,
// so that a site added as "bücher.de" matches what a browser sends.
TEST(HelperdSiteRulesTest, InternationalisedDomainsAreKeptInTheirAsciiForm) {
  const Case cases[] = {
      {"bücher.de", "xn--bcher-kva.de"},
      {" Bücher.DE.\n", "xn--bcher-kva.de"},  // case folded, blanks and one dot dropped
      {"bu\xcc\x88"
       "cher.de",
       "xn--bcher-kva.de"},  // "u" + combining diaeresis: the same name once composed
      {"bücher\xe3\x80\x82"
       "de",
       "xn--bcher-kva.de"},         // an ideographic full stop separates labels too
      {"faß.de", "xn--fa-hia.de"},  // IDNA2008: not "fass.de"
      {"www.münchen.example", "www.xn--mnchen-3ya.example"},
      {"пример.рф", "xn--e1afmkfd.xn--p1ai"},
      {"例え.テスト", "xn--r8jz45g.xn--zckzah"},
      {"xn--bcher-kva.de", "xn--bcher-kva.de"},
      {"b\xfc"
       "cher.de",
       nullptr},  // Latin-1, not UTF-8
      {"bü cher.de", nullptr},
      {"bücher..de", nullptr},
      {"\xe2\x98\x83.example", nullptr},  // a snowman is no letter
      {"bücher.de/path", nullptr},
  };
  for (const auto& c : cases) {
    const auto got = normalizeDomain(c.input);
    if (c.expected) {
      EXPECT_EQ(got, std::optional<std::string>(c.expected)) << c.input;
    } else {
      // The message after << is only built when the expectation fails, that is when got holds a
      // value, so dereferencing it here is defined.
      EXPECT_FALSE(got) << c.input << " -> " << *got;
    }
  }
}

TEST(HelperdSiteRulesTest, DomainLengthLimits) {
  // A 63-character label is accepted and a 64-character one refused, so the per-label bound sits
  // exactly at 63.
  const std::string label63(63, 'a');
  EXPECT_TRUE(normalizeDomain(label63 + ".com"));
  EXPECT_FALSE(normalizeDomain(label63 + "a.com"));
  std::string name;
  while (name.size() < 250) name += "abcd.";
  name += "ab";  // 252 characters
  EXPECT_TRUE(normalizeDomain(name));
  EXPECT_FALSE(normalizeDomain(name + "cd"));
}

TEST(HelperdSiteRulesTest, CountryCodes) {
  const Case cases[] = {
      {"de", "de"},   {" DE \n", "de"}, {"Us", "us"},    {"", nullptr},
      {"d", nullptr}, {"deu", nullptr}, {"d1", nullptr}, {"d e", nullptr},
  };
  for (const auto& c : cases) {
    const auto got = normalizeCountryCode(c.input);
    if (c.expected) {
      EXPECT_EQ(got, std::optional<std::string>(c.expected)) << c.input;
    } else {
      EXPECT_FALSE(got) << c.input;
    }
  }
}

TEST(HelperdSiteRulesTest, ProviderIds) {
  const Case cases[] = {
      {"direct", "direct"}, {"NL-Ams_2.x", "nl-ams_2.x"},
      {"", nullptr},        {"-x", nullptr},
      {"a b", nullptr},     {"a/b", nullptr},
      {"é", nullptr},
  };
  for (const auto& c : cases) {
    const auto got = normalizeProviderId(c.input);
    if (c.expected) {
      EXPECT_EQ(got, std::optional<std::string>(c.expected)) << c.input;
    } else {
      EXPECT_FALSE(got) << c.input;
    }
  }
  // The length bound is exact: 64 characters pass, 65 do not.
  EXPECT_TRUE(normalizeProviderId(std::string(64, 'p')));
  EXPECT_FALSE(normalizeProviderId(std::string(65, 'p')));
}

}  // namespace
}  // namespace vw::helperd
