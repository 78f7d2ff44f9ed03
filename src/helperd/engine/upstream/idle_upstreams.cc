#include "helperd/engine/upstream/idle_upstreams.h"

#include <poll.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <vector>

namespace vw::helperd {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

void IdleUpstreams::park(const std::string& key, ConnectionRoute route,
                         std::shared_ptr<const DestinationPolicy> policy, tcp::socket socket,
                         asio::io_context& io) {
  std::unique_lock lock(mutex_);
  auto& list = idle_[key];
  if (closed_ || total_ >= kTotal || list.size() >= kPerDestination || !socket.is_open()) {
    if (list.empty()) idle_.erase(key);
    lock.unlock();
    error_code ignored;
    socket.close(ignored);
    return;
  }
  list.push_back(
      Entry{std::move(socket), &io, std::move(route), std::move(policy), std::chrono::steady_clock::now()});
  ++total_;
  const bool arm = !sweeping_;
  sweeping_ = true;
  lock.unlock();
  if (arm) {
    asio::post(sweep_.get_executor(), [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->armSweep();
    });
  }
}

std::optional<IdleUpstreams::Entry> IdleUpstreams::pick(const std::string& key,
                                                        const DestinationPolicy* policy,
                                                        const asio::io_context& io,
                                                        std::vector<tcp::socket>& useless) {
  const std::lock_guard lock(mutex_);
  const auto it = idle_.find(key);
  if (it == idle_.end()) return std::nullopt;
  auto& list = it->second;
  // Parked in time order: the ones idle too long are at the front.
  const auto oldest = std::chrono::steady_clock::now() - kIdleLimit;
  while (!list.empty() && list.front().since < oldest) {
    useless.push_back(std::move(list.front().socket));
    list.pop_front();
    --total_;
  }
  std::optional<Entry> found;
  while (!list.empty() && !found) {
    // The most recent of this thread's, else the most recent of all: the
    // likeliest to be alive.
    auto chosen = std::prev(list.end());
    for (auto entry = list.rbegin(); entry != list.rend(); ++entry) {
      if (entry->io == &io) {
        chosen = std::prev(entry.base());
        break;
      }
    }
    Entry entry = std::move(*chosen);
    list.erase(chosen);
    --total_;
    // Opened under another policy: useless for good.
    if (entry.policy.get() == policy) {
      found = std::move(entry);
    } else {
      useless.push_back(std::move(entry.socket));
    }
  }
  if (list.empty()) idle_.erase(it);
  return found;
}

std::optional<tcp::socket> IdleUpstreams::take(const std::string& key, const DestinationPolicy* policy,
                                               asio::io_context& io) {
  std::optional<Entry> found;
  std::vector<tcp::socket> useless;  // closed on the way out, outside the lock
  // Whether it is still alive is asked outside the lock, as the other
  // threads park and take meanwhile; one its far end closed is dropped, and
  // the next one tried.
  while ((found = pick(key, policy, io, useless)) && !quiet(found->socket.native_handle()))
    useless.push_back(std::move(found->socket));
  if (!found) return std::nullopt;
  if (found->io == &io) return std::move(found->socket);
  error_code ec;
  const tcp protocol = found->socket.local_endpoint(ec).protocol();
  if (ec) return std::nullopt;
  const int fd = found->socket.release(ec);
  if (ec) return std::nullopt;
  tcp::socket socket(io);
  socket.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    return std::nullopt;
  }
  return socket;
}

void IdleUpstreams::clear() {
  std::vector<tcp::socket> closing;
  {
    const std::lock_guard lock(mutex_);
    closed_ = true;
    for (auto& [key, list] : idle_) {
      for (auto& entry : list) closing.push_back(std::move(entry.socket));
    }
    idle_.clear();
    total_ = 0;
  }
}

std::size_t IdleUpstreams::dropRerouted(const std::function<bool(const ConnectionRoute&)>& stale) {
  std::vector<tcp::socket> closing;
  {
    const std::lock_guard lock(mutex_);
    for (auto it = idle_.begin(); it != idle_.end();) {
      auto& list = it->second;
      for (auto entry = list.begin(); entry != list.end();) {
        if (!stale(entry->route)) {
          ++entry;
          continue;
        }
        closing.push_back(std::move(entry->socket));
        entry = list.erase(entry);
        --total_;
      }
      it = list.empty() ? idle_.erase(it) : std::next(it);
    }
  }
  return closing.size();
}

// Nothing to read and no hang-up: anything readable on an idle connection
// -- the far end closing, or bytes nobody asked for -- makes it useless
// for the next request.
bool IdleUpstreams::quiet(int fd) {
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  return ::poll(&p, 1, 0) == 0;
}

void IdleUpstreams::armSweep() {
  sweep_.expires_after(kIdleLimit);
  sweep_.async_wait([weak = weak_from_this()](error_code ec) {
    auto self = weak.lock();
    if (!self) return;
    std::vector<tcp::socket> closing;
    bool again = false;
    {
      const std::lock_guard lock(self->mutex_);
      const auto oldest = std::chrono::steady_clock::now() - kIdleLimit;
      for (auto it = self->idle_.begin(); it != self->idle_.end();) {
        auto& list = it->second;
        // Dead ones go too, so that a quiet engine holds no closed connections.
        for (auto entry = list.begin(); entry != list.end();) {
          if (ec || (entry->since >= oldest && quiet(entry->socket.native_handle()))) {
            ++entry;
            continue;
          }
          closing.push_back(std::move(entry->socket));
          entry = list.erase(entry);
          --self->total_;
        }
        it = list.empty() ? self->idle_.erase(it) : std::next(it);
      }
      again = !ec && !self->closed_ && self->total_ > 0;
      self->sweeping_ = again;
    }
    if (again) self->armSweep();
  });
}

}  // namespace vw::helperd
