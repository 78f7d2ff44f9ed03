#pragma once

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace vw::helperd {

// One real round trip through the engine's proxy, shaped like a browser's
// https traffic: CONNECT 127.0.0.1:<controlPort> through the proxy, then
// GET /status inside the tunnel, which must come back as this helper's own
// status record (same pid). The proxy refuses loopback destinations to
// everyone else; the CONNECT carries `token` (in kSelfCheckHeader) so that
// this one round trip may reach the control port. `done` is called exactly once, with why it
// failed when it did; the whole check is bounded by `timeout`.
void runSelfCheck(boost::asio::io_context& io, std::uint16_t proxyPort, std::uint16_t controlPort,
                  int expectedPid, std::string token, std::chrono::steady_clock::duration timeout,
                  std::function<void(bool ok, const std::string& why)> done);

}  // namespace vw::helperd
