/*
 * Maps a request's method and path to a control route, then checks a routed request's JSON body
 * and passes its fields to the Helper. The Helper's Outcome becomes an HTTP status and JSON body.
 * matchRoute runs on the request line first, and handle() runs with the route it found. Every
 * reply goes through `done`: at once for a bad body, or from the Helper's completion.
 */
#include "helperd/control/control_api.h"

#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "helperd/helper.h"

namespace vw::helperd {

using nlohmann::json;

RouteMatch matchRoute(std::string_view method, std::string_view path) {
  struct Entry {
    std::string_view path;
    std::string_view method;
    Route route;
  };
  static constexpr Entry kRoutes[] = {
      {"/status", "GET", Route::Status},
      {"/providers", "GET", Route::Providers},
      {"/add", "POST", Route::Add},
      {"/remove", "POST", Route::Remove},
      {"/up", "POST", Route::Up},
      {"/pending-seeds", "POST", Route::PendingSeeds},
      {"/ui/open-options", "POST", Route::OpenOptions},
      {"/providers/add", "POST", Route::ProviderAdd},
      {"/providers/remove", "POST", Route::ProviderRemove},
      {"/providers/check", "POST", Route::ProviderCheck},
      {"/providers/accept-host-key", "POST", Route::ProviderAcceptHostKey},
  };
  for (const auto& entry : kRoutes) {
    // Each path appears once, so the first path match decides. A known path with another method
    // yields WrongMethod and that entry's method for the Allow header: GET /add gives WrongMethod
    // with allow "POST".
    if (entry.path != path) continue;
    if (entry.method != method) return {RouteMatch::Kind::WrongMethod, entry.route, entry.method};
    return {RouteMatch::Kind::Found, entry.route, entry.method};
  }
  // An unknown path gets the default RouteMatch, NotFound.
  return {};
}

std::string errorBody(std::string_view error) {
  return json{{"ok", false}, {"error", std::string(error)}}.dump();
}

namespace {

Reply replyFor(const Outcome& outcome) {
  int status = 200;
  // The Outcome's body is sent as it is, whichever status its kind selects.
  switch (outcome.kind) {
    case Outcome::Kind::Ok:
      status = 200;
      break;
    case Outcome::Kind::Invalid:
      status = 400;
      break;
    case Outcome::Kind::NotSaved:
      status = 500;
      break;
    case Outcome::Kind::Unavailable:
      status = 503;
      break;
  }
  return {status, outcome.body.dump()};
}

Reply badRequest(std::string_view error) { return {400, errorBody(error)}; }

// A required or optional string member. Sets `error` for a wrong type, or
// for a missing required one.
std::optional<std::string_view> stringMember(const json& body, const char* name, bool required,
                                             std::string& error) {
  auto it = body.find(name);
  if (it == body.end()) {
    if (required) error = std::string("\"") + name + "\" is missing";
    return std::nullopt;
  }
  if (!it->is_string()) {
    error = std::string("\"") + name + "\" must be a string";
    return std::nullopt;
  }
  // The view points into the string inside `body`, so it is valid only while that JSON lives; in
  // handle() that is the local `request`, which lasts until handle() returns.
  return std::string_view(it->get_ref<const std::string&>());
}

}  // namespace

void ControlApi::handle(Route route, std::string_view body, std::function<void(Reply)> done) {
  // Status and Providers take no body, so they are answered before any parsing, whatever body
  // came.
  if (route == Route::Status) {
    done({200, helper_.statusBody()});
    return;
  }
  if (route == Route::Providers) {
    done({200, helper_.providersBody()});
    return;
  }

  // Depth is checked on the raw text before parsing, so a deeply nested body never reaches the
  // parser; a parse failure then comes back as a discarded value, not an exception.
  if (!jsonDepthWithin(body, kMaxJsonDepth)) {
    done(badRequest("body nests too deeply"));
    return;
  }
  const json request = json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (request.is_discarded()) {
    done(badRequest("body is not valid JSON"));
    return;
  }
  if (!request.is_object()) {
    done(badRequest("body must be a JSON object"));
    return;
  }

  std::string error;
  switch (route) {
    case Route::Add: {
      const auto domain = stringMember(request, "domain", true, error);
      // Each later member is read only while `error` is empty, so the reply names the first
      // problem: a body without "domain" and with a numeric "cc" gets "\"domain\" is missing".
      const auto cc = error.empty() ? stringMember(request, "cc", true, error) : std::nullopt;
      // An absent "provider" leaves `provider` empty without setting `error`.
      const auto provider = error.empty() ? stringMember(request, "provider", false, error) : std::nullopt;
      if (!error.empty()) {
        done(badRequest(error));
        return;
      }
      helper_.addSite(*domain, *cc, provider,
                      [done = std::move(done)](const Outcome& o) { done(replyFor(o)); });
      return;
    }
    case Route::Remove: {
      const auto domain = stringMember(request, "domain", true, error);
      if (!error.empty()) {
        done(badRequest(error));
        return;
      }
      helper_.removeSite(*domain, [done = std::move(done)](const Outcome& o) { done(replyFor(o)); });
      return;
    }
    case Route::PendingSeeds: {
      auto seeds = request.find("seeds");
      if (seeds == request.end() || !seeds->is_array()) {
        done(badRequest("\"seeds\" must be an array of strings"));
        return;
      }
      std::vector<std::string> list;
      list.reserve(seeds->size());
      // One non-string element refuses the whole request, with the same message as a missing or
      // non-array "seeds".
      for (const auto& seed : *seeds) {
        if (!seed.is_string()) {
          done(badRequest("\"seeds\" must be an array of strings"));
          return;
        }
        list.push_back(seed.get<std::string>());
      }
      const auto intent = stringMember(request, "intent", false, error);
      if (!error.empty()) {
        done(badRequest(error));
        return;
      }
      // A missing "intent" is passed on as an empty string.
      helper_.setPendingSeeds(std::move(list), std::string(intent.value_or("")),
                              [done = std::move(done)](const Outcome& o) { done(replyFor(o)); });
      return;
    }
    case Route::ProviderAdd:
      // No member is checked here; the whole object is passed on.
      helper_.addProvider(request, [done = std::move(done)](const Outcome& o) { done(replyFor(o)); });
      return;
    case Route::ProviderRemove:
    case Route::ProviderCheck: {
      const auto id = stringMember(request, "id", true, error);
      if (!error.empty()) {
        done(badRequest(error));
        return;
      }
      auto reply = [done = std::move(done)](const Outcome& o) { done(replyFor(o)); };
      if (route == Route::ProviderRemove) {
        helper_.removeProvider(*id, std::move(reply));
      } else {
        helper_.checkProvider(*id, std::move(reply));
      }
      return;
    }
    case Route::ProviderAcceptHostKey: {
      const auto id = stringMember(request, "id", true, error);
      const auto fingerprint =
          error.empty() ? stringMember(request, "fingerprint", true, error) : std::nullopt;
      if (!error.empty()) {
        done(badRequest(error));
        return;
      }
      helper_.acceptHostKey(*id, *fingerprint,
                            [done = std::move(done)](const Outcome& o) { done(replyFor(o)); });
      return;
    }
    case Route::OpenOptions:
      // This Outcome is returned directly, so `done` runs before handle() returns.
      done(replyFor(helper_.requestOpenOptions()));
      return;
    case Route::Up:
      helper_.bringUp([done = std::move(done)](const Outcome& outcome) { done(replyFor(outcome)); });
      return;
    // Both were answered at the top; they are listed so the switch names every Route.
    case Route::Status:
    case Route::Providers:
      break;
  }
}

}  // namespace vw::helperd
