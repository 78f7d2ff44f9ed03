#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/time.h"

namespace vw {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
  Duration timeout = seconds(60);
  // For a request to 127.0.0.1: send it only when the listening socket on
  // that port belongs to this user. Any account of the machine can listen on
  // a free loopback port; a port held by another one fails the request
  // (status 0, no body, `error` naming the owner) before anything is sent.
  bool onlyThisUsersPort = false;
  // Requests always bypass any local cache; there is no cache to configure.
};

struct HttpResponse {
  int statusCode = 0;               // 0 when no HTTP reply arrived
  std::optional<std::string> body;  // absent when nothing was received
  std::string error;                // transport error text, empty on success
};

// The longest reply body a client delivers. The helper's replies are small;
// a longer body is a failed request, so a stranger on a control port cannot
// make the application buffer and parse without bound.
inline constexpr std::size_t kMaxHttpReplyBody = 1024 * 1024;

using HttpCompletion = std::function<void(HttpResponse)>;

// The shared URL session. send() returns at once; the completion runs exactly
// once, on a background thread, never on the main thread and never inline.
class HttpClient {
 public:
  virtual ~HttpClient() = default;
  virtual void send(HttpRequest request, HttpCompletion completion) = 0;

  // Like send(), but the completion may run on the client's own I/O thread,
  // which saves a thread hop for work that goes straight on to its next
  // request. Such a completion must be brief and must not block or wait; it
  // may call send() again. It still never runs inline, on the main thread or
  // more than once. A client without a thread of its own posts it as send()
  // does.
  virtual void sendCompletingOnClientThread(HttpRequest request, HttpCompletion completion) {
    send(std::move(request), std::move(completion));
  }
};

}  // namespace vw
