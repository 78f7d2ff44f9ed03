// libFuzzer target for the helper's request handling: request bodies of every
// POST endpoint, and whole raw requests through the header screening.
//
// Input: the first byte picks what the rest is.
//   'a' /add, 'x' /remove, 'p' /pending-seeds, 'u' /up, 'o' /ui/open-options:
//   a body;
//   the same letters in upper case: the same, with every save failing;
//   'R': a raw HTTP request, parsed by Beast, screened, then handled;
//   any other byte picks a body endpoint by its value.
// Besides crashes and sanitizer reports it traps on a broken promise: a
// reply that is not a JSON object, a refused request that changed the state,
// a status record that stops being one.

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "helperd/base/log.h"
#include "helperd/control/control_api.h"
#include "helperd/control/request_guard.h"
#include "helperd/engine.h"
#include "helperd/helper.h"
#include "helperd/state/provider_catalog.h"
#include "helperd/state/state_store.h"

namespace {

using namespace vw::helperd;

class QuietLog final : public Log {
 public:
  void line(std::string_view) override {}
};

class InstantEngine final : public EngineControl {
 public:
  void up(int preferredPort, std::function<void(const EngineStatus&)> done) override {
    status_.running = true;
    status_.portOpen = true;
    status_.port = preferredPort != 0 ? preferredPort : 8790;
    ++generation_;
    done(status_);
  }
  void check(std::function<void()> done) override { done(); }
  void stop() override { status_ = {}; }
  EngineStatus status() const override { return status_; }
  std::uint64_t generation() const override { return generation_; }
  void setRoutes(RoutingInput) override {}
  EngineSnapshot snapshot() const override { return {}; }

 private:
  EngineStatus status_;
  std::uint64_t generation_ = 1;
};

void require(bool promise) {
  if (!promise) __builtin_trap();
}

constexpr std::uint16_t kPort = 8770;

struct World {
  World() {
    store.stored.sites["kept.example"] = SiteSettings{"de", "direct", 1, 1};
    store.stored.pendingSeeds = {{"kept.example"}, "kept.example"};
    helper.start();
  }
  QuietLog log;
  MemoryStateStore store;
  ProviderCatalog providers{"/nonexistent/veldway/providers.json", log};
  InstantEngine engine;
  Helper helper{HelperIdentity{"1.0.0", false, 1234, 1}, store, providers, engine, log, [] { return 2.0; }};
  ControlApi api{helper};
};

// Handles one body; checks what every reply promises.
void handleBody(World& world, Route route, std::string_view body) {
  const HelperState before = world.helper.state();
  const auto optionsBefore = world.helper.openOptionsRequests();
  int calls = 0;
  Reply reply;
  world.api.handle(route, body, [&](Reply r) {
    ++calls;
    reply = std::move(r);
  });
  require(calls == 1);
  const auto parsed = nlohmann::json::parse(reply.body, nullptr, false);
  require(parsed.is_object());
  if (reply.status != 200) {
    require(reply.status == 400 || reply.status == 500 || reply.status == 503);
    require(parsed["error"].is_string());
    require(world.helper.state() == before);
    require(world.helper.openOptionsRequests() == optionsBefore);
  }
  if (world.store.failSaves) require(world.helper.state() == before);
  require(world.store.failSaves || world.store.stored == world.helper.state());

  const auto status = nlohmann::json::parse(world.helper.statusBody(), nullptr, false);
  require(status.is_object() && status["app"] == "veldway");
  require(status["siteCount"] == world.helper.state().sites.size());
}

void handleRaw(World& world, std::string_view raw) {
  namespace http = boost::beast::http;
  http::request_parser<http::string_body> parser;
  parser.eager(true);
  parser.header_limit(8 * 1024);
  parser.body_limit(kMaxBodyBytes);
  boost::system::error_code ec;
  std::string_view rest = raw;
  while (!rest.empty() && !parser.is_done()) {
    const std::size_t used = parser.put(boost::asio::buffer(rest.data(), rest.size()), ec);
    if (ec == http::error::need_more) {
      ec = {};
      break;
    }
    if (ec || used == 0) break;
    rest.remove_prefix(used);
  }
  if (!parser.is_header_done()) return;
  const auto declared = parser.content_length();
  const Screening screening = screenRequest(
      parser.get().base(), kPort, declared ? std::optional<std::uint64_t>(*declared) : std::nullopt);
  if (screening.status != 0) {
    require(screening.status == 403 || screening.status == 404 || screening.status == 405 ||
            screening.status == 413 || screening.status == 415);
    return;
  }
  if (!parser.is_done() || ec) return;
  handleBody(world, screening.route, parser.get().body());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  World world;
  const char mode = static_cast<char>(data[0]);
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  static constexpr Route kBodyRoutes[] = {Route::Add, Route::Remove, Route::PendingSeeds, Route::Up,
                                          Route::OpenOptions};
  switch (mode) {
    case 'R':
      handleRaw(world, rest);
      return 0;
    case 'A':
    case 'P':
    case 'U':
    case 'O':
    case 'X':
      world.store.failSaves = true;
      break;
    default:
      break;
  }
  Route route = kBodyRoutes[static_cast<unsigned char>(mode) % std::size(kBodyRoutes)];
  switch (mode | 0x20) {  // lower case
    case 'a':
      route = Route::Add;
      break;
    case 'p':
      route = Route::PendingSeeds;
      break;
    case 'u':
      route = Route::Up;
      break;
    case 'o':
      route = Route::OpenOptions;
      break;
    case 'x':
      route = Route::Remove;
      break;
    default:
      break;
  }
  handleBody(world, route, rest);
  return 0;
}
