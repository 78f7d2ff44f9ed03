/*
 * Test doubles for the helper's logging and engine interfaces, plus a scratch folder and
 * whole-file text helpers. RecordingLog keeps every line so tests can search it. FakeEngine
 * starts, fails, checks and stops as its public flags say, and bumps a generation counter on every
 * change so that the helper can tell its status or counters moved. TempDir makes a fresh folder
 * under $TMPDIR, or /tmp when that is unset or empty, and deletes it recursively when destroyed.
 */
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "helperd/base/log.h"
#include "helperd/engine.h"

namespace vw::helperd::test {

class RecordingLog final : public Log {
 public:
  void line(std::string_view text) override { lines.emplace_back(text); }
  bool contains(std::string_view needle) const {
    for (const auto& l : lines) {
      if (l.find(needle) != std::string::npos) return true;
    }
    return false;
  }
  std::vector<std::string> lines;
};

// An engine that does what the test tells it: start or refuse, pass or fail
// its self-check, and optionally hold a completion until the test releases it.
class FakeEngine final : public EngineControl {
 public:
  // Without a preferred port (0) it uses 8790; if that port equals busyPort it takes the next one,
  // so 8790 busy gives 8791.
  void up(int preferredPort, std::function<void(const EngineStatus&)> done) override {
    ++ups;
    lastPreferredPort = preferredPort;
    if (!canStart) {
      // A refused start clears all status, including any earlier running state, and leaves only
      // the fault.
      status_ = EngineStatus{};
      status_.fault = "no free proxy port in 8790-8799 on 127.0.0.1 (in use)";
    } else {
      status_.running = true;
      status_.portOpen = true;
      status_.fault.clear();
      status_.port = preferredPort != 0 ? preferredPort : 8790;
      if (status_.port == busyPort) ++status_.port;  // held by someone else: the next one
      status_.trafficOk = trafficOk;
      status_.lastCheckAt = 100;
      status_.lastCheckOk = trafficOk;
    }
    ++generation_;
    if (holdCompletions) {
      // The held callback reads status_ when it is released, not when up() ran.
      held.push_back([this, done] { done(status_); });
    } else {
      done(status_);
    }
  }
  void check(std::function<void()> done) override {
    ++checks;
    status_.trafficOk = trafficOk;
    ++generation_;
    done();
  }
  void stop() override {
    status_ = EngineStatus{};
    ++generation_;
  }
  EngineStatus status() const override { return status_; }
  std::uint64_t generation() const override { return generation_; }
  void setRoutes(RoutingInput r) override {
    routes = std::move(r);
    ++routeUpdates;
  }
  EngineSnapshot snapshot() const override { return counters; }
  // Tells the helper its counters moved.
  void touch() { ++generation_; }

  // The listener failing under a running engine.
  void loseListener() {
    status_.running = false;
    status_.portOpen = false;
    status_.fault = "proxy port 8790 lost: bad file descriptor";
    ++generation_;
  }

  bool canStart = true;
  bool trafficOk = true;
  bool holdCompletions = false;
  int busyPort = 0;
  std::vector<std::function<void()>> held;
  int ups = 0;
  int checks = 0;
  int lastPreferredPort = -1;
  RoutingInput routes;
  int routeUpdates = 0;
  EngineSnapshot counters;

 private:
  EngineStatus status_;
  std::uint64_t generation_ = 1;
};

// A fresh folder under $TMPDIR, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/vw-helperd-XXXXXX";
    // If mkdtemp fails, path_ stays empty.
    if (::mkdtemp(pattern.data())) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline std::string readText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void writeText(const std::filesystem::path& path, const std::string& text) {
  // Truncates any existing file, so the text replaces what was there.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

}  // namespace vw::helperd::test
