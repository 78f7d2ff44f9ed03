#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/common/json_depth.h"

namespace vw::helperd {

class Helper;

// The control interface's endpoints.
enum class Route {
  Status,
  Providers,
  Add,
  Remove,
  Up,
  PendingSeeds,
  OpenOptions,
  ProviderAdd,
  ProviderRemove,
  ProviderCheck,
  ProviderAcceptHostKey,
};

struct RouteMatch {
  enum class Kind { Found, NotFound, WrongMethod };
  Kind kind = Kind::NotFound;
  Route route = Route::Status;
  std::string_view allow;  // the method the path takes, for a 405's Allow header
};

// `path` without query. Exact matches only: "/status/" is not "/status".
RouteMatch matchRoute(std::string_view method, std::string_view path);

struct Reply {
  int status = 200;
  std::string body;  // a JSON object
};

// Request bodies larger than this are refused (413) before they are read.
inline constexpr std::uint64_t kMaxBodyBytes = 64 * 1024;
// Deeper JSON than this is refused as malformed (400).
inline constexpr int kMaxJsonDepth = 32;

// Turns a screened request's body into a helper operation and its outcome
// into a reply: 200 done, 400 malformed JSON or a wrong field, 500 not
// saved, 503 engine not up. Nothing here knows about sockets, so the fuzzer
// drives it directly.
class ControlApi {
 public:
  explicit ControlApi(Helper& helper) : helper_(helper) {}

  // `done` is called exactly once, possibly before handle() returns.
  void handle(Route route, std::string_view body, std::function<void(Reply)> done);

 private:
  Helper& helper_;
};

// {"ok":false,"error":...} as text.
std::string errorBody(std::string_view error);

}  // namespace vw::helperd
