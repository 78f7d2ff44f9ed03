#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vw::test {

// A tiny HTTP/1.1 server on 127.0.0.1 for client tests: it answers every
// request with one fixed reply, keeps connections open between requests
// (keep-alive), and records what it received. Destroying it closes the
// listening socket and every connection, as a daemon that exits would.
//
// `headers` are extra header lines ("Location: ..."). With the line
// "Transfer-Encoding: chunked" among them the body goes out in chunks and
// without a length up front.
class LoopbackServer {
 public:
  struct Request {
    std::string method;
    std::string target;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
  };

  // port 0 picks a free one. `owner`: the uid the listening socket belongs
  // to, when not this process's (needs root).
  LoopbackServer(int status, std::string body, int port = 0, std::vector<std::string> headers = {},
                 int owner = -1);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  int port() const { return port_; }
  std::vector<Request> requests() const;
  int connectionsAccepted() const { return accepted_; }

 private:
  void serve();
  std::string reply() const;

  const int status_;
  const std::string body_;
  const std::vector<std::string> headers_;
  int listenFd_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  std::atomic<int> accepted_{0};
  mutable std::mutex mutex_;
  std::vector<Request> requests_;
  std::thread thread_;
};

// A port on 127.0.0.1 where nothing listens, so connecting is refused. The
// port stays bound (without listening) while this lives, so nothing else
// can start listening there mid-test.
class RefusedPort {
 public:
  RefusedPort();
  ~RefusedPort();
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A socket that listens on 127.0.0.1 and never accepts or answers: the
// kernel completes the handshake, then nothing more happens.
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace vw::test
