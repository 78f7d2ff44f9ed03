#include "helperd/net/port_range.h"

#include <vector>

namespace vw::helperd {

namespace asio = boost::asio;
using asio::ip::tcp;

std::optional<std::uint16_t> listenOnFirstFree(tcp::acceptor& acceptor, PortRange range,
                                               std::uint16_t preferred, std::string& error) {
  std::vector<std::uint16_t> candidates;
  if (preferred != 0) candidates.push_back(preferred);
  // An unsigned counter lets a range that ends at 65535 still end. Preferred 8795 in 8790-8799
  // gives 8795, then 8790 to 8794, then 8796 to 8799.
  for (unsigned p = range.first; p <= range.last; ++p) {
    if (p != preferred) candidates.push_back(static_cast<std::uint16_t>(p));
  }
  const auto loopback = asio::ip::make_address_v4("127.0.0.1");
  for (const std::uint16_t port : candidates) {
    boost::system::error_code ec;
    if (acceptor.is_open()) acceptor.close(ec);
    acceptor.open(tcp::v4(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(tcp::endpoint(loopback, port), ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) return port;
    error = "127.0.0.1:" + std::to_string(port) + ": " + ec.message();
    acceptor.close(ec);
  }
  return std::nullopt;
}

}  // namespace vw::helperd
