#include "helperd/engine/relay/tunnel.h"

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/asio/buffer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <memory>
#include <vector>

namespace vw::helperd {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr std::size_t kSpliceChunk = 1024 * 1024;
constexpr int kPipeSize = 1024 * 1024;
// Empty pipes a thread keeps for its tunnels' next bytes.
constexpr std::size_t kSparePipes = 8;

std::atomic<std::size_t> liveTunnels{0};
std::atomic<std::size_t> peakSinceTrim{0};

// After a burst of tunnels has mostly closed, glibc keeps the freed heap for
// reuse; give it back so that the helper's memory follows its load.
void tunnelClosed() {
  const std::size_t live = --liveTunnels;
  const std::size_t peak = peakSinceTrim.load();
  if (peak >= 64 && live <= peak / 4) {
    peakSinceTrim = live;
    ::malloc_trim(0);
  }
}

void tunnelOpened() {
  const std::size_t live = ++liveTunnels;
  if (live > peakSinceTrim.load()) peakSinceTrim = live;
}

// A tunnel holds a pipe only while bytes sit in it: between a burst and
// the next, the pipe goes back to its thread's spares. A browser keeps
// hundreds of tunnels open, mostly idle; a pipe of each would count
// against the per-user pipe budget the kernel keeps (past it, every new
// pipe of the user -- the browser's too -- is cut to two pages), and a
// big pipe moves more per call only when few of them are held.
class SparePipes {
 public:
  ~SparePipes() {
    for (auto& pipe : spare_) closePipe(pipe.data());
  }
  // An empty pipe; false when none can be made.
  bool take(int (&pipe)[2]) {
    if (!spare_.empty()) {
      pipe[0] = spare_.back()[0];
      pipe[1] = spare_.back()[1];
      spare_.pop_back();
      return true;
    }
    if (::pipe2(pipe, O_NONBLOCK | O_CLOEXEC) != 0) return false;
    ::fcntl(pipe[1], F_SETPIPE_SZ, kPipeSize);  // a bigger pipe moves more per call; fine if refused
    return true;
  }
  // Takes back an empty pipe.
  void give(int (&pipe)[2]) {
    if (spare_.size() < kSparePipes) {
      spare_.push_back({pipe[0], pipe[1]});
    } else {
      closePipe(pipe);
    }
    pipe[0] = pipe[1] = -1;
  }
  static void closePipe(int* pipe) {
    for (int i = 0; i < 2; ++i) {
      if (pipe[i] >= 0) ::close(pipe[i]);
      pipe[i] = -1;
    }
  }

 private:
  std::vector<std::array<int, 2>> spare_;
};

thread_local SparePipes sparePipes;

class Tunnel : public std::enable_shared_from_this<Tunnel> {
 public:
  Tunnel(tcp::socket client, tcp::socket upstream, std::string initial, ConnectionRegistryPtr registry,
         TunnelOptions options)
      : client_(std::move(client)),
        upstream_(std::move(upstream)),
        registry_(std::move(registry)),
        options_(std::move(options)),
        idle_(client_.get_executor()) {
    up_.from = &client_;
    up_.to = &upstream_;
    up_.towardsUpstream = true;
    up_.pending = std::move(initial);
    down_.from = &upstream_;
    down_.to = &client_;
    down_.pending = std::move(options_.toClient);
    options_.toClient.clear();
    tunnelOpened();
  }

  ~Tunnel() {
    registry_->remove(id_);
    // Bytes still in a pipe go with it.
    for (Way* w : {&up_, &down_}) SparePipes::closePipe(w->pipe);
    tunnelClosed();
  }

  void start() {
    std::weak_ptr<Tunnel> weak = shared_from_this();
    // The registry may be asked to close it from another thread: the close
    // runs on the tunnel's own.
    id_ = registry_->add([weak, executor = client_.get_executor()] {
      asio::dispatch(executor, [weak] {
        if (auto self = weak.lock()) self->close();
      });
    });
    if (options_.route) registry_->setRoute(id_, std::move(*options_.route));
    error_code ignored;
    client_.native_non_blocking(true, ignored);
    upstream_.native_non_blocking(true, ignored);
    touch();
    watchIdle();
    begin(up_);
    begin(down_);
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
  struct Way {
    tcp::socket* from = nullptr;
    tcp::socket* to = nullptr;
    bool towardsUpstream = false;
    std::string pending;  // bytes read before the hand-over, written first
    int pipe[2] = {-1, -1};
    std::size_t inPipe = 0;  // bytes taken from `from`, not yet given to `to`
    bool done = false;
  };

  void begin(Way& way) {
    if (way.pending.empty()) return pump(way);
    asio::async_write(*way.to, asio::buffer(way.pending),
                      [self = shared_from_this(), &way](error_code ec, std::size_t n) {
                        if (ec) return self->close();
                        self->count(way, n);
                        way.pending.clear();
                        way.pending.shrink_to_fit();
                        self->pump(way);
                      });
  }

  // Moves what `from` has into the pipe and on into `to`, until one of them
  // would block; then waits for that one.
  void pump(Way& way) {
    if (closed_) return;
    while (true) {
      if (way.inPipe > 0) {
        const ssize_t n = ::splice(way.pipe[0], nullptr, way.to->native_handle(), nullptr, way.inPipe,
                                   SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (n > 0) {
          way.inPipe -= static_cast<std::size_t>(n);
          count(way, static_cast<std::size_t>(n));
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) return waitFor(way, *way.to, tcp::socket::wait_write);
        return close();
      }
      if (way.pipe[0] < 0 && !sparePipes.take(way.pipe)) return close();
      const ssize_t n = ::splice(way.from->native_handle(), nullptr, way.pipe[1], nullptr, kSpliceChunk,
                                 SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (n > 0) {
        way.inPipe = static_cast<std::size_t>(n);
        touch();
        continue;
      }
      const int error = n < 0 ? errno : 0;
      if (error == EINTR) continue;
      // Empty, the pipe is of no use to this tunnel until its next bytes.
      sparePipes.give(way.pipe);
      if (n == 0) return finished(way);
      if (error == EAGAIN) return waitFor(way, *way.from, tcp::socket::wait_read);
      return close();
    }
  }

  void waitFor(Way& way, tcp::socket& socket, tcp::socket::wait_type what) {
    socket.async_wait(what, [self = shared_from_this(), &way](error_code ec) {
      if (ec) return self->close();
      self->pump(way);
    });
  }

  // This side is done sending; pass the half-close on.
  void finished(Way& way) {
    error_code ignored;
    way.to->shutdown(tcp::socket::shutdown_send, ignored);
    way.done = true;
    if (up_.done && down_.done) close();
  }

  void count(const Way& way, std::size_t n) {
    touch();
    if (!options_.onBytes || n == 0) return;
    if (way.towardsUpstream) {
      options_.onBytes(n, 0);
    } else {
      options_.onBytes(0, n);
    }
  }

  void touch() { lastActivity_ = std::chrono::steady_clock::now(); }

  void watchIdle() {
    idle_.expires_after(
        std::min<std::chrono::steady_clock::duration>(options_.idleLimit, std::chrono::seconds(30)));
    idle_.async_wait([self = shared_from_this()](error_code ec) {
      if (ec || self->closed_) return;
      if (std::chrono::steady_clock::now() - self->lastActivity_ >= self->options_.idleLimit)
        return self->close();
      self->watchIdle();
    });
  }

  tcp::socket client_;
  tcp::socket upstream_;
  ConnectionRegistryPtr registry_;
  TunnelOptions options_;
  asio::steady_timer idle_;
  Way up_;
  Way down_;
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

std::size_t openTunnels() { return liveTunnels.load(); }

}  // namespace vw::helperd
