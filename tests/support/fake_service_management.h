#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/executor.h"
#include "platform/service_management.h"
#include "support/journal.h"

namespace vw::test {

// The login-item agent service, held in memory: one status shared by every
// agent service it hands out, a scripted register outcome, an unregister that
// completes at once, after a delay or never (through the executor, like the
// platform's own completion queue), and a count of "open Login Items".
// Thread-safe.
//
// Journal events: "register", "register failed", "unregister",
// "unregistered" (when its completion runs), "openLoginItems".
class FakeServiceManagement : public ServiceManagement {
 public:
  enum class UnregisterMode { Immediately, After, Never };

  explicit FakeServiceManagement(Executor& executor, Journal* journal = nullptr)
      : executor_(executor), journal_(journal) {}

  void setStatus(int status);
  int currentStatus() const;
  // A successful register leaves the service in `statusAfter`.
  void registerSucceeds(int statusAfter = kAgentEnabled);
  void registerFails(std::string error);
  // A completed unregister leaves the service not registered (status 0).
  void unregisterCompletes(UnregisterMode mode, Duration after = Duration::zero(),
                           std::optional<std::string> error = std::nullopt);
  // Runs after every successful register (for example to bring a helper up).
  void onRegister(std::function<void()> hook);
  void onOpenLoginItems(std::function<void()> hook);

  int registerCalls() const;
  int unregisterCalls() const;
  int openLoginItemsCalls() const;
  int statusReads() const;
  std::vector<std::string> plistNamesAsked() const;

  // ServiceManagement:
  AgentServicePtr agentService(const std::string& plistName) override;
  void openSystemSettingsLoginItems() override;

 private:
  class Service;
  int readStatus();
  std::optional<std::string> doRegister();
  void doUnregister(std::function<void(std::optional<std::string>)> completion);
  void note(const std::string& event) {
    if (journal_) journal_->add(event);
  }

  Executor& executor_;
  Journal* journal_;
  mutable std::mutex mutex_;
  int status_ = kAgentNotRegistered;
  std::optional<std::string> registerError_;
  int statusAfterRegister_ = kAgentEnabled;
  UnregisterMode unregisterMode_ = UnregisterMode::Immediately;
  Duration unregisterDelay_ = Duration::zero();
  std::optional<std::string> unregisterError_;
  std::function<void()> onRegister_;
  std::function<void()> onOpenLoginItems_;
  int registerCalls_ = 0;
  int unregisterCalls_ = 0;
  int openLoginItemsCalls_ = 0;
  int statusReads_ = 0;
  std::vector<std::string> plistNames_;
};

}  // namespace vw::test
