// libFuzzer target for what proxy clients and upstream SOCKS5 servers send
// the engine: CONNECT authorities, absolute-form targets, SOCKS5 greetings,
// requests and replies. The first byte picks the parser. Whatever comes in,
// a parser never takes more than it was given, and what it yields is usable.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "helperd/engine/inbound/inbound.h"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

void checkTarget(const vw::helperd::Target& t) {
  require(!t.host.empty() && t.host.size() <= 255 && t.port != 0);
  require(t.host.find_first_of(" \r\n\t@/") == std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vw::helperd;
  if (size == 0) return 0;
  const std::span<const std::uint8_t> input(data + 1, size - 1);
  const std::string_view text(reinterpret_cast<const char*>(input.data()), input.size());
  switch (data[0] % 5) {
    case 0:
      for (const std::uint16_t defaultPort : {0, 80}) {
        if (const auto t = parseAuthority(text, defaultPort)) checkTarget(*t);
      }
      break;
    case 1:
      if (const auto t = parseAbsoluteHttp(text)) {
        checkTarget(t->target);
        require(!t->originForm.empty() && t->originForm.front() == '/');
        require(t->originForm.find('#') == std::string::npos);
        require(!t->hostHeader.empty());
      }
      break;
    case 2: {
      const auto g = parseSocksGreeting(input);
      require(g.consumed <= input.size());
      if (g.state == ParseState::Done) require(!g.methods.empty() && g.consumed == 2 + g.methods.size());
      break;
    }
    case 3: {
      const auto r = parseSocksRequest(input);
      require(r.consumed <= input.size());
      if (r.state == ParseState::Done) {
        require(r.target.port != 0 && !r.target.host.empty());
        // What we would send an upstream for it is something a server reads back.
        const auto again = socksConnectRequest(r.target);
        if (!again.empty()) require(parseSocksRequest(again).state == ParseState::Done);
      }
      break;
    }
    case 4: {
      const auto r = parseSocksReply(input);
      require(r.consumed <= input.size());
      if (r.state == ParseState::Done) require(r.consumed >= 4);
      break;
    }
  }
  return 0;
}
