// The extension's control relay: what it lets through to the helper, how it
// finds the helper, and that nothing else is reachable through it.
#include "extension/control_relay.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace vw {
namespace {

using nlohmann::json;

// Each message is planned alone: an exact method and path pair from the allowed set yields a
// RelayRequest, and anything else yields the other alternative. POST bodies are re-serialised
// compactly with sorted keys, so for /add the fields come out cc then domain. A POST with no body
// sends {}, and a GET must carry no body field at all.
TEST(ControlRelayPlan, LetsThroughOnlyTheExtensionsOwnRequests) {
  struct Case {
    const char* message;
    bool allowed;
    const char* body;  // the body sent, when allowed and a POST
  };
  // Allowed paths match only as written: a query string, a trailing slash, a scheme-relative or
  // absolute URL, or a lower-case method all fail. The same rejection applies to a right path with
  // the wrong method.
  const std::vector<Case> cases = {
      {R"({"method":"GET","path":"/status"})", true, nullptr},
      {R"({"method":"GET","path":"/providers"})", true, nullptr},
      {R"({"method":"GET","path":"/proxy.pac"})", true, nullptr},
      {R"({"method":"POST","path":"/add","body":{"domain":"a.example","cc":"nl"}})", true,
       R"({"cc":"nl","domain":"a.example"})"},
      {R"({"method":"POST","path":"/remove","body":{"domain":"a.example"}})", true,
       R"({"domain":"a.example"})"},
      {R"({"method":"POST","path":"/up"})", true, "{}"},
      {R"({"method":"POST","path":"/ui/open-options","body":{}})", true, "{}"},
      {R"({"method":"POST","path":"/providers/add","body":{"id":"nl1","proxy":"tor"}})", true,
       R"({"id":"nl1","proxy":"tor"})"},
      {R"({"method":"POST","path":"/providers/remove","body":{"id":"nl1"}})", true, R"({"id":"nl1"})"},
      {R"({"method":"POST","path":"/providers/check","body":{"id":"nl1"}})", true, R"({"id":"nl1"})"},
      {R"({"method":"POST","path":"/providers/accept-host-key","body":{"id":"de1","fingerprint":"SHA256:x"}})",
       true, R"({"fingerprint":"SHA256:x","id":"de1"})"},
      {R"({"method":"GET","path":"/providers/add"})", false, nullptr},
      // Other paths and methods of the helper, and variations of allowed ones.
      {R"({"method":"POST","path":"/pending-seeds","body":{"seeds":[]}})", false, nullptr},
      {R"({"method":"GET","path":"/status?x=1"})", false, nullptr},
      {R"({"method":"GET","path":"/status/"})", false, nullptr},
      {R"({"method":"GET","path":"//127.0.0.1:8771/status"})", false, nullptr},
      {R"({"method":"GET","path":"http://example.com/"})", false, nullptr},
      {R"({"method":"get","path":"/status"})", false, nullptr},
      {R"({"method":"POST","path":"/status"})", false, nullptr},
      {R"({"method":"GET","path":"/add"})", false, nullptr},
      {R"({"method":"DELETE","path":"/add"})", false, nullptr},
      // Malformed messages.
      {R"([])", false, nullptr},
      {R"({"path":"/status"})", false, nullptr},
      {R"({"method":"GET"})", false, nullptr},
      {R"({"method":1,"path":"/status"})", false, nullptr},
      {R"({"method":"GET","path":"/status","body":{}})", false, nullptr},
      {R"({"method":"POST","path":"/add","body":"domain=a.example"})", false, nullptr},
      {R"({"method":"POST","path":"/add","body":[1]})", false, nullptr},
  };
  for (const auto& c : cases) {
    auto plan = planRelayRequest(json::parse(c.message));
    auto* request = std::get_if<RelayRequest>(&plan);
    // Streaming the message into the expectation names which case failed.
    EXPECT_EQ(request != nullptr, c.allowed) << c.message;
    if (!request) continue;
    if (c.body) {
      ASSERT_TRUE(request->body.has_value()) << c.message;
      EXPECT_EQ(*request->body, c.body) << c.message;
    } else {
      EXPECT_FALSE(request->body.has_value()) << c.message;
    }
  }
}

// The bound covers the serialised body. A domain of kMaxRelayBodyBytes characters, plus its key
// and quotes, is over it, while a thousand characters fit. A refusal comes back as the string
// alternative.
TEST(ControlRelayPlan, RefusesBodiesBeyondTheBound) {
  json big = {
      {"method", "POST"}, {"path", "/add"}, {"body", {{"domain", std::string(kMaxRelayBodyBytes, 'a')}}}};
  EXPECT_TRUE(std::holds_alternative<std::string>(planRelayRequest(big)));
  json fits = {{"method", "POST"}, {"path", "/add"}, {"body", {{"domain", std::string(1000, 'a')}}}};
  EXPECT_TRUE(std::holds_alternative<RelayRequest>(planRelayRequest(fits)));
}

// Ports on 127.0.0.1 and what they answer; every request is recorded.
class FakeLoopback {
 public:
  // Port, then "METHOD path", then the canned reply. A port missing from the map answers like a
  // refused connection, with status 0 and an error text. A known port with an unknown route
  // answers 404.
  std::map<int, std::map<std::string, HttpResponse>> ports;
  // Every request in call order, so tests can check exactly which URLs were tried.
  std::vector<HttpRequest> seen;

  ControlRelay::Fetch fetch() {
    return [this](HttpRequest request) {
      seen.push_back(request);
      const std::string prefix = "http://127.0.0.1:";
      // Every request must target the loopback prefix. The port is parsed from the digits that
      // follow it, and the path is taken from the first slash on.
      EXPECT_EQ(request.url.rfind(prefix, 0), 0u) << request.url;
      std::string rest = request.url.substr(prefix.size());
      int port = std::stoi(rest);
      std::string path = rest.substr(rest.find('/'));
      auto p = ports.find(port);
      if (p == ports.end()) return HttpResponse{0, std::nullopt, "Failed to connect: Connection refused"};
      auto r = p->second.find(request.method + " " + path);
      if (r == p->second.end()) return HttpResponse{404, std::string(R"({"ok":false})"), ""};
      return r->second;
    };
  }
  // Registers a helper on port whose /status reply is status plus the app value the relay
  // identifies the helper by.
  void helperAt(int port, json status) {
    status["app"] = "veldway";
    ports[port]["GET /status"] = HttpResponse{200, status.dump(), ""};
  }
  std::vector<std::string> urls() const {
    std::vector<std::string> out;
    for (const auto& r : seen) out.push_back(r.method + " " + r.url);
    return out;
  }
};

// Discovery walks ports upward from 8770. Here 8770 answers with another app, 8771 is closed and
// 8772 identifies itself, giving three probes before the POST. The second call makes a single
// request to 8772, so the found port is kept between calls.
TEST(ControlRelay, FindsTheHelperAsTheApplicationDoesAndRemembersIt) {
  FakeLoopback net;
  net.ports[8770]["GET /status"] = HttpResponse{200, R"({"app":"something else"})", ""};
  net.helperAt(8772, {{"running", false}});
  net.ports[8772]["POST /add"] = HttpResponse{200, R"({"ok":true,"siteCount":1})", ""};
  ControlRelay relay(net.fetch());

  json reply = relay.handle(
      {{"id", 7}, {"method", "POST"}, {"path", "/add"}, {"body", {{"domain", "a.example"}, {"cc", "nl"}}}});
  // The reply carries the message's id, the helper's HTTP status, and its body parsed as JSON.
  EXPECT_EQ(reply, json({{"id", 7}, {"status", 200}, {"body", {{"ok", true}, {"siteCount", 1}}}}));
  ASSERT_EQ(net.seen.size(), 4u);
  EXPECT_EQ(net.urls(),
            (std::vector<std::string>{"GET http://127.0.0.1:8770/status", "GET http://127.0.0.1:8771/status",
                                      "GET http://127.0.0.1:8772/status", "POST http://127.0.0.1:8772/add"}));
  const auto& post = net.seen.back();
  EXPECT_EQ(*post.body, R"({"cc":"nl","domain":"a.example"})");
  // The relayed POST carries exactly one header, declaring a JSON body.
  EXPECT_EQ(post.headers,
            (std::vector<std::pair<std::string, std::string>>{{"Content-Type", "application/json"}}));

  net.seen.clear();
  relay.handle({{"id", 8}, {"method", "GET"}, {"path", "/status"}});
  EXPECT_EQ(net.urls(), std::vector<std::string>{"GET http://127.0.0.1:8772/status"});
}

// Once the remembered port stops answering, the relay scans again and finds the helper at 8775.
// With no helper anywhere, the reply has status 0, keeps even a string id unchanged, and explains
// in error.
TEST(ControlRelay, SearchesAgainWhenTheHelperMoved) {
  FakeLoopback net;
  net.helperAt(8770, {});
  ControlRelay relay(net.fetch());
  EXPECT_EQ(relay.handle({{"method", "GET"}, {"path", "/status"}})["status"], 200);

  net.ports.clear();
  net.helperAt(8775, {{"pid", 2}});
  json reply = relay.handle({{"method", "GET"}, {"path", "/status"}});
  EXPECT_EQ(reply["status"], 200);
  EXPECT_EQ(reply["body"]["pid"], 2);

  net.ports.clear();
  reply = relay.handle({{"id", "x"}, {"method", "POST"}, {"path", "/up"}});
  EXPECT_EQ(reply["status"], 0);
  EXPECT_EQ(reply["id"], "x");
  EXPECT_EQ(reply["error"], "The Veldway helper is not running.");
}

// The PAC is fetched from the proxyPort named in the helper's status; the port field in the
// message is ignored. A non-JSON reply is returned under text instead of body.
TEST(ControlRelay, ThePacComesFromTheEnginePortTheHelperNames) {
  FakeLoopback net;
  net.helperAt(8770, {{"running", true}, {"proxyPort", 8790}});
  net.ports[8790]["GET /proxy.pac"] = HttpResponse{200, std::string("function FindProxyForURL(u, h) {}"), ""};
  ControlRelay relay(net.fetch());
  json reply = relay.handle({{"id", 1}, {"method", "GET"}, {"path", "/proxy.pac"}, {"port", 8771}});
  EXPECT_EQ(reply, json({{"id", 1}, {"status", 200}, {"text", "function FindProxyForURL(u, h) {}"}}));
  EXPECT_EQ(net.seen.back().url, "http://127.0.0.1:8790/proxy.pac");

  // No engine port (stopped), or one that is the control port itself: nothing is fetched.
  for (json port : {json(nullptr), json(8770), json("8790"), json(70000)}) {
    // Re-registering replaces the status reply at 8770. Besides null and the control port itself,
    // a string port and a port above 65535 are also refused.
    net.helperAt(8770, {{"running", true}, {"proxyPort", port}});
    net.seen.clear();
    reply = relay.handle({{"method", "GET"}, {"path", "/proxy.pac"}});
    EXPECT_EQ(reply["status"], 0) << port;
    // Only status probes at the control port may appear; no PAC fetch is attempted anywhere else.
    for (const auto& r : net.seen) EXPECT_EQ(r.url, "http://127.0.0.1:8770/status") << port;
  }
}

// A refused path is answered locally with status 0 and the message's id, before any discovery
// probe. A helper reply one byte longer than kMaxRelayReplyBytes is dropped and replaced by an
// error.
TEST(ControlRelay, RefusedRequestsReachNothingAndOversizedRepliesAreNotPassedOn) {
  FakeLoopback net;
  net.helperAt(8770, {});
  ControlRelay relay(net.fetch());
  json reply =
      relay.handle({{"id", 3}, {"method", "POST"}, {"path", "/pending-seeds"}, {"body", json::object()}});
  EXPECT_EQ(reply["status"], 0);
  EXPECT_EQ(reply["id"], 3);
  // Not even the /status probe runs for a refused request.
  EXPECT_TRUE(net.seen.empty());

  net.ports[8770]["GET /providers"] = HttpResponse{200, std::string(kMaxRelayReplyBytes + 1, ' '), ""};
  reply = relay.handle({{"method", "GET"}, {"path", "/providers"}});
  EXPECT_EQ(reply["status"], 0);
  EXPECT_EQ(reply["error"], "The helper's reply is too large.");
}

}  // namespace
}  // namespace vw

namespace vw {
namespace {

// The relay's log while the extension polls every two seconds: a helper
// that is down for half an hour, comes back, then goes again.
TEST(RelayLogGate, LogsAChangeOfStateOnceThenAReminderNowAndThen) {
  RelayLogGate gate;
  // A fixed start time keeps the gate's intervals independent of the real clock.
  auto now = RelayLogGate::Clock::time_point{} + std::chrono::hours(1);
  const json down = {{"id", 1}, {"status", 0}, {"error", "The Veldway helper is not running."}};
  const json up = {{"id", 1}, {"status", 200}, {"body", {{"app", "veldway"}}}};
  std::vector<std::string> lines;
  // Feeds the same reply times times, advancing now by every after each call, and keeps the lines
  // the gate lets through.
  auto poll = [&](const json& reply, std::chrono::seconds every, int times) {
    for (int i = 0; i < times; ++i, now += every) {
      if (auto line = gate.lineFor(reply, now)) lines.push_back(*line);
    }
  };
  poll(up, std::chrono::seconds(2), 10);
  // A helper that answers from the start is not a change of state, so nothing is logged.
  EXPECT_TRUE(lines.empty());
  poll(down, std::chrono::seconds(2), 900);  // 30 minutes
  // Over 900 failed polls two seconds apart, the first line is followed by reminders. The second
  // line counts 300 repeats, so the test expects one reminder per 300 polls, about every ten
  // minutes.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "Control relay: The Veldway helper is not running.");
  EXPECT_EQ(lines[1],
            "Control relay: The Veldway helper is not running. (still; 300 more since the last line)");
  poll(up, std::chrono::seconds(2), 5);
  ASSERT_EQ(lines.size(), 4u);
  // Recovery is itself a change of state and is logged once, with its own wording.
  EXPECT_EQ(lines[3], "Control relay: the helper answers again");
  // Details after ": " (a port, a time) do not make a new state.
  const json slow1 = {{"status", 0}, {"error", "The Veldway helper did not answer: timed out after 2500 ms"}};
  const json slow2 = {{"status", 0}, {"error", "The Veldway helper did not answer: timed out after 2501 ms"}};
  poll(slow1, std::chrono::seconds(2), 1);
  poll(slow2, std::chrono::seconds(2), 1);
  // The two timeouts differ only after ": ", so they count as one state and just the first is
  // logged.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[4], "Control relay: " + slow1["error"].get<std::string>());
}

// Whatever mix of errors, no more than a burst of lines per minute.
TEST(RelayLogGate, AlternatingErrorsStayWithinTheBurst) {
  RelayLogGate gate;
  auto now = RelayLogGate::Clock::time_point{} + std::chrono::hours(1);
  int logged = 0;
  // 600 polls 100 ms apart alternate between two different errors, each poll a change of state.
  // Yet only kBurst lines pass in that minute.
  for (int i = 0; i < 600; ++i, now += std::chrono::milliseconds(100)) {  // one minute
    const json reply = {{"status", 0},
                        {"error", i % 2 ? "not allowed: GET /x" : "a request must be a JSON object"}};
    logged += gate.lineFor(reply, now).has_value();
  }
  EXPECT_EQ(logged, RelayLogGate::kBurst);
}

// A status record whose engine port is not this user's reaches the
// extension without it, and the PAC is not fetched from there.
TEST(ControlRelay, AnEnginePortHeldByAnotherUserIsNotPassedOn) {
  FakeLoopback loopback;
  loopback.helperAt(8770, {{"running", true}, {"proxyPort", 8790}});
  loopback.ports[8790]["GET /proxy.pac"] = {200, "function FindProxyForURL(){return \"DIRECT\";}", ""};
  // The second constructor argument is asked about the engine port; returning text means the port
  // is held by someone else, and nullopt means it is fine.
  ControlRelay relay(loopback.fetch(), [](int port) -> std::optional<std::string> {
    if (port == 8790) return std::string("port 8790 is held by another user (uid 1001)");
    return std::nullopt;
  });
  const json status = relay.handle({{"id", 1}, {"method", "GET"}, {"path", "/status"}});
  EXPECT_EQ(status["status"], 200);
  // The status body is rewritten before it is passed on: proxyPort becomes null, running becomes
  // false, and the check's text, prefixed with "the engine's", is listed under problems.
  EXPECT_TRUE(status["body"]["proxyPort"].is_null()) << status.dump();
  EXPECT_EQ(status["body"]["running"], false);
  EXPECT_EQ(status["body"]["problems"],
            json::array({"the engine's port 8790 is held by another user (uid 1001)"}));
  const json pac = relay.handle({{"id", 2}, {"method", "GET"}, {"path", "/proxy.pac"}});
  EXPECT_EQ(pac["status"], 0);
  // The PAC request fails, and its error includes the check's text.
  EXPECT_NE(pac.value("error", "").find("port 8790 is held by another user (uid 1001)"), std::string::npos);
  // No request, probe or PAC fetch ever reaches the refused port.
  for (const auto& r : loopback.seen) EXPECT_EQ(r.url.find(":8790"), std::string::npos) << r.url;
}

}  // namespace
}  // namespace vw
