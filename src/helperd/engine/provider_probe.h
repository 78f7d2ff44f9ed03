#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <functional>
#include <string>

#include "helperd/state/provider_catalog.h"

namespace vw::helperd {

// The destination a provider check asks its upstream for: a name under a
// top-level domain reserved never to exist (RFC 6761), so no one browses it,
// no chosen site ever sees a check, and the upstream answers without going
// anywhere.
inline constexpr std::string_view kProviderCheckHost = "veldway-check.invalid";
inline constexpr std::uint16_t kProviderCheckPort = 443;

// One real check of a provider's way out, without a request to any site: a
// connection to `upstream`, its handshake, and its answer to a tunnel
// request for kProviderCheckHost -- an HTTP upstream's reply to CONNECT
// (anything but 407), or a SOCKS5 upstream's acceptance of the client (and
// its login) -- all within `timeout`. What the upstream then says about the
// made-up destination does not matter. `done` is called exactly once, with
// why it failed when it did.
void runProviderCheck(boost::asio::any_io_executor executor, Upstream upstream,
                      std::chrono::steady_clock::duration timeout,
                      std::function<void(bool ok, const std::string& why)> done);

}  // namespace vw::helperd
