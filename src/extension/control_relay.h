#pragma once

#include <chrono>
#include <cstdint>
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
//
// The engine's port in the helper's status record is passed on only while
// this user's own socket listens there: otherwise the record goes to the
// extension with "proxyPort" null, "running" false and the reason among its
// "problems", and the PAC is not fetched, so that the browser is never
// pointed at another account's listener.
class ControlRelay {
 public:
  // `fetch` performs one request synchronously and always returns (its own
  // time-out bounds it).
  using Fetch = std::function<HttpResponse(HttpRequest)>;
  // Why 127.0.0.1:port may not be trusted as this user's (another user
  // listens there, or its owner could not be found out); nothing when it
  // may (this user's socket, or nothing listening).
  using PortDistrust = std::function<std::optional<std::string>(int port)>;
  explicit ControlRelay(Fetch fetch, PortDistrust distrust = {})
      : fetch_(std::move(fetch)), distrust_(std::move(distrust)) {}

  nlohmann::json handle(const nlohmann::json& message);

 private:
  std::optional<int> helperPort(bool searchAgain);
  // The helper's status record from `port`, when it is the helper.
  std::optional<nlohmann::json> statusAt(int port);
  nlohmann::json forwardToEngine(const nlohmann::json& id, const RelayRequest& request);
  // Why the record's engine port may not be used, if it may not.
  std::optional<std::string> engineDistrust(const nlohmann::json& status) const;

  Fetch fetch_;
  PortDistrust distrust_;
  std::optional<int> port_;
};

// Which of the relay's error replies go to the system log. The extension
// asks for the helper's status every few seconds, so a helper that is down
// would otherwise write a line each time: a change of state is logged once
// (the helper gone, answering again, another kind of error), a state that
// lasts is recalled at most every `kRepeatEvery` with the count of replies
// it stood for, and no more than `kBurst` lines go out per `kWindow`
// whatever happens. Time comes from the caller.
class RelayLogGate {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::minutes kRepeatEvery{10};
  static constexpr int kBurst = 10;
  static constexpr std::chrono::minutes kWindow{1};

  // The line to log for `reply` (one the relay sends), if any.
  std::optional<std::string> lineFor(const nlohmann::json& reply, Clock::time_point now);

 private:
  bool withinBudget(Clock::time_point now);

  std::string state_;  // the kind of the last error, empty while replies succeed
  Clock::time_point lastLogged_{};
  std::uint64_t repeats_ = 0;
  Clock::time_point windowStart_{};
  int used_ = 0;
};

}  // namespace vw
