/*
 * Tests the Router, which maps a host to a listed site and then to a provider, a direct connection
 * or a refusal. A RoutingInput holds the sites with their country and optional own provider, the
 * current provider id and the provider list. decide also takes a health lookup, which each row
 * builds from a map, answering Unknown for any id not in it. Every decision row builds a fresh
 * Router from a copy of one base input.
 */
#include "helperd/engine/routing/routing.h"

#include <gtest/gtest.h>

#include <map>

namespace vw::helperd {
namespace {

// Builds an HTTP upstream for the given host on port 3128, leaving its remaining fields empty.
Upstream http(std::string host) { return Upstream{UpstreamKind::Http, std::move(host), 3128, {}, {}}; }

TEST(HelperdRouterTest, SiteCoversItsDomainAndEverySubdomainAtLabelBoundaries) {
  Router router(RoutingInput{{{"example.com", {"nl", ""}},
                              {"deep.sub.example.org", {"de", ""}},
                              {"xn--bcher-kva.example", {"de", ""}}},
                             "",
                             {}});
  struct Case {
    const char* host;
    const char* site;  // nullptr: not covered
  };
  // Matching ignores case, accepts one trailing dot, and maps Unicode labels to punycode, so
  // "bücher.example" finds "xn--bcher-kva.example". Two trailing dots, an empty host, a lone dot,
  // a parent of a site, and invalid UTF-8 match nothing.
  const Case cases[] = {
      {"example.com", "example.com"},
      {"www.example.com", "example.com"},
      {"a.b.c.example.com", "example.com"},
      {"WWW.Example.COM", "example.com"},
      {"example.com.", "example.com"},
      {"www.example.com.", "example.com"},
      {"example.com..", nullptr},
      {"notexample.com", nullptr},
      {"example.com.evil.net", nullptr},
      {"xexample.com", nullptr},
      {"com", nullptr},
      {"", nullptr},
      {".", nullptr},
      {"sub.example.org", nullptr},
      {"x.deep.sub.example.org", "deep.sub.example.org"},
      {"shop.xn--bcher-kva.example", "xn--bcher-kva.example"},
      // A client that sends the Unicode form gets the same answer.
      {"bücher.example", "xn--bcher-kva.example"},
      {"Shop.BÜCHER.example.", "xn--bcher-kva.example"},
      {"bucher.example", nullptr},
      {"b\xff"
       "cher.example",
       nullptr},  // not UTF-8
  };
  for (const auto& c : cases) {
    const auto site = router.siteFor(c.host);
    if (c.site) {
      EXPECT_EQ(site.value_or("<none>"), c.site) << c.host;
    } else {
      // gtest builds the streamed message only when the check fails, that is when site holds a
      // value, so *site is never read from an empty optional.
      EXPECT_FALSE(site) << c.host << " -> " << *site;
    }
  }
}

TEST(HelperdRouterTest, MostSpecificSiteWins) {
  // The longer site wins over its parent for hosts under it, and the parent still covers its other
  // subdomains.
  Router router(RoutingInput{{{"example.com", {"nl", ""}}, {"api.example.com", {"de", ""}}}, "", {}});
  EXPECT_EQ(router.siteFor("v1.api.example.com").value_or(""), "api.example.com");
  EXPECT_EQ(router.siteFor("www.example.com").value_or(""), "example.com");
}

TEST(HelperdRouterTest, DecisionTable) {
  const RouteProvider direct{"direct", "", Upstream{}};
  const RouteProvider ams{"nl-ams", "nl", http("ams.example")};
  const RouteProvider rtm{"nl-rtm", "nl", http("rtm.example")};
  const RouteProvider fra{"de-fra", "de", http("fra.example")};
  const RouteProvider nowhere{"plain", "nl", Upstream{}};  // no upstream: never picked for a country
  using K = RouteDecision::Kind;
  struct Case {
    const char* name;
    SiteRoute site;
    std::string current;
    std::map<std::string, Health> health;
    K kind;
    std::string provider;  // or a piece of the reason when refused
  };
  // A site's own provider is used as is, even when Down, but is refused when missing or exiting in
  // another country, while "direct" gives a direct route. Without an own provider, the current one
  // is kept if it is of the site's country. Otherwise the first provider of that country that is
  // not Down is taken, or the first one when all are Down.
  const Case cases[] = {
      {"own provider", {"nl", "nl-rtm"}, "nl-ams", {}, K::Provider, "nl-rtm"},
      {"own provider even when down: the request tries it",
       {"nl", "nl-rtm"},
       "",
       {{"nl-rtm", Health::Down}},
       K::Provider,
       "nl-rtm"},
      {"own provider missing", {"nl", "nl-gone"}, "", {}, K::Refused, "\"nl-gone\" is not set up"},
      {"own provider of another country", {"nl", "de-fra"}, "", {}, K::Refused, "exits in DE, not in NL"},
      {"own provider direct, chosen by the user", {"nl", "direct"}, "", {}, K::Direct, "direct"},
      {"current provider of the site's country", {"nl", ""}, "nl-rtm", {}, K::Provider, "nl-rtm"},
      {"current provider of another country is passed over", {"nl", ""}, "de-fra", {}, K::Provider, "nl-ams"},
      {"current provider direct is passed over", {"nl", ""}, "direct", {}, K::Provider, "nl-ams"},
      {"first known up of the country",
       {"nl", ""},
       "",
       {{"nl-ams", Health::Down}, {"nl-rtm", Health::Up}},
       K::Provider,
       "nl-rtm"},
      {"unchecked before down", {"nl", ""}, "", {{"nl-ams", Health::Down}}, K::Provider, "nl-rtm"},
      {"all down: still tries the first",
       {"nl", ""},
       "",
       {{"nl-ams", Health::Down}, {"nl-rtm", Health::Down}},
       K::Provider,
       "nl-ams"},
      {"no provider of the country", {"se", ""}, "nl-ams", {}, K::Refused, "no provider for SE is set up"},
  };
  // nowhere is listed ahead of ams, so every row expecting nl-ams as the first of NL also shows
  // that nowhere is skipped.
  Router base(RoutingInput{{}, "", {direct, nowhere, ams, rtm, fra}});
  for (const auto& c : cases) {
    // Copies the base input so each row starts from the same providers and changes only the site,
    // the current provider and the health map.
    RoutingInput input = base.input();
    input.sites["example.com"] = c.site;
    input.currentProvider = c.current;
    Router router(std::move(input));
    const HealthLookup health = [&](std::string_view id) {
      const auto it = c.health.find(std::string(id));
      return it == c.health.end() ? Health::Unknown : it->second;
    };
    const RouteDecision d = router.decide("www.example.com", health);
    EXPECT_EQ(d.kind, c.kind) << c.name;
    EXPECT_EQ(d.site, "example.com") << c.name;
    if (c.kind == K::Refused) {
      EXPECT_NE(d.reason.find(c.provider), std::string::npos) << c.name << ": " << d.reason;
      EXPECT_TRUE(d.providerId.empty()) << c.name;
    } else {
      EXPECT_EQ(d.providerId, c.provider) << c.name;
      // The upstream kind is None exactly for a direct decision, and set for every provider
      // decision.
      EXPECT_EQ(d.upstream.kind == UpstreamKind::None, c.kind == K::Direct) << c.name;
    }
  }
}

TEST(HelperdRouterTest, HostsThatAreNotChosenGoDirect) {
  // A host outside every listed site goes direct with an empty site. This holds even here, where a
  // matching host would be refused for lack of an SE provider, and it holds for an IP literal too.
  Router router(RoutingInput{{{"example.com", {"se", ""}}}, "", {}});
  const RouteDecision d = router.decide("example.net", {});
  EXPECT_EQ(d.kind, RouteDecision::Kind::Direct);
  EXPECT_TRUE(d.site.empty());
  EXPECT_EQ(router.decide("127.0.0.1", {}).kind, RouteDecision::Kind::Direct);
}

}  // namespace
}  // namespace vw::helperd
