#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/http_client.h"
#include "support/virtual_time.h"

namespace vw::test {

// An in-process stand-in for loopback HTTP, per port: refuse (the default),
// hang until the request's time-out, or answer with a status and body, all in
// virtual time. Completions are posted to Queue::Default like the real client.
class FakeHttp : public HttpClient {
 public:
  struct Reply {
    int status = 200;
    std::optional<std::string> body;
    Duration latency = Duration::zero();
  };
  // Returns the reply, or nothing to hang.
  using Handler = std::function<std::optional<Reply>(const HttpRequest&)>;

  struct Recorded {
    int port = 0;
    std::string method;
    std::string path;
    std::optional<std::string> body;
    std::vector<std::pair<std::string, std::string>> headers;
    Duration timeout{};
    double at = 0;  // virtual seconds since the VirtualTime was made
    std::optional<nlohmann::json> jsonBody() const;
  };

  explicit FakeHttp(VirtualTime& time) : time_(time) {}

  void refuse(int port);
  void hang(int port);
  void answer(int port, int status, std::optional<std::string> body, Duration latency = Duration::zero());
  void answerJson(int port, const nlohmann::json& body, int status = 200);
  // Dynamic behaviour for every request to `port`.
  void route(int port, Handler handler);
  // Behaviour for one path of a port; takes precedence over the port's.
  void routePath(int port, const std::string& path, Handler handler);

  std::vector<Recorded> requests() const;
  std::vector<Recorded> requestsTo(const std::string& path) const;
  void clearRequests();

  // HttpClient:
  void send(HttpRequest request, HttpCompletion completion) override;

  // Splits "http://127.0.0.1:PORT/path" into port and path; port 0 on failure.
  static std::pair<int, std::string> splitUrl(const std::string& url);

 private:
  VirtualTime& time_;
  mutable std::mutex mutex_;
  std::map<int, Handler> ports_;
  std::map<std::pair<int, std::string>, Handler> paths_;
  std::vector<Recorded> requests_;
};

// A status record of a helper, as veldwayd would answer it.
nlohmann::json helperStatus(const std::string& version = "1.0.0", bool launchAgent = true, int pid = 4242);

}  // namespace vw::test
