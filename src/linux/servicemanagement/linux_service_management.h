#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "linux/servicemanagement/login_items.h"
#include "platform/service_management.h"

namespace vw {

// ServiceManagement for Linux: login-item agents of the running bundle,
// registered with the per-user service manager (vw-launchd) and recorded under
// $HOME/.veldway-platform/loginitems/. "Open Login Items" is recorded there as
// a line in opened.log, and shows the Login Items window that the owner
// installs with setLoginItemsOpener() (the application's, on its main loop).
//
// Agent services look their property list up in the bundle's
// Contents/Library/LaunchAgents/. Every call reads the registry afresh, so a
// fresh agent service per operation is as good as a kept one.
//
// unregister() completes on this object's own worker thread, in the order the
// calls were made; the destructor finishes pending unregisters (each
// completion runs exactly once) before it returns. Agent services must not
// outlive the object that made them.
class LinuxServiceManagement : public ServiceManagement {
 public:
  struct Options {
    std::string bundlePath;   // the running application's bundle
    std::string launchdPath;  // default: <bundle>/Contents/Resources/platform/bin/vw-launchd
    std::string home;         // default: $HOME
  };

  explicit LinuxServiceManagement(std::string bundlePath);
  explicit LinuxServiceManagement(Options options);
  ~LinuxServiceManagement() override;
  LinuxServiceManagement(const LinuxServiceManagement&) = delete;
  LinuxServiceManagement& operator=(const LinuxServiceManagement&) = delete;

  // ServiceManagement:
  AgentServicePtr agentService(const std::string& plistName) override;
  void openSystemSettingsLoginItems() override;

  // What opening Login Items shows; called on the caller's thread, after the
  // opening was recorded.
  void setLoginItemsOpener(std::function<void()> opener) { opener_ = std::move(opener); }

  // Runs `task` on the worker thread.
  void runInBackground(std::function<void()> task);

  // Waits until every task queued so far has finished, for at most `limit`;
  // true when nothing is left. The application calls it before it ends the
  // process without unwinding: an unregister cut off half-way leaves the
  // agent registered while its job is gone.
  bool drain(std::chrono::milliseconds limit);

  LoginItems& loginItems() { return items_; }
  const std::string& bundlePath() const { return options_.bundlePath; }

 private:
  void work();

  Options options_;
  LoginItems items_;
  std::function<void()> opener_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  bool busy_ = false;
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;
  std::thread worker_;
};

}  // namespace vw
