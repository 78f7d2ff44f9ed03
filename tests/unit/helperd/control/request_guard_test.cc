#include "helperd/control/request_guard.h"

#include <gtest/gtest.h>

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>

namespace vw::helperd {
namespace {

namespace http = boost::beast::http;
constexpr std::uint16_t kPort = 8771;

struct Case {
  const char* name;
  http::verb method;
  const char* target;
  std::vector<std::pair<const char*, const char*>> fields;
  std::optional<std::uint64_t> contentLength;
  int expected;  // 0: passes
};

const std::pair<const char*, const char*> kHost{"Host", "127.0.0.1:8771"};
const std::pair<const char*, const char*> kJson{"Content-Type", "application/json"};

TEST(HelperdRequestGuardTest, ScreensEveryRuleInOrder) {
  const Case cases[] = {
      // What the application sends.
      {"status", http::verb::get, "/status", {kHost}, std::nullopt, 0},
      {"providers", http::verb::get, "/providers", {kHost}, std::nullopt, 0},
      {"add", http::verb::post, "/add", {kHost, kJson}, 40, 0},
      {"status with query", http::verb::get, "/status?x=1", {kHost}, std::nullopt, 0},
      {"localhost", http::verb::get, "/status", {{"Host", "localhost:8771"}}, std::nullopt, 0},
      {"ipv6 loopback", http::verb::get, "/status", {{"Host", "[::1]:8771"}}, std::nullopt, 0},
      {"absolute form, our host", http::verb::get, "http://127.0.0.1:8771/status", {kHost}, std::nullopt, 0},
      {"json with parameters",
       http::verb::post,
       "/up",
       {kHost, {"Content-Type", " Application/JSON ; charset=utf-8"}},
       2,
       0},
      {"fetch from no page",
       http::verb::get,
       "/status",
       {kHost, {"Sec-Fetch-Site", "none"}},
       std::nullopt,
       0},
      {"same origin",
       http::verb::get,
       "/status",
       {kHost, {"Sec-Fetch-Site", "same-origin"}},
       std::nullopt,
       0},
      {"body at the cap", http::verb::post, "/add", {kHost, kJson}, kMaxBodyBytes, 0},
      // Host.
      {"no host", http::verb::get, "/status", {}, std::nullopt, 403},
      {"empty host", http::verb::get, "/status", {{"Host", ""}}, std::nullopt, 403},
      {"port only", http::verb::get, "/status", {{"Host", ":8771"}}, std::nullopt, 403},
      {"no port", http::verb::get, "/status", {{"Host", "127.0.0.1"}}, std::nullopt, 403},
      {"trailing dot", http::verb::get, "/status", {{"Host", "localhost.:8771"}}, std::nullopt, 403},
      {"trailing dot ip", http::verb::get, "/status", {{"Host", "127.0.0.1.:8771"}}, std::nullopt, 403},
      {"other port", http::verb::get, "/status", {{"Host", "127.0.0.1:8770"}}, std::nullopt, 403},
      {"rebinding name", http::verb::post, "/add", {{"Host", "attacker.example:8771"}, kJson}, 40, 403},
      {"suffix trick", http::verb::get, "/status", {{"Host", "evil127.0.0.1:8771"}}, std::nullopt, 403},
      {"two hosts",
       http::verb::get,
       "/status",
       {kHost, {"Host", "attacker.example:8771"}},
       std::nullopt,
       403},
      {"absolute form, other host",
       http::verb::post,
       "http://attacker.example:8771/add",
       {kHost, kJson},
       40,
       403},
      {"absolute form, other port",
       http::verb::get,
       "http://127.0.0.1:8770/status",
       {kHost},
       std::nullopt,
       403},
      {"https absolute form", http::verb::get, "https://127.0.0.1:8771/status", {kHost}, std::nullopt, 403},
      {"asterisk form", http::verb::options, "*", {kHost}, std::nullopt, 403},
      // Pages.
      {"origin", http::verb::post, "/add", {kHost, kJson, {"Origin", "https://attacker.example"}}, 40, 403},
      {"null origin", http::verb::post, "/add", {kHost, kJson, {"Origin", "null"}}, 40, 403},
      {"our own origin",
       http::verb::get,
       "/status",
       {kHost, {"Origin", "http://127.0.0.1:8771"}},
       std::nullopt,
       403},
      {"cross-site",
       http::verb::get,
       "/status",
       {kHost, {"Sec-Fetch-Site", "cross-site"}},
       std::nullopt,
       403},
      {"same-site", http::verb::post, "/up", {kHost, kJson, {"Sec-Fetch-Site", "Same-Site"}}, 2, 403},
      // Paths and methods.
      {"unknown path", http::verb::get, "/admin", {kHost}, std::nullopt, 404},
      {"trailing slash", http::verb::get, "/status/", {kHost}, std::nullopt, 404},
      {"encoded path", http::verb::get, "/st%61tus", {kHost}, std::nullopt, 404},
      {"get on post", http::verb::get, "/add", {kHost}, std::nullopt, 405},
      {"post on get", http::verb::post, "/status", {kHost, kJson}, 2, 405},
      {"preflight", http::verb::options, "/add", {kHost}, std::nullopt, 405},
      {"head", http::verb::head, "/status", {kHost}, std::nullopt, 405},
      // Media type.
      {"no content type", http::verb::post, "/add", {kHost}, 40, 415},
      {"text/plain", http::verb::post, "/add", {kHost, {"Content-Type", "text/plain"}}, 40, 415},
      {"form",
       http::verb::post,
       "/add",
       {kHost, {"Content-Type", "application/x-www-form-urlencoded"}},
       40,
       415},
      {"multipart",
       http::verb::post,
       "/add",
       {kHost, {"Content-Type", "multipart/form-data; boundary=x"}},
       40,
       415},
      {"json suffix type",
       http::verb::post,
       "/add",
       {kHost, {"Content-Type", "application/json-seq"}},
       40,
       415},
      {"json in a parameter",
       http::verb::post,
       "/add",
       {kHost, {"Content-Type", "text/plain; a=application/json"}},
       40,
       415},
      {"two content types",
       http::verb::post,
       "/add",
       {kHost, kJson, {"Content-Type", "text/plain"}},
       40,
       415},
      // Size.
      {"over the cap", http::verb::post, "/add", {kHost, kJson}, kMaxBodyBytes + 1, 413},
  };
  for (const auto& c : cases) {
    http::request_header<> header;
    header.method(c.method);
    header.target(c.target);
    header.version(11);
    for (const auto& [name, value] : c.fields) header.insert(name, value);
    const Screening s = screenRequest(header, kPort, c.contentLength);
    EXPECT_EQ(s.status, c.expected) << c.name << ": " << s.error;
  }
}

TEST(HelperdRequestGuardTest, PassingRequestsCarryTheirRoute) {
  http::request_header<> header;
  header.method(http::verb::post);
  header.target("/pending-seeds");
  header.insert("Host", "localhost:8771");
  header.insert("Content-Type", "application/json");
  header.insert("Expect", "100-continue");
  const Screening s = screenRequest(header, kPort, 10);
  EXPECT_EQ(s.status, 0);
  EXPECT_EQ(s.route, Route::PendingSeeds);
  EXPECT_TRUE(s.expectsContinue);
}

TEST(HelperdRequestGuardTest, WrongMethodNamesTheAllowedOne) {
  http::request_header<> header;
  header.method(http::verb::delete_);
  header.target("/up");
  header.insert("Host", "127.0.0.1:8771");
  const Screening s = screenRequest(header, kPort, std::nullopt);
  EXPECT_EQ(s.status, 405);
  EXPECT_EQ(s.allow, "POST");
}

TEST(HelperdRequestGuardTest, AllowedPathStripsQueryAndChecksAuthority) {
  EXPECT_EQ(allowedPath("/status?a=b", kPort), std::optional<std::string_view>("/status"));
  EXPECT_EQ(allowedPath("HTTP://localhost:8771", kPort), std::optional<std::string_view>("/"));
  EXPECT_EQ(allowedPath("http://localhost:8771?x", kPort), std::optional<std::string_view>("/"));
  EXPECT_FALSE(allowedPath("http://localhost:8771@attacker.example/status", kPort));
  EXPECT_FALSE(allowedPath("status", kPort));
  EXPECT_FALSE(allowedPath("", kPort));
}

}  // namespace
}  // namespace vw::helperd
