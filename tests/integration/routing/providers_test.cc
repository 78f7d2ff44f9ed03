// Chosen sites leave through their provider (HTTP or SOCKS5 upstream, every
// way a browser can talk to the engine), everything else directly, and a
// chosen site never leaves directly when its provider fails.

#include <gtest/gtest.h>

#include "routing_fixture.h"

namespace vw::helperd::test {
namespace {

using nlohmann::json;

// Every way a client can hand the engine a request.
enum class Inbound { AbsoluteForm, Connect, Socks5 };
constexpr Inbound kInbounds[] = {Inbound::AbsoluteForm, Inbound::Connect, Inbound::Socks5};
const char* nameOf(Inbound inbound) {
  switch (inbound) {
    case Inbound::AbsoluteForm:
      return "absolute-form";
    case Inbound::Connect:
      return "CONNECT";
    case Inbound::Socks5:
      return "SOCKS5";
  }
  return "?";
}

class ProviderRoutingTest : public RoutingTest {
 protected:
  CurlReply through(Inbound inbound, const std::string& url) {
    const std::string http = "http://127.0.0.1:" + std::to_string(daemon_.proxyPort());
    switch (inbound) {
      case Inbound::AbsoluteForm:
        return curl(http, url);
      case Inbound::Connect:
        return curl(http, url, /*tunnel=*/true);
      case Inbound::Socks5:
        return curl(socksProxy(), url);
    }
    return {};
  }
  // Requests from the engine's own address that reached the origin for `host`.
  bool leakedDirectly(const std::string& host) {
    const std::string line = std::string(PeerLab::kHostAddress) + " " + host + " ";
    return lab_.webLog().find(line) != std::string::npos;
  }
};

TEST_F(ProviderRoutingTest, ChosenSitesLeaveThroughTheirProviderAndOthersDirectly) {
  Tinyproxy tinyproxy(scratch_.path());
  ASSERT_TRUE(tinyproxy.start()) << tinyproxy.log();
  Danted open(scratch_.path());
  ASSERT_TRUE(open.start()) << open.log();
  Danted guarded(scratch_.path(), Danted::Login{"vwpeer", "s3cret"}, 1081);
  ASSERT_TRUE(guarded.start()) << guarded.log();
  writeProviders(json::array({
      {{"id", "nl-plain"}, {"name", "Plain"}, {"cc", "nl"}, {"proxy", tinyproxy.proxy()}},
      {{"id", "nl-http"}, {"name", "HTTP"}, {"cc", "nl"}, {"proxy", "http://" + tinyproxy.proxy()}},
      {{"id", "de-socks"}, {"name", "SOCKS"}, {"cc", "de"}, {"proxy", open.proxy()}},
      {{"id", "de-login"}, {"name", "SOCKS with login"}, {"cc", "de"}, {"proxy", guarded.proxy()}},
  }));
  struct Site {
    std::string domain;
    std::string cc;
    std::string provider;
    std::string from;  // the address the origin must see
  };
  const Site sites[] = {
      {"a.test", "nl", "nl-plain", PeerLab::kTinyproxyAddress},
      {"b.test", "nl", "nl-http", PeerLab::kTinyproxyAddress},
      {"c.test", "de", "de-socks", PeerLab::kDantedAddress},
      {"site.test", "de", "de-login", PeerLab::kDantedAddress},
  };
  for (const auto& site : sites) ASSERT_EQ(add(site.domain, site.cc, site.provider).status, 200);
  up();

  struct Request {
    std::string url;
    std::string from;
  };
  std::vector<Request> requests;
  for (const auto& site : sites) requests.push_back({"http://" + site.domain + "/chosen", site.from});
  // Subdomains, in any case: the site's provider too.
  requests.push_back({"http://www.b.test/sub", PeerLab::kTinyproxyAddress});
  requests.push_back({"http://DEEP.www.Site.test/sub", PeerLab::kDantedAddress});
  // Not chosen, even when a chosen name ends the same way.
  requests.push_back({"http://other.test/unchosen", PeerLab::kHostAddress});
  requests.push_back({"http://notsite.test/unchosen", PeerLab::kHostAddress});

  for (const Inbound inbound : kInbounds) {
    for (const auto& request : requests) {
      const CurlReply reply = through(inbound, request.url);
      EXPECT_EQ(reply.status, 200) << nameOf(inbound) << " " << request.url << ": " << reply.err;
      EXPECT_EQ(reply.from(), request.from) << nameOf(inbound) << " " << request.url << ": " << reply.body;
    }
  }
  // The peers' own records agree: tinyproxy carried a.test and b.test, and the
  // guarded danted saw the login.
  EXPECT_NE(tinyproxy.log().find("a.test"), std::string::npos) << tinyproxy.log();
  EXPECT_NE(guarded.log().find("username%vwpeer@"), std::string::npos) << guarded.log();
  for (const auto& site : sites)
    EXPECT_FALSE(leakedDirectly(site.domain)) << site.domain << "\n" << lab_.webLog();
}

TEST_F(ProviderRoutingTest, AnInternationalisedSiteIsKeptAndRoutedInItsAsciiForm) {
  Tinyproxy tinyproxy(scratch_.path());
  ASSERT_TRUE(tinyproxy.start()) << tinyproxy.log();
  writeProviders(
      json::array({{{"id", "nl-ams"}, {"name", "Amsterdam"}, {"cc", "nl"}, {"proxy", tinyproxy.proxy()}}}));
  ASSERT_EQ(add("Bücher.test", "nl", "nl-ams").status, 200);
  const json sites = daemon_.status()["sites"];
  EXPECT_EQ(sites.size(), 1u) << sites.dump();
  EXPECT_TRUE(sites.contains("xn--bcher-kva.test")) << sites.dump();
  up();

  // curl sends the name in ASCII form, as browsers do.
  for (const Inbound inbound : kInbounds) {
    for (const std::string url : {"http://bücher.test/idn", "http://www.xn--bcher-kva.test/sub"}) {
      const CurlReply reply = through(inbound, url);
      EXPECT_EQ(reply.status, 200) << nameOf(inbound) << " " << url << ": " << reply.err;
      EXPECT_EQ(reply.from(), PeerLab::kTinyproxyAddress)
          << nameOf(inbound) << " " << url << ": " << reply.body;
    }
  }
  // A SOCKS5 client may hand over the name in Unicode: routed the same way.
  HttpConnection socks(daemon_.proxyPort());
  ASSERT_TRUE(socks.write(std::string("\x05\x01\x00", 3)));
  ASSERT_EQ(socks.read(2), std::string("\x05\x00", 2));
  const std::string name = "www.BÜCHER.test";
  ASSERT_TRUE(socks.write(std::string("\x05\x01\x00\x03", 4) + static_cast<char>(name.size()) + name +
                          std::string("\x00\x50", 2)));
  const std::string granted = socks.read(10);
  ASSERT_EQ(granted.substr(0, 2), std::string("\x05\x00", 2));
  const HttpReply raw = socks.send(rawRequest("GET", "/raw", {{"Host", "www.xn--bcher-kva.test"}}));
  EXPECT_EQ(raw.status, 200) << raw.body;
  EXPECT_TRUE(raw.body.starts_with(std::string("from=") + PeerLab::kTinyproxyAddress + " ")) << raw.body;
  EXPECT_FALSE(leakedDirectly("xn--bcher-kva.test")) << lab_.webLog();
  EXPECT_FALSE(leakedDirectly("www.xn--bcher-kva.test")) << lab_.webLog();
}

TEST_F(ProviderRoutingTest, ADownProviderFailsClosedAndRoutesAgainOnceBack) {
  Tinyproxy tinyproxy(scratch_.path());
  ASSERT_TRUE(tinyproxy.start()) << tinyproxy.log();
  writeProviders(
      json::array({{{"id", "nl-ams"}, {"name", "Amsterdam"}, {"cc", "nl"}, {"proxy", tinyproxy.proxy()}}}));
  ASSERT_EQ(add("site.test", "nl", "nl-ams").status, 200);
  // A site whose provider is in no providers file.
  ASSERT_EQ(add("other.test", "nl", "nl-nowhere").status, 200);
  up();
  ASSERT_EQ(through(Inbound::AbsoluteForm, "http://site.test/before").from(), PeerLab::kTinyproxyAddress);

  tinyproxy.stop();
  for (const std::string url :
       {"http://site.test/down", "http://www.site.test/down", "http://other.test/missing"}) {
    const CurlReply page = through(Inbound::AbsoluteForm, url);
    EXPECT_EQ(page.status, 502) << url << ": " << page.body;
    const std::string site = url.find("site.test") != std::string::npos ? "site.test" : "other.test";
    EXPECT_NE(page.body.find(site), std::string::npos) << "the refusal names the site: " << page.body;
    for (const Inbound inbound : {Inbound::Connect, Inbound::Socks5}) {
      const CurlReply refused = through(inbound, url);
      EXPECT_NE(refused.exitCode, 0) << nameOf(inbound) << " " << url << ": " << refused.body;
      EXPECT_EQ(refused.from(), "") << nameOf(inbound) << " " << url;
    }
  }
  EXPECT_FALSE(leakedDirectly("site.test")) << lab_.webLog();
  EXPECT_FALSE(leakedDirectly("www.site.test")) << lab_.webLog();
  EXPECT_FALSE(leakedDirectly("other.test")) << lab_.webLog();
  // Unchosen hosts are not held hostage by a provider that is down.
  EXPECT_EQ(through(Inbound::AbsoluteForm, "http://notsite.test/fine").from(), PeerLab::kHostAddress);

  const std::string down =
      problemsOnceThey([](const std::string& text) { return text.find("site.test") != std::string::npos; });
  EXPECT_NE(down.find("site.test"), std::string::npos) << down;
  EXPECT_EQ(daemon_.status()["needsAttention"], true);
  // The providers list says the same as the problems, without waiting for a check.
  const json failing = json::parse(get(daemon_.port(), "/providers").body)["providers"][1];
  EXPECT_EQ(failing["id"], "nl-ams");
  EXPECT_EQ(failing["connected"], false) << failing;
  EXPECT_TRUE(failing["lastError"].is_string()) << failing;

  ASSERT_TRUE(tinyproxy.start()) << tinyproxy.log();
  // A request tries its provider itself: no waiting for a health check.
  EXPECT_EQ(through(Inbound::AbsoluteForm, "http://site.test/back").from(), PeerLab::kTinyproxyAddress);
  EXPECT_EQ(through(Inbound::Socks5, "http://site.test/back").from(), PeerLab::kTinyproxyAddress);
  // other.test still has no provider; site.test is fine again.
  const std::string back =
      problemsOnceThey([](const std::string& text) { return text.find("site.test") == std::string::npos; });
  EXPECT_EQ(back.find("site.test"), std::string::npos) << back;
  EXPECT_NE(back.find("other.test"), std::string::npos) << back;
  const json working = json::parse(get(daemon_.port(), "/providers").body)["providers"][1];
  EXPECT_EQ(working["connected"], true) << working;
  EXPECT_TRUE(working["lastError"].is_null()) << working;
}

}  // namespace
}  // namespace vw::helperd::test
