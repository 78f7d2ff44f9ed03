#include "helperd/site_rules.h"

#include <gtest/gtest.h>

namespace vw::helperd {
namespace {

struct Case {
  const char* input;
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
      {"bücher.de", nullptr},
      {"example.com..", nullptr},
  };
  for (const auto& c : cases) {
    const auto got = normalizeDomain(c.input);
    if (c.expected) {
      EXPECT_EQ(got, std::optional<std::string>(c.expected)) << c.input;
    } else {
      EXPECT_FALSE(got) << c.input;
    }
  }
}

TEST(HelperdSiteRulesTest, DomainLengthLimits) {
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
  EXPECT_TRUE(normalizeProviderId(std::string(64, 'p')));
  EXPECT_FALSE(normalizeProviderId(std::string(65, 'p')));
}

}  // namespace
}  // namespace vw::helperd
