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
    auto report = [this, alive = alive_, pending = pending_, attempt](const std::string& error) {
      --*pending;
      if (!*alive) return;
      const double now =
          std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
      catalog_.recordCheck(attempt->provider.id, attempt->provider.upstream(), now, error);
    };
    attempt->resolver.async_resolve(
        provider.host, std::to_string(provider.port),
        [timeout = timeout_, attempt, report](error_code ec, tcp::resolver::results_type results) {
          if (ec) return report("cannot resolve " + attempt->provider.host + ": " + ec.message());
          attempt->stream.expires_after(timeout);
          attempt->stream.async_connect(
              results, [attempt, report](error_code connectEc, const tcp::endpoint&) {
                error_code ignored;
                attempt->stream.socket().close(ignored);
                report(connectEc ? "cannot connect: " + connectEc.message() : std::string());
              });
        });
  }
}

}  // namespace vw::helperd
