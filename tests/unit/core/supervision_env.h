#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/helper/veldway_helper.h"
#include "core/relocate/veldway_relocate.h"
#include "support/fake_bundle.h"
#include "support/fake_http.h"
#include "support/fake_process.h"
#include "support/fake_service_management.h"
#include "support/fakes.h"
#include "support/journal.h"
#include "support/memory_files.h"
#include "support/virtual_time.h"

namespace vw::test {

// Log lines go to the recording log and, in order with the fakes' effects, to
// the journal.
class JournalingLog : public Log {
 public:
  JournalingLog(RecordingLog& log, Journal& journal) : log_(log), journal_(journal) {}
  void line(std::string_view text) override {
    log_.line(text);
    journal_.add(std::string(text));
  }

 private:
  RecordingLog& log_;
  Journal& journal_;
};

// The helpers that answer on the control ports, by the rules the real ones
// follow: a session copy holds 8770, the agent 8771, and a stopped helper
// stops answering. Thread-safe; the replies are what FakeHttp hands out.
class HelperWorld {
 public:
  struct Helper {
    std::string version;
    bool agent = false;
    int pid = 0;
  };
  static constexpr int kSessionPort = 8770;
  static constexpr int kAgentPort = 8771;

  void startSession(Helper h) { set(kSessionPort, h); }
  void startAgent(Helper h) { set(kAgentPort, h); }
  void stopSession() { clear(kSessionPort); }
  void stopAgent() { clear(kAgentPort); }
  // Takes down whichever helper runs as `pid`.
  void stopPid(int pid) {
    std::lock_guard lock(mutex_);
    std::erase_if(helpers_, [&](const auto& h) { return h.second.pid == pid; });
  }
  // The status body a port answers with, or nothing (connection refused).
  std::optional<std::string> statusBody(int port) const {
    std::lock_guard lock(mutex_);
    auto it = helpers_.find(port);
    if (it == helpers_.end()) return std::nullopt;
    return helperStatus(it->second.version, it->second.agent, it->second.pid).dump();
  }
  // Serves both ports through `http`.
  void serve(FakeHttp& http) {
    for (int port : {kSessionPort, kAgentPort})
      http.route(port, [this, port](const HttpRequest&) {
        auto body = statusBody(port);
        return std::optional<FakeHttp::Reply>(FakeHttp::Reply{body ? 200 : 0, body, Duration::zero()});
      });
  }

 private:
  void set(int port, Helper h) {
    std::lock_guard lock(mutex_);
    helpers_[port] = std::move(h);
  }
  void clear(int port) {
    std::lock_guard lock(mutex_);
    helpers_.erase(port);
  }
  mutable std::mutex mutex_;
  std::map<int, Helper> helpers_;
};

// Everything the supervisor talks to, faked, in virtual time: an installed
// copy at /Applications/Veldway.app of version 2.0, user 501 with the home
// folder /Users/tester.
struct SupervisionEnv {
  static constexpr const char* kBundle = "/Applications/Veldway.app";
  static constexpr const char* kHelper = "/Applications/Veldway.app/Contents/Resources/bin/veldwayd";
  static constexpr const char* kHome = "/Users/tester";
  static constexpr const char* kUserPlist =
      "/Users/tester/Library/LaunchAgents/dev.quillfern.veldwayd.user.plist";
  static constexpr const char* kLaunchctl = "/bin/launchctl";
  static constexpr const char* kPgrep = "/usr/bin/pgrep";

  SupervisionEnv() {
    platform.executor = &time;
    platform.clock = &time;
    platform.http = &http;
    platform.defaults = &defaults;
    platform.log = &journalingLog;
    platform.bundle = &bundle;
    platform.processes = &processes;
    platform.processTable = &processTable;
    platform.files = &files;
    platform.serviceManagement = &services;
    world.serve(http);
  }

  // Journal events, log lines included, in order.
  std::vector<std::string> events() const { return journal.events(); }

  VirtualTime time;
  Journal journal{[this] { return time.elapsedSeconds(); }};
  FakeHttp http{time};
  InMemoryDefaults defaults;
  RecordingLog log;
  JournalingLog journalingLog{log, journal};
  FakeBundle bundle{kBundle, "2.0"};
  FakeProcessRunner processes{&journal};
  FakeProcessTable processTable{&journal};
  MemoryFileSystem files{kHome};
  FakeServiceManagement services{time, &journal};
  HelperWorld world;
  Platform platform;
  VeldwayRelocate relocate{platform};
  VeldwayHelper helper{platform, relocate};
};

}  // namespace vw::test
