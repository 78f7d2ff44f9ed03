/*
 * Implements the in-memory login-item service. agentService records the plist name and returns a
 * Service that forwards status, register and unregister to the manager, so every service shares
 * the manager's status and counters. Register applies the scripted outcome synchronously.
 * Unregister copies the scripted mode, delay and error and completes later through the executor.
 * Hooks and journal notes run outside the mutex.
 */
#include "support/fake_service_management.h"

namespace vw::test {

// Every agent service refers back to the manager, so registrations outlive
// the service objects, as the platform's do.
class FakeServiceManagement::Service : public AgentService {
 public:
  // Holds a plain reference, so the manager must outlive every service it handed out and any
  // completion still queued.
  explicit Service(FakeServiceManagement& owner) : owner_(owner) {}
  int status() override { return owner_.readStatus(); }
  std::optional<std::string> registerAgent() override { return owner_.doRegister(); }
  void unregister(std::function<void(std::optional<std::string>)> completion) override {
    owner_.doUnregister(std::move(completion));
  }

 private:
  FakeServiceManagement& owner_;
};

void FakeServiceManagement::setStatus(int status) {
  std::lock_guard lock(mutex_);
  status_ = status;
}

int FakeServiceManagement::currentStatus() const {
  std::lock_guard lock(mutex_);
  return status_;
}

void FakeServiceManagement::registerSucceeds(int statusAfter) {
  std::lock_guard lock(mutex_);
  // Clearing the error here undoes an earlier registerFails. registerFails in turn keeps the
  // stored status-after value for a later success.
  registerError_.reset();
  statusAfterRegister_ = statusAfter;
}

void FakeServiceManagement::registerFails(std::string error) {
  std::lock_guard lock(mutex_);
  registerError_ = std::move(error);
}

void FakeServiceManagement::unregisterCompletes(UnregisterMode mode, Duration after,
                                                std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  unregisterMode_ = mode;
  unregisterDelay_ = after;
  unregisterError_ = std::move(error);
}

void FakeServiceManagement::onRegister(std::function<void()> hook) {
  std::lock_guard lock(mutex_);
  onRegister_ = std::move(hook);
}

void FakeServiceManagement::onOpenLoginItems(std::function<void()> hook) {
  std::lock_guard lock(mutex_);
  onOpenLoginItems_ = std::move(hook);
}

int FakeServiceManagement::registerCalls() const {
  std::lock_guard lock(mutex_);
  return registerCalls_;
}

int FakeServiceManagement::unregisterCalls() const {
  std::lock_guard lock(mutex_);
  return unregisterCalls_;
}

int FakeServiceManagement::openLoginItemsCalls() const {
  std::lock_guard lock(mutex_);
  return openLoginItemsCalls_;
}

int FakeServiceManagement::statusReads() const {
  std::lock_guard lock(mutex_);
  return statusReads_;
}

std::vector<std::string> FakeServiceManagement::plistNamesAsked() const {
  std::lock_guard lock(mutex_);
  return plistNames_;
}

AgentServicePtr FakeServiceManagement::agentService(const std::string& plistName) {
  {
    std::lock_guard lock(mutex_);
    plistNames_.push_back(plistName);
  }
  return std::make_unique<Service>(*this);
}

void FakeServiceManagement::openSystemSettingsLoginItems() {
  std::function<void()> hook;
  {
    std::lock_guard lock(mutex_);
    ++openLoginItemsCalls_;
    hook = onOpenLoginItems_;
  }
  note("openLoginItems");
  if (hook) hook();
}

int FakeServiceManagement::readStatus() {
  std::lock_guard lock(mutex_);
  ++statusReads_;
  return status_;
}

std::optional<std::string> FakeServiceManagement::doRegister() {
  std::optional<std::string> error;
  std::function<void()> hook;
  {
    std::lock_guard lock(mutex_);
    ++registerCalls_;
    error = registerError_;
    if (!error) {
      status_ = statusAfterRegister_;
      hook = onRegister_;
    }
  }
  // On failure the status is left as it was and the onRegister hook does not run.
  note(error ? "register failed" : "register");
  if (hook) hook();
  return error;
}

void FakeServiceManagement::doUnregister(std::function<void(std::optional<std::string>)> completion) {
  UnregisterMode mode;
  Duration delay;
  std::optional<std::string> error;
  {
    std::lock_guard lock(mutex_);
    ++unregisterCalls_;
    // The settings are copied at call time, so a later unregisterCompletes does not change an
    // unregister already under way.
    mode = unregisterMode_;
    delay = unregisterDelay_;
    error = unregisterError_;
  }
  note("unregister");
  // In Never mode the completion is dropped without ever being called, and the status stays
  // unchanged.
  if (mode == UnregisterMode::Never) return;
  // A scripted error still calls the completion, passing the error, but leaves the status
  // unchanged; only success sets it to not registered.
  auto finish = [this, completion = std::move(completion), error] {
    {
      std::lock_guard lock(mutex_);
      if (!error) status_ = kAgentNotRegistered;
    }
    note("unregistered");
    completion(error);
  };
  // Even Immediately goes through post, so the completion never runs inside unregister; the delay
  // is used only in After mode.
  if (mode == UnregisterMode::Immediately)
    executor_.post(Queue::Default, std::move(finish));
  else
    executor_.postAfter(Queue::Default, delay, std::move(finish));
}

}  // namespace vw::test
