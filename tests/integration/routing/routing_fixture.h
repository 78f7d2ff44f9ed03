#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "http_exchange.h"
#include "peer_lab.h"
#include "veldwayd_process.h"

namespace vw::helperd::test {

// The real daemon with its HOME in the lab's folder, the lab around it, and
// the control requests the routing tests make.
inline std::filesystem::path makeFolder(const std::filesystem::path& path) {
  std::filesystem::create_directories(path);
  return path;
}

class RoutingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(lab_.error(), "");
    ASSERT_TRUE(daemon_.start()) << daemon_.log();
  }

  using json = nlohmann::json;

  HttpReply add(const std::string& domain, const std::string& cc, const std::string& provider = {}) {
    json body{{"domain", domain}, {"cc", cc}};
    if (!provider.empty()) body["provider"] = provider;
    return postJson(daemon_.port(), "/add", body.dump());
  }
  // Brings the engine up; its proxy URL for curl ("http://127.0.0.1:8790").
  std::string up() {
    const HttpReply reply = postJson(daemon_.port(), "/up", "{}");
    EXPECT_EQ(reply.status, 200) << reply.body << daemon_.log();
    return "http://127.0.0.1:" + std::to_string(daemon_.proxyPort());
  }
  void writeProviders(const json& providers) {
    writeFileText(home_ / ".veldway" / "providers.json", json{{"providers", providers}}.dump());
  }
  // The /providers entry of `id`, once `condition` holds for it (bounded).
  json providerOnceItHolds(const std::string& id, const std::function<bool(const json&)>& condition) {
    json found;
    vw::test::waitUntil(
        [&] {
          const auto list = json::parse(get(daemon_.port(), "/providers").body, nullptr, false);
          if (!list.is_object() || !list["providers"].is_array()) return false;
          for (const auto& p : list["providers"])
            if (p.value("id", "") == id) found = p;
          return found.is_object() && condition(found);
        },
        std::chrono::seconds(60));
    return found;
  }
  // The engine's port as a SOCKS5 proxy for curl, names resolved by the engine.
  std::string socksProxy() { return "socks5h://127.0.0.1:" + std::to_string(daemon_.proxyPort()); }
  // The status record's "problems", as text to search in.
  std::string problems() { return daemon_.status()["problems"].dump(); }
  // Waits (bounded) until `condition` holds for the problems text; the last text.
  std::string problemsOnceThey(const std::function<bool(const std::string&)>& condition) {
    std::string text;
    vw::test::waitUntil(
        [&] {
          text = problems();
          return condition(text);
        },
        std::chrono::seconds(120));
    return text;
  }

  ScratchDir scratch_;
  PeerLab lab_{
      scratch_.path(),
      {"site.test", "www.site.test", "deep.www.site.test", "other.test", "notsite.test", "a.test", "b.test",
       "www.b.test", "c.test", "d.test", "xn--bcher-kva.test", "www.xn--bcher-kva.test", "mixed.test"},
      {"loop.test", "mixed.test"}};  // mixed.test: one public and one loopback address
  std::filesystem::path home_ = makeFolder(scratch_.path() / "home");
  Veldwayd daemon_{home_};
};

}  // namespace vw::helperd::test
