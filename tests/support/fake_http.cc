/*
 * Implements the loopback HTTP fake. send parses the URL into port and path, records the request,
 * and picks a handler, trying the path route first and then the port route. It then posts the
 * completion to Queue::Default through the virtual time: at once as a refused connection when no
 * handler matches, after the request's time-out when the handler hangs, or after the reply's
 * latency.
 */
#include "support/fake_http.h"

#include <cctype>

namespace vw::test {

std::optional<nlohmann::json> FakeHttp::Recorded::jsonBody() const {
  if (!body) return std::nullopt;
  // Parsing with exceptions disabled yields a discarded value on malformed text, which becomes
  // nothing instead of a throw.
  auto j = nlohmann::json::parse(*body, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

void FakeHttp::refuse(int port) {
  std::lock_guard lock(mutex_);
  ports_.erase(port);
}

void FakeHttp::hang(int port) {
  route(port, [](const HttpRequest&) { return std::optional<Reply>(); });
}

void FakeHttp::answer(int port, int status, std::optional<std::string> body, Duration latency) {
  route(port, [=](const HttpRequest&) { return std::optional<Reply>(Reply{status, body, latency}); });
}

void FakeHttp::answerJson(int port, const nlohmann::json& body, int status) {
  answer(port, status, body.dump());
}

void FakeHttp::route(int port, Handler handler) {
  std::lock_guard lock(mutex_);
  ports_[port] = std::move(handler);
}

void FakeHttp::routePath(int port, const std::string& path, Handler handler) {
  std::lock_guard lock(mutex_);
  paths_[{port, path}] = std::move(handler);
}

std::vector<FakeHttp::Recorded> FakeHttp::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<FakeHttp::Recorded> FakeHttp::requestsTo(const std::string& path) const {
  std::vector<Recorded> out;
  for (auto& r : requests())
    if (r.path == path) out.push_back(r);
  return out;
}

void FakeHttp::clearRequests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

std::pair<int, std::string> FakeHttp::splitUrl(const std::string& url) {
  const std::string prefix = "http://127.0.0.1:";
  if (url.rfind(prefix, 0) != 0) return {0, {}};
  size_t i = prefix.size();
  int port = 0;
  while (i < url.size() && std::isdigit(static_cast<unsigned char>(url[i])))
    port = port * 10 + (url[i++] - '0');
  return {port, i < url.size() ? url.substr(i) : "/"};
}

void FakeHttp::send(HttpRequest request, HttpCompletion completion) {
  auto [port, path] = splitUrl(request.url);
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(Recorded{port, request.method, path, request.body, request.headers, request.timeout,
                                 time_.elapsedSeconds()});
    if (auto it = paths_.find({port, path}); it != paths_.end())
      handler = it->second;
    else if (auto pit = ports_.find(port); pit != ports_.end())
      handler = pit->second;
  }
  // The handler was copied under the lock but is called after the lock is released, so it may
  // itself call route, answer or requests without deadlocking on the mutex.
  if (!handler) {
    // Even a refusal completes through the queue and never inside send, so the caller sees the
    // same ordering as with an asynchronous client.
    time_.post(Queue::Default, [completion = std::move(completion)] {
      completion(HttpResponse{0, std::nullopt, "Could not connect to server"});
    });
    return;
  }
  std::optional<Reply> reply = handler(request);
  if (!reply) {
    time_.postAfter(Queue::Default, request.timeout, [completion = std::move(completion)] {
      completion(HttpResponse{0, std::nullopt, "Timeout was reached"});
    });
    return;
  }
  time_.postAfter(Queue::Default, reply->latency, [completion = std::move(completion), r = *reply] {
    completion(HttpResponse{r.status, r.body, ""});
  });
}

nlohmann::json helperStatus(const std::string& version, bool launchAgent, int pid) {
  return {{"app", "veldway"}, {"helperVersion", version}, {"launchAgent", launchAgent},
          {"pid", pid},       {"running", false},         {"siteCount", 0}};
}

}  // namespace vw::test
