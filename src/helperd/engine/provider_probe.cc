/*
 * Checks one provider's upstream by asking the connector for a tunnel to kProviderCheckHost, then
 * reduces the connector's outcome to pass or fail with a reason.
 */
#include "helperd/engine/provider_probe.h"

#include <boost/asio/ip/tcp.hpp>

#include "helperd/engine/upstream/connector.h"

namespace vw::helperd {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

void runProviderCheck(asio::any_io_executor executor, Upstream upstream,
                      std::chrono::steady_clock::duration timeout,
                      std::function<void(bool, const std::string&)> done) {
  ConnectRequest request{upstream, Target{std::string(kProviderCheckHost), kProviderCheckPort}, true,
                         timeout};
  // The connector keeps itself alive until it reports; nothing here needs to hold it.
  startConnect(std::move(executor), std::move(request), nullptr,
               [upstream, done = std::move(done)](ConnectOutcome outcome, tcp::socket socket) {
                 error_code ignored;
                 socket.close(ignored);
                 // The socket is closed at once because only the handshake's outcome matters. An
                 // upstream that accepted the client passes even when the connection then failed.
                 if (outcome.failure == ConnectFailure::None || outcome.upstreamAccepted)
                   return done(true, {});
                 // A timeout gets its own message naming the upstream; any other failure passes on
                 // the connector's error text.
                 if (outcome.failure == ConnectFailure::Timeout)
                   return done(false, "no answer from " + upstreamText(upstream) + " within the time limit");
                 done(false, outcome.error);
               });
}

}  // namespace vw::helperd
