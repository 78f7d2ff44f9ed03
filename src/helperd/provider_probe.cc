#include "helperd/provider_probe.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "helperd/provider_catalog.h"

namespace vw::helperd {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

struct Attempt : std::enable_shared_from_this<Attempt> {
  Attempt(asio::io_context& io, Provider provider)
      : resolver(io), stream(io), provider(std::move(provider)) {}
  tcp::resolver resolver;
  boost::beast::tcp_stream stream;
  Provider provider;
};

}  // namespace

ProviderProbe::ProviderProbe(asio::io_context& io, ProviderCatalog& catalog,
                             std::chrono::steady_clock::duration timeout)
    : io_(io), catalog_(catalog), timeout_(timeout) {}

ProviderProbe::~ProviderProbe() { *alive_ = false; }

void ProviderProbe::run() {
  if (*pending_ > 0) return;
  for (const auto& provider : catalog_.providers()) {
    if (provider.builtIn || provider.host.empty()) continue;
    ++*pending_;
    auto attempt = std::make_shared<Attempt>(io_, provider);
    auto report = [this, alive = alive_, pending = pending_, attempt](bool connected) {
      --*pending;
      if (!*alive) return;
      catalog_.setConnected(attempt->provider.id, attempt->provider.host, attempt->provider.port, connected);
    };
    attempt->resolver.async_resolve(
        provider.host, std::to_string(provider.port),
        [timeout = timeout_, attempt, report](error_code ec, tcp::resolver::results_type results) {
          if (ec) return report(false);
          attempt->stream.expires_after(timeout);
          attempt->stream.async_connect(results,
                                        [attempt, report](error_code connectEc, const tcp::endpoint&) {
                                          error_code ignored;
                                          attempt->stream.socket().close(ignored);
                                          report(!connectEc);
                                        });
        });
  }
}

}  // namespace vw::helperd
