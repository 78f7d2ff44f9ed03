/*
 * Checks each native message against a fixed allow-list and forwards it to the helper on a local
 * port, turning every outcome into exactly one JSON reply. handle runs planRelayRequest, then
 * either forwardToEngine for the PAC or a GET or POST to the remembered helper port, searching
 * once more when nothing answers. helperPort caches the port in port_, and statusAt confirms each
 * candidate by its status record. engineDistrust consults the optional distrust callback about the
 * record's proxyPort. RelayLogGate separately decides which error replies become log lines.
 */
#include "extension/control_relay.h"

#include <array>
#include <string_view>

#include "core/common/helper_requests.h"

namespace vw {
namespace {

using nlohmann::json;

struct Route {
  std::string_view method;
  std::string_view path;
  RelayRequest::Target target;
};

// Everything the extension needs, nothing more: reading the state, changing
// sites and providers, checking a provider, starting the engine, counting an
// options request, and the engine's PAC. Paths match exactly, so no query, fragment or other path gets
// through.
constexpr std::array kRoutes{
    Route{"GET", "/status", RelayRequest::Target::Control},
    Route{"GET", "/providers", RelayRequest::Target::Control},
    Route{"POST", "/add", RelayRequest::Target::Control},
    Route{"POST", "/remove", RelayRequest::Target::Control},
    Route{"POST", "/up", RelayRequest::Target::Control},
    Route{"POST", "/ui/open-options", RelayRequest::Target::Control},
    Route{"POST", "/providers/add", RelayRequest::Target::Control},
    Route{"POST", "/providers/remove", RelayRequest::Target::Control},
    Route{"POST", "/providers/check", RelayRequest::Target::Control},
    Route{"POST", "/providers/accept-host-key", RelayRequest::Target::Control},
    Route{"GET", "/proxy.pac", RelayRequest::Target::Engine},
};

// Bringing the engine up includes its self-check, and checking a provider a
// tunnel through it; everything else is quick.
const Duration kRequestTimeout = seconds(2.5);
const Duration kUpTimeout = seconds(10);

// Refusals carry status 0 so the extension can tell them from any HTTP status.
json refusal(const json& id, const std::string& reason) {
  return json{{"id", id}, {"status", 0}, {"error", reason}};
}

// A reply without a body always fits.
bool fitsReply(const HttpResponse& response) {
  return !response.body || response.body->size() <= kMaxRelayReplyBytes;
}

}  // namespace

// Checks run in order: object, method string, path string, allowed pair, body. The first failure
// becomes the reason.
std::variant<RelayRequest, std::string> planRelayRequest(const json& message) {
  if (!message.is_object()) return std::string("a request must be a JSON object");
  auto method = message.find("method");
  auto path = message.find("path");
  if (method == message.end() || !method->is_string()) return std::string("\"method\" must be a string");
  if (path == message.end() || !path->is_string()) return std::string("\"path\" must be a string");

  const Route* route = nullptr;
  for (const auto& r : kRoutes) {
    // Exact, case-sensitive match, so "get" or "/status?x=1" is refused.
    if (r.method == method->get_ref<const std::string&>() && r.path == path->get_ref<const std::string&>()) {
      route = &r;
      break;
    }
  }
  if (!route) {
    // Method and path are cut to 16 and 64 characters so a long value cannot bloat the refusal.
    return "not allowed: " + method->get<std::string>().substr(0, 16) + " " +
           path->get<std::string>().substr(0, 64);
  }

  RelayRequest request{std::string(route->method), std::string(route->path), route->target, std::nullopt};
  auto body = message.find("body");
  // An explicit null body counts as no body.
  bool hasBody = body != message.end() && !body->is_null();
  if (route->method == "GET") {
    if (hasBody) return std::string("a GET request has no body");
    return request;
  }
  if (hasBody && !body->is_object()) return std::string("\"body\" must be a JSON object");
  // A POST without a body sends "{}". The limit is measured on the compact dump, e.g. a 20000-byte
  // body is refused as exceeding 16384.
  std::string text = hasBody ? body->dump(-1, ' ', false, json::error_handler_t::strict) : "{}";
  if (text.size() > kMaxRelayBodyBytes) {
    return "body of " + std::to_string(text.size()) + " bytes exceeds " + std::to_string(kMaxRelayBodyBytes);
  }
  request.body = std::move(text);
  return request;
}

std::optional<json> ControlRelay::statusAt(int port) {
  HttpResponse response = fetch_(helperGet(port, "/status", kSupervisionTimeout));
  // An oversized reply is treated as not coming from the helper.
  if (!fitsReply(response)) return std::nullopt;
  return parseHelperStatus(response.body);
}

std::optional<int> ControlRelay::helperPort(bool searchAgain) {
  // A cached port is returned without any traffic. A search clears it first, so a failed search
  // leaves nothing cached, and the first port that answers wins.
  if (port_ && !searchAgain) return port_;
  port_.reset();
  for (int port : helperPortList()) {
    if (statusAt(port)) {
      port_ = port;
      break;
    }
  }
  return port_;
}

std::optional<std::string> ControlRelay::engineDistrust(const json& status) const {
  // Without a callback every engine port is accepted; a missing, non-integer or out-of-range
  // proxyPort has nothing to check.
  if (!distrust_ || !status.is_object()) return std::nullopt;
  auto proxyPort = status.find("proxyPort");
  if (proxyPort == status.end() || !proxyPort->is_number_integer()) return std::nullopt;
  const auto port = proxyPort->get<int64_t>();
  if (port < 1 || port > 65535) return std::nullopt;
  return distrust_(static_cast<int>(port));
}

json ControlRelay::forwardToEngine(const json& id, const RelayRequest& request) {
  // The engine's port is whatever the helper says now; it is never taken
  // from the extension.
  std::optional<json> status;
  // The first pass tries the cached port, the second searches all ports again; it stops at the
  // first status record.
  for (bool again : {false, true}) {
    auto port = helperPort(again);
    if (!port) break;
    if ((status = statusAt(*port))) break;
  }
  if (!status) return refusal(id, "The Veldway helper is not running.");
  auto proxyPort = status->find("proxyPort");
  // The engine port must also differ from the helper's own control port.
  if (proxyPort == status->end() || !proxyPort->is_number_integer() || proxyPort->get<int64_t>() < 1 ||
      proxyPort->get<int64_t>() > 65535 || proxyPort->get<int64_t>() == *port_) {
    return refusal(id, "The Veldway engine is not running.");
  }
  if (auto why = engineDistrust(*status))
    return refusal(id, "The Veldway engine's port is not yours: " + *why);
  // The path is the allow-listed PAC path, the only engine route.
  HttpResponse response = fetch_(helperGet(proxyPort->get<int>(), request.path, kRequestTimeout));
  if (response.statusCode == 0) return refusal(id, "The Veldway engine did not answer: " + response.error);
  if (!fitsReply(response)) return refusal(id, "The engine's reply is too large.");
  // The PAC goes back as text, unparsed.
  return json{{"id", id}, {"status", response.statusCode}, {"text", response.body.value_or("")}};
}

std::optional<std::string> RelayLogGate::lineFor(const json& reply, Clock::time_point now) {
  const auto error = reply.find("error");
  if (error == reply.end() || !error->is_string()) {
    // A success is logged only when it ends an error state.
    if (state_.empty()) return std::nullopt;
    state_.clear();
    repeats_ = 0;
    if (!withinBudget(now)) return std::nullopt;
    lastLogged_ = now;
    return std::string("Control relay: the helper answers again");
  }
  const auto& text = error->get_ref<const std::string&>();
  // The kind of error is what comes before the details (a port, a time).
  const std::string kind = text.substr(0, text.find(": "));
  if (kind == state_) {
    ++repeats_;
    // Repeats are counted even when suppressed, and the next recall line reports how many replies
    // it stands for.
    if (now - lastLogged_ < kRepeatEvery || !withinBudget(now)) return std::nullopt;
    lastLogged_ = now;
    const auto count = repeats_;
    repeats_ = 0;
    return "Control relay: " + text + " (still; " + std::to_string(count) + " more since the last line)";
  }
  // The new kind is recorded even when the budget refuses its line, so the change is not logged
  // later as new.
  state_ = kind;
  repeats_ = 0;
  if (!withinBudget(now)) return std::nullopt;
  lastLogged_ = now;
  return "Control relay: " + text;
}

bool RelayLogGate::withinBudget(Clock::time_point now) {
  // The window starts at the first line after a quiet spell. Within one minute the eleventh line
  // is refused.
  if (used_ == 0 || now - windowStart_ >= kWindow) {
    windowStart_ = now;
    used_ = 0;
  }
  if (used_ >= kBurst) return false;
  ++used_;
  return true;
}

json ControlRelay::handle(const json& message) {
  json id = message.is_object() && message.contains("id") ? message["id"] : json(nullptr);
  // The id is echoed only when it is an integer or a string; anything else becomes null.
  if (!id.is_null() && !id.is_number_integer() && !id.is_string()) id = nullptr;
  auto plan = planRelayRequest(message);
  if (auto* reason = std::get_if<std::string>(&plan)) return refusal(id, *reason);
  const auto& request = std::get<RelayRequest>(plan);
  if (request.target == RelayRequest::Target::Engine) return forwardToEngine(id, request);

  // These three paths can run the engine's self-check or a tunnel, so they get ten seconds instead
  // of 2.5.
  const Duration timeout = request.path == "/up" || request.path == "/providers/check" ||
                                   request.path == "/providers/accept-host-key"
                               ? kUpTimeout
                               : kRequestTimeout;
  HttpResponse response;
  for (bool again : {false, true}) {
    auto port = helperPort(again);
    if (!port) return refusal(id, "The Veldway helper is not running.");
    // The body is parsed again from the text planRelayRequest already produced and limited.
    response = request.body ? fetch_(helperPost(*port, request.path, json::parse(*request.body), timeout))
                            : fetch_(helperGet(*port, request.path, timeout));
    // A helper that went away (restarted on another port) is searched for
    // once more. A POST is sent again only when nothing reached the old port
    // (refused, or held by someone else now, to whom nothing is sent).
    if (response.statusCode != 0) break;
    // A POST is resent only after a connection error or a port now held by another user. Any other
    // failure, such as a timeout, may have reached the helper, so it is not repeated. A GET is
    // always retried.
    if (request.method == "POST" && response.error.find("onnect") == std::string::npos &&
        response.error.find("held by another user") == std::string::npos) {
      break;
    }
  }
  if (response.statusCode == 0) return refusal(id, "The Veldway helper did not answer: " + response.error);
  if (!fitsReply(response)) return refusal(id, "The helper's reply is too large.");
  // An unparseable body is handed back as null.
  json body = json::parse(response.body.value_or(""), nullptr, false);
  if (body.is_discarded()) body = nullptr;
  if (request.path == "/status") {
    // Only status replies are rewritten. A body that is not an object is never distrusted, so the
    // fields below are set on an object.
    if (auto why = engineDistrust(body)) {
      // The sites stay held back (the extension's closed PAC) rather than
      // go to whoever took the engine's port.
      body["proxyPort"] = nullptr;
      body["running"] = false;
      body["needsAttention"] = true;
      if (!body.contains("problems") || !body["problems"].is_array()) body["problems"] = json::array();
      body["problems"].push_back("the engine's " + *why);
    }
  }
  return json{{"id", id}, {"status", response.statusCode}, {"body", std::move(body)}};
}

}  // namespace vw
