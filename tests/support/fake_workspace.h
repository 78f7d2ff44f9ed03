#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/executor.h"
#include "platform/workspace.h"
#include "support/journal.h"

namespace vw::test {

// Running applications held in memory. Each one either quits on a polite
// request (at once, or after a delay on the executor, as a real application
// finishes its own shutdown) or ignores it; a forced quit always ends it.
// Records the applications opened and when the running list was asked for.
// Thread-safe.
//
// Journal events: "quit app PID", "force quit app PID",
// "open app PATH activates=true|false".
class FakeWorkspace : public Workspace {
 public:
  struct Opened {
    std::string path;
    bool activates = false;
    bool hasCompletion = false;
  };

  FakeWorkspace(Executor& executor, const Clock& clock, Journal* journal = nullptr)
      : executor_(executor), clock_(clock), journal_(journal) {}

  // `quitsAfter`: how long the application takes to quit once asked;
  // absent: it ignores polite requests.
  void launch(int pid, std::string bundleIdentifier, std::optional<Duration> quitsAfter = Duration::zero());
  bool isRunning(int pid) const;
  std::vector<Opened> opened() const;
  std::vector<std::string> openedURLs() const;
  // When runningApplications() was called, in order.
  std::vector<MonoTime> listTimes() const;

  // Workspace:
  std::vector<RunningApplication> runningApplications() override;
  void terminate(const RunningApplication& app) override;
  void forceTerminate(const RunningApplication& app) override;
  void openApplication(const std::string& path, bool activates,
                       std::function<void(std::optional<std::string>)> completion) override;
  void openURL(const std::string& url) override;
  using Workspace::runningApplications;

 private:
  struct App {
    int pid = 0;
    std::string bundleIdentifier;
    std::optional<Duration> quitsAfter;
  };
  void quit(int pid);
  void note(const std::string& event) {
    if (journal_) journal_->add(event);
  }

  Executor& executor_;
  const Clock& clock_;
  Journal* journal_;
  mutable std::mutex mutex_;
  std::vector<App> apps_;
  std::vector<Opened> opened_;
  std::vector<std::string> openedURLs_;
  std::vector<MonoTime> listTimes_;
};

}  // namespace vw::test
