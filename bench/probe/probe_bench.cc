// How long a probe of the control ports takes, beside the floor the kernel
// sets for the same work: plain connect() calls on loopback, plus one raw
// HTTP exchange when the helper is found.
//
// Run isolated so that the control ports are free:
//   tests/support/isolate.sh build/bench/probe/probe_bench
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <future>
#include <string>
#include <thread>

#include "core/helper/veldway_helper.h"
#include "core/relocate/veldway_relocate.h"
#include "linux/http/curl_http_client.h"
#include "linux/runtime/glib_executor.h"
#include "linux/runtime/system_clock.h"

namespace {

// Every connection gets this canned reply, whatever it asked. Connection: close lets the client
// read until end of stream, and Content-Length has to follow the body if the body changes.
const char kStatusReply[] =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 71\r\nConnection: close\r\n\r\n"
    R"({"app":"veldway","helperVersion":"1.0.0","launchAgent":true,"pid":4242})";

// The port is narrowed to 16 bits and put in network byte order, with the address set to IPv4
// loopback.
sockaddr_in loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// A minimal status server on one port, answering each connection once.
class StatusServer {
 public:
  // SO_REUSEADDR lets a rerun bind while earlier connections linger in TIME_WAIT. ok_ is false
  // when bind or listen fails, for instance on a taken port, but the serving thread starts either
  // way.
  explicit StatusServer(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    auto addr = loopback(port);
    ok_ = bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && listen(fd_, 64) == 0;
    thread_ = std::thread([this] { serve(); });
  }
  // stop_ is set before shutdown wakes the blocked accept, so the loop sees it and ends; join then
  // waits for the thread.
  ~StatusServer() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  bool ok() const { return ok_; }

 private:
  void serve() {
    char buf[4096];
    while (!stop_) {
      int c = accept(fd_, nullptr, nullptr);
      // A failed accept, including the one caused by shutdown, loops back to check stop_.
      if (c < 0) continue;
      // Read until the end of the request head, then answer.
      std::string req;
      ssize_t n;
      // Reads until the blank line that ends the request head, or until the peer closes or errs;
      // any body is ignored.
      while (req.find("\r\n\r\n") == std::string::npos && (n = read(c, buf, sizeof buf)) > 0)
        req.append(buf, n);
      (void)!write(c, kStatusReply, sizeof kStatusReply - 1);
      close(c);
    }
  }
  int fd_ = -1;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The executor, clock and curl client are wired into the Platform before relocate and helper are
// made, since helper takes both the platform and relocate. http is declared after executor, so the
// executor exists when http is built.
struct Probe {
  vw::GlibExecutor executor;
  vw::SystemClock clock;
  vw::CurlHttpClient http{executor};
  vw::Platform platform;
  std::unique_ptr<vw::VeldwayRelocate> relocate;
  std::unique_ptr<vw::VeldwayHelper> helper;
  Probe() {
    platform.executor = &executor;
    platform.clock = &clock;
    platform.http = &http;
    relocate = std::make_unique<vw::VeldwayRelocate>(platform);
    helper = std::make_unique<vw::VeldwayHelper>(platform, *relocate);
  }
  // Blocks the benchmark thread until probePorts reports through its callback; the value says
  // whether the helper answered on a control port.
  bool run() {
    std::promise<bool> done;
    helper->probePorts(vw::VeldwayHelper::controlPorts(), 0, [&](bool found) { done.set_value(found); });
    return done.get_future().get();
  }
};

// Opens one socket per port from 8770 to lastPort, which is 20 connects for 8789. A closed
// loopback port is refused at once, and each socket is closed straight away.
void connectAll(int lastPort, bool exchangeOnLast) {
  for (int port = 8770; port <= lastPort; ++port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto addr = loopback(port);
    int rc = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    // Only the last port is asked, and only when a listener accepted the connection.
    if (rc == 0 && exchangeOnLast && port == lastPort) {
      const char req[] = "GET /status HTTP/1.1\r\nHost: 127.0.0.1:8789\r\nAccept: */*\r\n\r\n";
      (void)!write(fd, req, sizeof req - 1);
      char buf[4096];
      // Drains until end of stream, which comes when the server closes after its reply.
      while (read(fd, buf, sizeof buf) > 0) {
      }
    }
    close(fd);
  }
}

// With the control ports free, every connect is refused; BM_FloorTwentyConnects gives the kernel's
// cost for the same refusals.
void BM_ProbeTwentyClosedPorts(benchmark::State& state) {
  Probe probe;
  for (auto _ : state) benchmark::DoNotOptimize(probe.run());
}

void BM_FloorTwentyConnects(benchmark::State& state) {
  for (auto _ : state) connectAll(8789, false);
}

void BM_ProbeFindsHelperOnLastPort(benchmark::State& state) {
  // The server sits on 8789, the last port, so the probe passes all twenty ports before it finds
  // it.
  StatusServer server(8789);
  if (!server.ok()) {
    state.SkipWithError("port 8789 is taken; run isolated");
    return;
  }
  Probe probe;
  for (auto _ : state) {
    // A miss marks the run as errored, so a failing probe is not reported as a timing.
    if (!probe.run()) state.SkipWithError("helper not found");
  }
}

void BM_FloorTwentyConnectsAndOneExchange(benchmark::State& state) {
  StatusServer server(8789);
  if (!server.ok()) {
    state.SkipWithError("port 8789 is taken; run isolated");
    return;
  }
  for (auto _ : state) connectAll(8789, true);
}

// Wall-clock time is used because the work happens on other threads and in the kernel, where the
// main thread's CPU time would miss it.
BENCHMARK(BM_ProbeTwentyClosedPorts)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_FloorTwentyConnects)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_ProbeFindsHelperOnLastPort)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_FloorTwentyConnectsAndOneExchange)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
