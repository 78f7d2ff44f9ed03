#include "linux/http/curl_http_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <pthread.h>
#include <strings.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

#include "linux/net/socket_owner.h"

namespace vw {

// One request on its way: the easy handle and everything it points into.
struct CurlHttpClient::Transfer {
  HttpRequest request;
  HttpCompletion completion;
  bool completeOnClientThread = false;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  std::string received;
  char errorText[CURL_ERROR_SIZE] = {};
  // Why the connection was not trusted, when it was not.
  std::string untrusted;

  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
    if (headers) curl_slist_free_all(headers);
  }
};

namespace {

constexpr const char* kShutDown = "the HTTP client has shut down";

// The client whose I/O loop runs on this thread, if any.
thread_local const void* tlsIoClient = nullptr;

CURLM* asMulti(void* multi) { return static_cast<CURLM*>(multi); }

size_t appendBody(char* data, size_t size, size_t count, void* userData) {
  auto& received = *static_cast<std::string*>(userData);
  const size_t n = size * count;
  // Returning less than was handed over makes curl end the transfer with an
  // error; this catches bodies whose length was not announced up front.
  if (n > kMaxHttpReplyBody - received.size()) return 0;
  received.append(data, n);
  return n;
}

// Runs once the connection stands and before anything is sent on it (also
// for a reused one): the request goes on only when the socket listening on
// 127.0.0.1:port is this user's.
int checkPortOwner(void* data, char* address, char* /*localAddress*/, int port, int /*localPort*/) {
  auto& untrusted = *static_cast<std::string*>(data);
  in_addr loopback{};
  if (::inet_pton(AF_INET, address, &loopback) != 1 || loopback.s_addr != htonl(INADDR_LOOPBACK)) {
    untrusted = std::string("not a loopback address: ") + address;
    return CURL_PREREQFUNC_ABORT;
  }
  // A listener gone between the connection and the look-up counts as untrusted too.
  untrusted = net::distrustReason(net::loopbackPortOwner(static_cast<std::uint16_t>(port)),
                                  static_cast<std::uint16_t>(port));
  return untrusted.empty() ? CURL_PREREQFUNC_OK : CURL_PREREQFUNC_ABORT;
}

bool hasLineBreak(const std::string& text) { return text.find_first_of("\r\n") != std::string::npos; }

bool hasHeader(const HttpRequest& request, const char* name) {
  return std::any_of(request.headers.begin(), request.headers.end(),
                     [name](const auto& h) { return strcasecmp(h.first.c_str(), name) == 0; });
}

}  // namespace

std::string CurlHttpClient::configure(Transfer& t) {
  const HttpRequest& req = t.request;
  // A line break would let a header or the method smuggle in another header.
  if (hasLineBreak(req.url) || hasLineBreak(req.method)) return "invalid request line";
  for (const auto& [name, value] : req.headers) {
    if (name.empty() || hasLineBreak(name) || hasLineBreak(value) || name.find(':') != std::string::npos) {
      return "invalid header field";
    }
  }

  t.easy = curl_easy_init();
  if (!t.easy) return "could not create a transfer";
  CURL* e = t.easy;
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errorText);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  if (curl_easy_setopt(e, CURLOPT_URL, req.url.c_str()) != CURLE_OK) return "invalid URL";
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect is handed back as the reply: whoever holds a port must not be
  // able to send the request on to another host or port.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  // An announced length over the cap ends the transfer before the body.
  curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxHttpReplyBody));
  // Never through a proxy, whatever the environment says.
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
  if (req.onlyThisUsersPort) {
    curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &checkPortOwner);
    curl_easy_setopt(e, CURLOPT_PREREQDATA, &t.untrusted);
  }

  // A non-positive time-out would mean "wait forever" to curl; use the
  // platform's default minute instead.
  const Duration timeout = req.timeout > Duration::zero() ? req.timeout : seconds(60);
  const auto timeoutMs = std::max<int64_t>(1, std::chrono::ceil<std::chrono::milliseconds>(timeout).count());
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(timeoutMs));

  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &appendBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t.received);

  const std::string method = req.method.empty() ? std::string("GET") : req.method;
  if (req.body) {
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body->data());
    if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (method == "POST") {
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, "");
  } else if (method != "GET") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  for (const auto& [name, value] : req.headers) {
    // "Name;" is curl's way of sending a header with an empty value.
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    t.headers = curl_slist_append(t.headers, line.c_str());
  }
  // curl would otherwise hold larger bodies back for a "100 Continue" that a
  // small server may never send.
  if (!hasHeader(req, "Expect")) t.headers = curl_slist_append(t.headers, "Expect:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.headers);
  return {};
}

CurlHttpClient::CurlHttpClient(Executor& executor, Queue completionQueue)
    : executor_(executor),
      completionQueue_(completionQueue == Queue::Main ? Queue::Default : completionQueue) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  multi_ = curl_multi_init();
  io_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "vw-http");
    tlsIoClient = this;
    ioLoop();
  });
}

CurlHttpClient::~CurlHttpClient() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  curl_multi_wakeup(asMulti(multi_));
  io_.join();
  curl_multi_cleanup(asMulti(multi_));
  curl_global_cleanup();
}

void CurlHttpClient::send(HttpRequest request, HttpCompletion completion) {
  enqueue(std::move(request), std::move(completion), false);
}

void CurlHttpClient::sendCompletingOnClientThread(HttpRequest request, HttpCompletion completion) {
  enqueue(std::move(request), std::move(completion), true);
}

bool CurlHttpClient::onIoThread() const { return tlsIoClient == this; }

void CurlHttpClient::enqueue(HttpRequest request, HttpCompletion completion, bool onClientThread) {
  auto transfer = std::make_unique<Transfer>();
  transfer->request = std::move(request);
  transfer->completion = std::move(completion);
  transfer->completeOnClientThread = onClientThread;
  {
    std::lock_guard lock(mutex_);
    if (!stopping_) {
      queued_.push_back(std::move(transfer));
    }
  }
  if (transfer) {
    finish(*transfer, HttpResponse{0, std::nullopt, kShutDown});
    return;
  }
  // The I/O loop looks for queued requests before it waits again.
  if (!onIoThread()) curl_multi_wakeup(asMulti(multi_));
}

void CurlHttpClient::start(std::unique_ptr<Transfer> transfer) {
  std::string problem = configure(*transfer);
  if (problem.empty() && curl_multi_add_handle(asMulti(multi_), transfer->easy) != CURLM_OK) {
    problem = "could not start the transfer";
  }
  if (!problem.empty()) {
    finish(*transfer, HttpResponse{0, std::nullopt, problem});
    return;
  }
  void* key = transfer->easy;
  active_.emplace(key, std::move(transfer));
}

void CurlHttpClient::complete(void* easy, int curlResult) {
  auto it = active_.find(easy);
  if (it == active_.end()) return;
  std::unique_ptr<Transfer> transfer = std::move(it->second);
  active_.erase(it);
  curl_multi_remove_handle(asMulti(multi_), transfer->easy);

  const auto result = static_cast<CURLcode>(curlResult);
  HttpResponse response;
  long status = 0;
  curl_easy_getinfo(transfer->easy, CURLINFO_RESPONSE_CODE, &status);
  response.statusCode = static_cast<int>(status);
  if (!transfer->untrusted.empty()) {
    response.statusCode = 0;
    response.error = transfer->untrusted;
  } else if (result == CURLE_OK) {
    response.body = std::move(transfer->received);
  } else if (result == CURLE_WRITE_ERROR || result == CURLE_FILESIZE_EXCEEDED) {
    response.error = "the reply body is larger than " + std::to_string(kMaxHttpReplyBody) + " bytes";
  } else {
    response.error = transfer->errorText[0] ? transfer->errorText : curl_easy_strerror(result);
  }
  if (transfer->completeOnClientThread) {
    transfer->completion(std::move(response));
    return;
  }
  finish(*transfer, std::move(response));
}

void CurlHttpClient::finish(Transfer& transfer, HttpResponse response) {
  executor_.post(completionQueue_,
                 [completion = std::move(transfer.completion), response = std::move(response)]() mutable {
                   completion(std::move(response));
                 });
}

void CurlHttpClient::ioLoop() {
  CURLM* multi = asMulti(multi_);
  for (;;) {
    std::deque<std::unique_ptr<Transfer>> incoming;
    bool stop;
    {
      std::lock_guard lock(mutex_);
      stop = stopping_;
      incoming.swap(queued_);
    }
    if (stop) {
      for (auto& t : incoming) finish(*t, HttpResponse{0, std::nullopt, kShutDown});
      break;
    }
    for (auto& t : incoming) start(std::move(t));

    int running = 0;
    curl_multi_perform(multi, &running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg == CURLMSG_DONE) complete(msg->easy_handle, msg->data.result);
    }
    {
      // A completion on this thread may have queued the next request.
      std::lock_guard lock(mutex_);
      if (!queued_.empty() || stopping_) continue;
    }
    // Woken early by curl_multi_wakeup() when a request is queued.
    curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }

  // Shutting down: whatever is still in flight ends with an error.
  for (auto& [easy, transfer] : active_) {
    curl_multi_remove_handle(multi, transfer->easy);
    finish(*transfer, HttpResponse{0, std::nullopt, kShutDown});
  }
  active_.clear();
}

}  // namespace vw
