/*
 * Test servers on 127.0.0.1. boundSocket makes and binds each socket. LoopbackServer's constructor
 * starts a thread running serve(). serve() polls a wake pipe, the listening socket and every
 * accepted connection. It buffers each connection's bytes, cuts whole requests out with
 * takeRequest, records them under mutex_ and sends the same reply() to each. The destructor writes
 * to the wake pipe so serve() leaves its loop before the join. RefusedPort binds without
 * listening, and SilentListener listens but never accepts.
 */
#include "loopback_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace vw::test {
namespace {

// Binds a TCP socket to loopback at `port`, where 0 lets the kernel choose, and throws if the
// socket or the bind fails. A failed bind closes the socket first.
int boundSocket(int port, bool reuse, int owner = -1) {
  // The kernel records the filesystem uid a socket is made with as its
  // owner: how a root test listens "as" another user in its own thread.
  if (owner >= 0) ::setfsuid(static_cast<uid_t>(owner));
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (owner >= 0) ::setfsuid(::geteuid());
  if (fd < 0) throw std::runtime_error("socket");
  // SO_REUSEADDR lets a fixed port be bound again while connections from an earlier server on it
  // still linger in TIME_WAIT.
  if (reuse) {
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    throw std::runtime_error("bind");
  }
  return fd;
}

// Reads back the bound port, which is how a socket bound to port 0 learns the port the kernel
// picked.
int portOf(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Strips spaces and tabs at the front, and also \r at the end. " 12 \r" gives "12", and an
// all-blank string gives "".
std::string trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t");
  const auto e = s.find_last_not_of(" \t\r");
  return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

// Takes one complete request off the front of `buffer`, if there is one.
bool takeRequest(std::string& buffer, LoopbackServer::Request& out) {
  // Nothing is parsed until the blank line ending the head has arrived, so a partial request stays
  // in the buffer untouched.
  const auto end = buffer.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  const std::string head = buffer.substr(0, end);
  LoopbackServer::Request req;
  size_t lineEnd = head.find("\r\n");
  const std::string requestLine = head.substr(0, lineEnd);
  const auto sp1 = requestLine.find(' ');
  const auto sp2 = requestLine.find(' ', sp1 + 1);
  req.method = requestLine.substr(0, sp1);
  req.target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
  // Walks every header line after the request line. Lines without a colon are ignored, and a
  // repeated name keeps its last value.
  while (lineEnd != std::string::npos) {
    const size_t next = head.find("\r\n", lineEnd + 2);
    const std::string line =
        head.substr(lineEnd + 2, next == std::string::npos ? std::string::npos : next - lineEnd - 2);
    const auto colon = line.find(':');
    if (colon != std::string::npos) req.headers[lower(line.substr(0, colon))] = trim(line.substr(colon + 1));
    lineEnd = next;
  }
  size_t length = 0;
  if (auto it = req.headers.find("content-length"); it != req.headers.end()) {
    // A value that is not a number reads as 0, so the request is treated as having no body.
    length = std::strtoul(it->second.c_str(), nullptr, 10);
  }
  // Waits for the whole body. If the head ends at offset 100 with Content-Length 20, 124 bytes are
  // needed; until then nothing is erased and the head is parsed again after the next recv.
  if (buffer.size() < end + 4 + length) return false;
  req.body = buffer.substr(end + 4, length);
  // Only this request is erased, so a pipelined request behind it stays at the front for the next
  // call.
  buffer.erase(0, end + 4 + length);
  out = std::move(req);
  return true;
}

// MSG_NOSIGNAL makes a closed peer return an error instead of raising SIGPIPE. On any error the
// rest of the reply is silently dropped.
void writeAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

}  // namespace

LoopbackServer::LoopbackServer(int status, std::string body, int port, std::vector<std::string> headers,
                               int owner)
    : status_(status), body_(std::move(body)), headers_(std::move(headers)) {
  listenFd_ = boundSocket(port, /*reuse=*/true, owner);
  ::listen(listenFd_, 16);
  port_ = portOf(listenFd_);
  // The wake pipe must exist before the thread starts polling it.
  if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  thread_ = std::thread([this] { serve(); });
}

// One byte on the wake pipe makes serve() break out and close its connections. The descriptors are
// closed only after the join, so serve() never polls a closed one.
LoopbackServer::~LoopbackServer() {
  ::write(wake_[1], "x", 1);
  thread_.join();
  ::close(listenFd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

std::vector<LoopbackServer::Request> LoopbackServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::string LoopbackServer::reply() const {
  // The reason phrase is always "Reply", whatever the status.
  std::string out = "HTTP/1.1 " + std::to_string(status_) + " Reply\r\nContent-Type: application/json\r\n";
  bool chunked = false;
  for (const auto& line : headers_) {
    out += line + "\r\n";
    // The match ignores case but not spacing, so "Transfer-Encoding:chunked" would not switch to
    // chunks.
    if (lower(line) == "transfer-encoding: chunked") chunked = true;
  }
  if (!chunked) return out + "Content-Length: " + std::to_string(body_.size()) + "\r\n\r\n" + body_;
  out += "\r\n";
  // A 40000-byte body goes out as chunks of 0x4000, 0x4000 and 0x1c40 bytes, then the zero chunk.
  // An empty body sends only "0\r\n\r\n".
  constexpr size_t kChunk = 16 * 1024;
  char size[32];
  for (size_t pos = 0; pos < body_.size(); pos += kChunk) {
    const size_t n = std::min(kChunk, body_.size() - pos);
    std::snprintf(size, sizeof size, "%zx\r\n", n);
    out += size + body_.substr(pos, n) + "\r\n";
  }
  return out + "0\r\n\r\n";
}

void LoopbackServer::serve() {
  struct Connection {
    int fd;
    std::string buffer;
  };
  std::vector<Connection> connections;
  for (;;) {
    // The poll list is rebuilt on each pass. Entries 0 and 1 are the wake pipe and the listener,
    // and entry i from 2 on is connections[i - 2]. A connection accepted in this pass is appended
    // behind those, so it is first read on the next pass.
    std::vector<pollfd> fds{{wake_[0], POLLIN, 0}, {listenFd_, POLLIN, 0}};
    for (const auto& c : connections) fds.push_back({c.fd, POLLIN, 0});
    // A failed poll, such as one interrupted by a signal, simply retries.
    if (::poll(fds.data(), fds.size(), -1) < 0) continue;
    if (fds[0].revents) break;
    if (fds[1].revents & POLLIN) {
      const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        ++accepted_;
        connections.push_back({fd, {}});
      }
    }
    for (size_t i = 2; i < fds.size(); ++i) {
      if (!fds[i].revents) continue;
      Connection& c = connections[i - 2];
      char chunk[4096];
      const ssize_t n = ::recv(c.fd, chunk, sizeof chunk, 0);
      // A closed or failed connection is only marked here. Removal waits until after the loop so
      // that indices still match the poll list.
      if (n <= 0) {
        ::close(c.fd);
        c.fd = -1;
        continue;
      }
      c.buffer.append(chunk, static_cast<size_t>(n));
      Request req;
      // Several requests arriving in one recv are each recorded and answered in turn.
      while (takeRequest(c.buffer, req)) {
        {
          std::lock_guard lock(mutex_);
          requests_.push_back(req);
        }
        writeAll(c.fd, reply());
      }
    }
    std::erase_if(connections, [](const Connection& c) { return c.fd < 0; });
  }
  for (const auto& c : connections) ::close(c.fd);
}

// Bound but not listening, so connections to this port are refused.
RefusedPort::RefusedPort() {
  fd_ = boundSocket(0, false);
  port_ = portOf(fd_);
}

RefusedPort::~RefusedPort() { ::close(fd_); }

// Listening with no one calling accept, so the kernel completes handshakes but no data is ever
// answered.
SilentListener::SilentListener() {
  fd_ = boundSocket(0, false);
  ::listen(fd_, 16);
  port_ = portOf(fd_);
}

SilentListener::~SilentListener() { ::close(fd_); }

}  // namespace vw::test
