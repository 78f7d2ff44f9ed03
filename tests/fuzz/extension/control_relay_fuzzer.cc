// libFuzzer target for the extension's control relay: whatever message the
// extension's side sends, the relay answers with one object, and what it
// sends on goes only to 127.0.0.1, only to the allowed paths, with a bounded
// body.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "extension/control_relay.h"
#include "extension/native_messaging.h"

namespace {

// Aborting makes libFuzzer record the input as a crash.
void check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "control relay fuzzer: %s\n", what);
    std::abort();
  }
}

const std::set<std::string> kAllowed = {"GET /status",          "GET /providers", "POST /add",
                                        "POST /remove",         "POST /up",       "GET /proxy.pac",
                                        "POST /ui/open-options"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto decoded =
      vw::native_messaging::decodeMessage(std::string_view(reinterpret_cast<const char*>(data), size));
  // Input that does not decode as a message never reaches the relay.
  if (!decoded.value) return 0;

  // Stands in for the network: every request the relay makes is checked here and answered as if
  // one app instance were running.
  vw::ControlRelay relay([](vw::HttpRequest request) {
    const std::string prefix = "http://127.0.0.1:";
    check(request.url.rfind(prefix, 0) == 0, "a request left loopback");
    std::string rest = request.url.substr(prefix.size());
    auto slash = rest.find('/');
    check(slash != std::string::npos, "a request without a path");
    std::string path = rest.substr(slash);
    int port = std::stoi(rest.substr(0, slash));
    if (path == "/status") {
      check(port >= 8770 && port <= 8789, "status asked outside the control ports");
      // Only 8771 answers; the rest of the 8770–8789 range refuses the connection.
      if (port != 8771) return vw::HttpResponse{0, std::nullopt, "Connection refused"};
      // The proxyPort here is why /proxy.pac is expected on 8790 while every other path goes to
      // 8771.
      return vw::HttpResponse{200, std::string(R"({"app":"veldway","running":true,"proxyPort":8790})"), ""};
    }
    // Method and path are joined as the set stores them, e.g. "POST /add".
    check(kAllowed.count(request.method + " " + path) == 1, "a request outside the allow-list");
    check(port == (path == "/proxy.pac" ? 8790 : 8771), "a request to an unexpected port");
    check(!request.body || request.body->size() <= vw::kMaxRelayBodyBytes, "an unbounded body");
    return vw::HttpResponse{200, std::string("{}"), ""};
  });
  nlohmann::json reply = relay.handle(*decoded.value);
  check(reply.is_object() && reply.contains("status"), "a reply without a status");
  // encodeFrame gives no value when the reply is too large for one frame.
  check(vw::native_messaging::encodeFrame(reply).has_value(), "a reply beyond the frame limit");
  return 0;
}
