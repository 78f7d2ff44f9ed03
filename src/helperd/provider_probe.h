#pragma once

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <memory>

namespace vw::helperd {

class ProviderCatalog;

// Decides "connected" for the providers of the providers file: a provider is
// connected while its endpoint accepts a TCP connection within `timeout`.
// A round checks every provider at once; a round asked for while one runs
// is folded into it.
class ProviderProbe {
 public:
  ProviderProbe(boost::asio::io_context& io, ProviderCatalog& catalog,
                std::chrono::steady_clock::duration timeout = std::chrono::seconds(3));
  ~ProviderProbe();

  void run();

 private:
  struct Round;
  boost::asio::io_context& io_;
  ProviderCatalog& catalog_;
  std::chrono::steady_clock::duration timeout_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::shared_ptr<int> pending_ = std::make_shared<int>(0);
};

}  // namespace vw::helperd
