#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vw::helperd::test {

// A reply as the test saw it; status 0 when none came (refused, reset, timed out).
struct HttpReply {
  int status = 0;
  std::string body;
  std::map<std::string, std::string> headers;  // names in lower case
  bool has(const std::string& lowerName) const { return headers.count(lowerName) != 0; }
  std::string header(const std::string& lowerName) const {
    auto it = headers.find(lowerName);
    return it == headers.end() ? std::string() : it->second;
  }
};

using Fields = std::vector<std::pair<std::string, std::string>>;

// Request text exactly as given, so tests can send what no well-behaved
// client library would (two Host headers, none, odd targets). Adds
// Content-Length for a non-empty body unless a field says how the body is framed.
std::string rawRequest(const std::string& method, const std::string& target, const Fields& fields,
                       const std::string& body = {});

// One request on a new connection to 127.0.0.1:port.
HttpReply sendOnce(std::uint16_t port, const std::string& raw,
                   std::chrono::milliseconds timeout = std::chrono::seconds(5));
// What the application sends.
HttpReply get(std::uint16_t port, const std::string& path);
HttpReply postJson(std::uint16_t port, const std::string& path, const std::string& body);

// A connection kept open across requests (keep-alive, CONNECT tunnels).
class HttpConnection {
 public:
  explicit HttpConnection(std::uint16_t port);
  ~HttpConnection();
  bool connected() const;
  // `noBody`: the reply has no body whatever its headers say (a reply to CONNECT).
  HttpReply send(const std::string& raw, bool noBody = false,
                 std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Writes bytes without waiting for anything.
  bool write(const std::string& bytes);
  // Reads exactly `count` bytes (fewer when the peer closes or time runs out).
  std::string read(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // True when the peer closed the connection (reads EOF) within `timeout`.
  bool closedByPeer(std::chrono::milliseconds timeout = std::chrono::seconds(5));

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vw::helperd::test
