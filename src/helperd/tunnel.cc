/*
 * Relays bytes between a client socket and an upstream socket, with one pump loop per direction:
 * read up to 16 KiB, write all of it to the other side, then read again. start registers the
 * tunnel with the connection registry, writes any pending bytes to each side first, then starts
 * the loops. Every pending handler holds a shared_ptr, which keeps the object, its sockets and its
 * buffers alive. close can be called any number of times; it closes both sockets and cancels the
 * idle timer, so pending operations end with errors and the last handler releases the object,
 * whose destructor leaves the registry.
 */
#include "helperd/tunnel.h"

#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <memory>

namespace vw::helperd {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr std::size_t kChunk = 16 * 1024;

class Tunnel : public std::enable_shared_from_this<Tunnel> {
 public:
  Tunnel(tcp::socket client, tcp::socket upstream, std::string initial, ConnectionRegistryPtr registry,
         TunnelOptions options)
      : client_(std::move(client)),
        upstream_(std::move(upstream)),
        initial_(std::move(initial)),
        registry_(std::move(registry)),
        options_(std::move(options)),
        idle_(client_.get_executor()) {}

  ~Tunnel() { registry_->remove(id_); }

  void start() {
    std::weak_ptr<Tunnel> weak = shared_from_this();
    // The registry gets a weak_ptr, so it can close the tunnel without keeping it alive.
    id_ = registry_->add([weak] {
      if (auto self = weak.lock()) self->close();
    });
    touch();
    watchIdle();
    // Upstream to client always runs; the other way only for a tunnel.
    if (!options_.toClient.empty()) {
      asio::async_write(client_, asio::buffer(options_.toClient),
                        [self = shared_from_this()](error_code ec, std::size_t n) {
                          if (ec) return self->close();
                          self->count(false, n);
                          self->pump(self->upstream_, self->client_, self->upToClient_, self->upDone_);
                        });
    } else {
      pump(upstream_, client_, upToClient_, upDone_);
    }
    if (!options_.bothWays) {
      // One-way mode never reads from the client, so that direction counts as done from the start.
      clientDone_ = true;
    } else if (!initial_.empty()) {
      asio::async_write(upstream_, asio::buffer(initial_),
                        [self = shared_from_this()](error_code ec, std::size_t n) {
                          if (ec) return self->close();
                          self->count(true, n);
                          self->initial_.clear();
                          self->pump(self->client_, self->upstream_, self->clientToUp_, self->clientDone_);
                        });
    } else {
      pump(client_, upstream_, clientToUp_, clientDone_);
    }
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    error_code ec;
    client_.close(ec);
    upstream_.close(ec);
    idle_.cancel();
  }

 private:
  using Buffer = std::array<char, kChunk>;

  void pump(tcp::socket& from, tcp::socket& to, Buffer& buffer, bool& done) {
    from.async_read_some(asio::buffer(buffer), [self = shared_from_this(), &from, &to, &buffer, &done](
                                                   error_code ec, std::size_t n) {
      if (ec == asio::error::eof) {
        // This side is done sending; pass the half-close on.
        error_code ignored;
        to.shutdown(tcp::socket::shutdown_send, ignored);
        done = true;
        // In both-ways mode the tunnel ends only once each side has reached EOF; in one-way mode
        // the upstream's EOF ends it at once.
        if (self->clientDone_ && self->upDone_) self->close();
        if (!self->options_.bothWays) self->close();
        return;
      }
      if (ec) return self->close();
      self->touch();
      asio::async_write(to, asio::buffer(buffer.data(), n),
                        [self, &from, &to, &buffer, &done](error_code writeEc, std::size_t written) {
                          if (writeEc) return self->close();
                          self->touch();
                          // The direction comes from the target socket: bytes written to upstream
                          // count as sent, bytes written to the client as received.
                          self->count(&to == &self->upstream_, written);
                          self->pump(from, to, buffer, done);
                        });
    });
  }

  void touch() { lastActivity_ = std::chrono::steady_clock::now(); }
  void count(bool towardsUpstream, std::size_t n) {
    if (!options_.onBytes || n == 0) return;
    if (towardsUpstream) {
      options_.onBytes(n, 0);
    } else {
      options_.onBytes(0, n);
    }
  }

  void watchIdle() {
    idle_.expires_after(
        std::min<std::chrono::steady_clock::duration>(options_.idleLimit, std::chrono::seconds(30)));
    idle_.async_wait([self = shared_from_this()](error_code ec) {
      // Cancellation by close() arrives as an error and stops the watch.
      if (ec || self->closed_) return;
      if (std::chrono::steady_clock::now() - self->lastActivity_ >= self->options_.idleLimit)
        return self->close();
      self->watchIdle();
    });
  }

  tcp::socket client_;
  tcp::socket upstream_;
  std::string initial_;
  ConnectionRegistryPtr registry_;
  TunnelOptions options_;
  asio::steady_timer idle_;
  Buffer clientToUp_{};
  Buffer upToClient_{};
  bool clientDone_ = false;
  bool upDone_ = false;
  bool closed_ = false;
  std::chrono::steady_clock::time_point lastActivity_{};
  ConnectionRegistry::Id id_ = 0;
};

}  // namespace

void startTunnel(tcp::socket client, tcp::socket upstream, std::string initial,
                 ConnectionRegistryPtr registry, TunnelOptions options) {
  std::make_shared<Tunnel>(std::move(client), std::move(upstream), std::move(initial), std::move(registry),
                           std::move(options))
      ->start();
}

}  // namespace vw::helperd
