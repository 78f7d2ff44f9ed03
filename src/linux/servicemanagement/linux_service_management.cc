/*
 * Implements service management over a LoginItems object, with agent services forwarding to it and
 * unregistering on one background thread fed through a mutex-guarded queue. The constructor fills
 * in missing options, builds LoginItems from them and starts the worker; the destructor sets
 * stopping, wakes the worker and joins it only after the queue has emptied. drain() waits on a
 * second condition variable that the worker signals whenever it finds the queue empty.
 */
#include "linux/servicemanagement/linux_service_management.h"

#include "launchd/paths.h"

namespace vw {
namespace {

// An empty launchdPath defaults to the helper inside the bundle, e.g. bundle /opt/App.app gives
// /opt/App.app/Contents/Resources/platform/bin/vw-launchd; an empty home is taken from
// launchd::homeDirectory().
LinuxServiceManagement::Options withDefaults(LinuxServiceManagement::Options options) {
  if (options.launchdPath.empty()) {
    options.launchdPath = options.bundlePath + "/Contents/Resources/platform/bin/vw-launchd";
  }
  if (options.home.empty()) options.home = launchd::homeDirectory();
  return options;
}

// One agent property list of the bundle (SMAppService agentServiceWithPlistName:).
class LoginItemAgentService : public AgentService {
 public:
  LoginItemAgentService(LinuxServiceManagement& owner, std::string plistName)
      : owner_(owner), plistName_(std::move(plistName)) {}

  // AgentService:
  int status() override { return owner_.loginItems().status(owner_.bundlePath(), plistName_); }

  // status() and registerAgent() run synchronously on the caller's thread; only unregister goes to
  // the worker.
  std::optional<std::string> registerAgent() override {
    return owner_.loginItems().registerItem(owner_.bundlePath(), plistName_);
  }

  void unregister(std::function<void(std::optional<std::string>)> completion) override {
    // The task owns copies of what it needs: this service may be gone by then.
    LinuxServiceManagement* owner = &owner_;
    owner_.runInBackground([owner, name = plistName_, completion = std::move(completion)] {
      // Reached through the raw owner pointer, which stays valid because the destructor runs every
      // queued item before it returns.
      auto error = owner->loginItems().unregisterItem(name);
      if (completion) completion(std::move(error));
    });
  }

 private:
  LinuxServiceManagement& owner_;
  std::string plistName_;
};

}  // namespace

LinuxServiceManagement::LinuxServiceManagement(std::string bundlePath)
    : LinuxServiceManagement(Options{std::move(bundlePath), {}, {}}) {}

LinuxServiceManagement::LinuxServiceManagement(Options options)
    : options_(withDefaults(std::move(options))),
      items_(options_.home, options_.launchdPath),
      worker_([this] { work(); }) {}

LinuxServiceManagement::~LinuxServiceManagement() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  worker_.join();
}

AgentServicePtr LinuxServiceManagement::agentService(const std::string& plistName) {
  return std::make_unique<LoginItemAgentService>(*this, plistName);
}

void LinuxServiceManagement::openSystemSettingsLoginItems() {
  items_.noteLoginItemsOpened();
  if (opener_) opener_();
}

void LinuxServiceManagement::runInBackground(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  wake_.notify_one();
}

bool LinuxServiceManagement::drain(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return idle_.wait_for(lock, limit, [this] { return tasks_.empty() && !busy_; });
}

void LinuxServiceManagement::work() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      // Cleared and notified before waiting, so drain() wakes only once the last item and its
      // captures are gone.
      busy_ = false;
      if (tasks_.empty()) idle_.notify_all();
      wake_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
      // Pending work is finished even when stopping: every completion runs.
      if (tasks_.empty()) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
      busy_ = true;
    }
    task();
    task = nullptr;  // what the task holds goes before the worker reports idle
  }
}

}  // namespace vw
