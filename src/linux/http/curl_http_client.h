#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "platform/executor.h"
#include "platform/http_client.h"

namespace vw {

// The shared URL session on libcurl. One I/O thread drives every transfer
// through a curl multi handle, so requests share one connection pool and
// keep-alive connections are reused; a pooled connection that the helper
// closed (it restarted) is noticed by curl and replaced by a fresh one.
//
// Guarantees:
//  - send() only queues the request and wakes the I/O thread;
//  - each completion is posted exactly once to `completionQueue` of the
//    injected executor (a global queue, never the main one), never run inline;
//    one given to sendCompletingOnClientThread() runs on the I/O thread
//    instead when the transfer ends normally (still posted at shut-down), and
//    a request it sends from there starts without waking the thread;
//  - requests never go through a proxy (a user's http_proxy must not divert
//    loopback traffic) and are never answered from a cache;
//  - redirects are never followed: a 3xx reply is delivered like any other;
//  - the body is present when the transfer finished (possibly empty) and
//    absent after any transport error, including a body longer than
//    kMaxHttpReplyBody; `error` then says what went wrong.
//
// Destroy it before the executor. Transfers still running then complete with
// an error.
class CurlHttpClient final : public HttpClient {
 public:
  explicit CurlHttpClient(Executor& executor, Queue completionQueue = Queue::Default);
  ~CurlHttpClient() override;
  CurlHttpClient(const CurlHttpClient&) = delete;
  CurlHttpClient& operator=(const CurlHttpClient&) = delete;

  // HttpClient:
  void send(HttpRequest request, HttpCompletion completion) override;
  void sendCompletingOnClientThread(HttpRequest request, HttpCompletion completion) override;

 private:
  struct Transfer;
  void enqueue(HttpRequest request, HttpCompletion completion, bool onClientThread);
  bool onIoThread() const;
  static std::string configure(Transfer& transfer);
  void ioLoop();
  void start(std::unique_ptr<Transfer> transfer);
  void complete(void* easy, int curlResult);
  void finish(Transfer& transfer, HttpResponse response);

  Executor& executor_;
  const Queue completionQueue_;
  void* multi_ = nullptr;  // CURLM*, kept out of this header

  std::mutex mutex_;
  std::deque<std::unique_ptr<Transfer>> queued_;
  bool stopping_ = false;

  // Only touched by the I/O thread: transfers curl is working on.
  std::unordered_map<void*, std::unique_ptr<Transfer>> active_;
  std::thread io_;
};

}  // namespace vw
