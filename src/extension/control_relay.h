#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>

#include "platform/http_client.h"

namespace vw {

// What the extension may ask the helper for, checked before anything is
// sent: one of a fixed set of (method, path) pairs, a body only where the
// path takes one and then a small JSON object. Everything else is refused
// with a reason. Pure, so the allow-list is tested on its own.
struct RelayRequest {
  enum class Target { Control, Engine };
  std::string method;
  std::string path;
  Target target = Target::Control;
  std::optional<std::string> body;  // JSON text, POSTs only
};

// The largest body the relay forwards; the extension's requests are a
// domain, a country and a provider id.
inline constexpr std::size_t kMaxRelayBodyBytes = 16 * 1024;
// The largest reply the relay hands back: it must fit in one native message
// (1 MiB) together with its envelope.
inline constexpr std::size_t kMaxRelayReplyBytes = 768 * 1024;

std::variant<RelayRequest, std::string> planRelayRequest(const nlohmann::json& message);

// Relays the extension's native messages to the helper's control interface
// (and the engine's PAC) on 127.0.0.1, the way the application finds the
// helper: the first port of 8770-8789 whose GET /status is the helper's own
// status record. The port is remembered and searched again when it stops
// answering.
//
// A message is {"id"?: any, "method": "GET"|"POST", "path": string,
// "body"?: object}; the reply is {"id", "status": HTTP status, "body": JSON
// or null} (for the PAC {"id", "status", "text"}), or {"id", "error": text,
// "status": 0} when it was refused or no helper answered. Exactly one reply
// per message.
class ControlRelay {
 public:
  // `fetch` performs one request synchronously and always returns (its own
  // time-out bounds it).
  using Fetch = std::function<HttpResponse(HttpRequest)>;
  explicit ControlRelay(Fetch fetch) : fetch_(std::move(fetch)) {}

  nlohmann::json handle(const nlohmann::json& message);

 private:
  std::optional<int> helperPort(bool searchAgain);
  // The helper's status record from `port`, when it is the helper.
  std::optional<nlohmann::json> statusAt(int port);
  nlohmann::json forwardToEngine(const nlohmann::json& id, const RelayRequest& request);

  Fetch fetch_;
  std::optional<int> port_;
};

}  // namespace vw
