#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <functional>
#include <string>

#include "helperd/inbound.h"
#include "helperd/provider_catalog.h"

namespace vw::helperd {

// One real check of a provider's way out: a tunnel through `upstream` to
// `target` (a site routed there, port 80), a HEAD request sent inside it,
// and at least one byte of reply carried back -- all within `timeout`.
// `done` is called exactly once, with why it failed when it did.
void runProviderCheck(boost::asio::any_io_executor executor, Upstream upstream, Target target,
                      std::chrono::steady_clock::duration timeout,
                      std::function<void(bool ok, const std::string& why)> done);

}  // namespace vw::helperd
