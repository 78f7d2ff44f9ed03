#include "scripted_origin.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "echo_origin.h"

namespace vw::helperd::test {

namespace {

constexpr int kReadBoundMs = 3000;

std::string lower(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Where the message that starts `text` ends, or npos while it is incomplete.
std::size_t messageEnd(const std::string& text) {
  const std::size_t headerEnd = text.find("\r\n\r\n");
  if (headerEnd == std::string::npos) return std::string::npos;
  const std::string header = lower(text.substr(0, headerEnd + 2));
  const std::size_t bodyStart = headerEnd + 4;
  if (header.find("\r\ntransfer-encoding:") != std::string::npos &&
      header.find("chunked\r\n") != std::string::npos) {
    const std::size_t last = text.find("\r\n0\r\n\r\n", headerEnd);
    if (text.compare(bodyStart, 5, "0\r\n\r\n") == 0) return bodyStart + 5;
    return last == std::string::npos ? std::string::npos : last + 7;
  }
  const std::size_t length = header.find("\r\ncontent-length:");
  if (length == std::string::npos) return bodyStart;
  const std::size_t size = std::stoul(header.substr(length + 17));
  return text.size() >= bodyStart + size ? bodyStart + size : std::string::npos;
}

}  // namespace

struct ScriptedOrigin::Impl {
  Script script;
  int listener = -1;
  std::uint16_t port = 0;
  mutable std::mutex mutex;
  std::vector<std::string> requests;
  int connections = 0;
  std::vector<int> open;  // connections whose script runs
  bool stopping = false;
  std::thread thread;
  std::vector<std::thread> scripts;

  void serve(ScriptedOrigin& owner) {
    for (;;) {
      const int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::lock_guard lock(mutex);
      if (stopping) {
        ::close(c);
        return;
      }
      open.push_back(c);
      const int index = connections++;
      scripts.emplace_back([this, &owner, c, index] {
        Connection connection(c, owner);
        connection.index = index;
        script(connection);
        std::lock_guard lock(mutex);
        open.erase(std::find(open.begin(), open.end(), c));
        ::close(c);
      });
    }
  }
};

ScriptedOrigin::ScriptedOrigin(Script script) : impl_(std::make_unique<Impl>()) {
  impl_->script = std::move(script);
  impl_->listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  ::inet_pton(AF_INET, originAddress(), &address.sin_addr);
  socklen_t length = sizeof address;
  if (::bind(impl_->listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(impl_->listener, 8) != 0 ||
      ::getsockname(impl_->listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    throw std::runtime_error("the scripted origin cannot listen");
  impl_->port = ntohs(address.sin_port);
  impl_->thread = std::thread([this] { impl_->serve(*this); });
}

ScriptedOrigin::~ScriptedOrigin() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
    for (const int c : impl_->open) ::shutdown(c, SHUT_RDWR);  // ends the scripts' waits
  }
  ::shutdown(impl_->listener, SHUT_RDWR);  // ends the wait for a connection
  impl_->thread.join();
  for (auto& script : impl_->scripts) script.join();
  ::close(impl_->listener);
}

std::string ScriptedOrigin::authority() const {
  return std::string(originAddress()) + ":" + std::to_string(impl_->port);
}

std::vector<std::string> ScriptedOrigin::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

int ScriptedOrigin::connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->connections;
}

std::string ScriptedOrigin::Connection::readRequest() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReadBoundMs);
  std::size_t end;
  while ((end = messageEnd(pending_)) == std::string::npos) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd_, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return {};
    char buffer[4096];
    const ssize_t n = ::read(fd_, buffer, sizeof buffer);
    if (n <= 0) return {};
    pending_.append(buffer, static_cast<std::size_t>(n));
  }
  std::string request = pending_.substr(0, end);
  pending_.erase(0, end);
  std::lock_guard lock(origin_.impl_->mutex);
  origin_.impl_->requests.push_back(request);
  return request;
}

void ScriptedOrigin::Connection::send(const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace vw::helperd::test
