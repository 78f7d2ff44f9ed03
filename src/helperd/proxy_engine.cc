#include "helperd/proxy_engine.h"

#include "helperd/log.h"
#include "helperd/self_check.h"

namespace vw::helperd {

ProxyEngine::ProxyEngine(boost::asio::io_context& io, Log& log, Options options, WallClock wallClock)
    : io_(io), log_(log), options_(std::move(options)), wallClock_(std::move(wallClock)) {}

ProxyEngine::~ProxyEngine() {
  *alive_ = false;
  if (proxy_) proxy_->stop();
}

void ProxyEngine::setSelfCheckTarget(std::uint16_t controlPort, int pid) {
  controlPort_ = controlPort;
  pid_ = pid;
}

void ProxyEngine::up(int preferredPort, std::function<void(const EngineStatus&)> done) {
  const bool healthy = status_.running && status_.trafficOk && proxy_ && proxy_->accepting();
  if (healthy) {
    // Nothing to repair: dropping the user's open connections would only hurt.
    selfCheck([this, done = std::move(done)] { done(status_); });
    return;
  }
  if (proxy_) {
    log_.line("engine: restarting the proxy");
    proxy_->stop();
    proxy_.reset();
  }
  auto proxy = std::make_unique<ForwardProxy>(io_, log_, options_.limits);
  std::string error;
  const std::uint16_t preferred =
      (preferredPort > 0 && preferredPort <= 65535) ? static_cast<std::uint16_t>(preferredPort) : 0;
  const auto port = proxy->listen(options_.ports, preferred, error);
  ++generation_;
  if (!port) {
    status_ = EngineStatus{};
    status_.fault = "no free proxy port in " + options_.ports.text() + " on 127.0.0.1 (" + error + ")";
    log_.line("engine: cannot start: " + status_.fault);
    done(status_);
    return;
  }
  proxy_ = std::move(proxy);
  proxy_->start([this](const std::string& why) { listenerFailed(why); });
  status_ = EngineStatus{};
  status_.running = true;
  status_.portOpen = true;
  status_.port = *port;
  log_.line("engine: proxy listening on 127.0.0.1:" + std::to_string(*port));
  selfCheck([this, done = std::move(done)] { done(status_); });
}

void ProxyEngine::check(std::function<void()> done) {
  if (!status_.running) {
    done();
    return;
  }
  selfCheck(std::move(done));
}

void ProxyEngine::selfCheck(std::function<void()> done) {
  if (!status_.running || controlPort_ == 0) {
    done();
    return;
  }
  const int port = status_.port;
  runSelfCheck(io_, static_cast<std::uint16_t>(port), controlPort_, pid_, options_.selfCheckTimeout,
               [this, alive = alive_, port, done = std::move(done)](bool ok, const std::string& why) {
                 if (!*alive) return;
                 // A check of a proxy that has since been replaced says nothing about the new one.
                 if (status_.running && status_.port == port) {
                   const bool wasOk = status_.lastCheckAt == 0 ? !ok : status_.lastCheckOk;
                   status_.lastCheckAt = wallClock_();
                   status_.lastCheckOk = ok;
                   status_.trafficOk = ok;
                   ++generation_;
                   if (!ok) {
                     log_.line("engine: self-check through the proxy failed: " + why);
                   } else if (!wasOk) {
                     log_.line("engine: self-check through the proxy passed");
                   }
                 }
                 done();
               });
}

void ProxyEngine::listenerFailed(const std::string& why) {
  status_.running = false;
  status_.portOpen = false;
  status_.fault = "proxy port " + std::to_string(status_.port) + " lost: " + why;
  status_.port = 0;
  ++generation_;
  log_.line("engine: " + status_.fault);
}

void ProxyEngine::stop() {
  if (proxy_) {
    proxy_->stop();
    proxy_.reset();
    log_.line("engine: stopped");
  }
  status_ = EngineStatus{};
  ++generation_;
}

}  // namespace vw::helperd
