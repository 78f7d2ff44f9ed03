#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace vw {

// SMAppService status values, as logged.
enum AgentStatus : int {
  kAgentNotRegistered = 0,
  kAgentEnabled = 1,
  kAgentRequiresApproval = 2,
  kAgentNotFound = 3,
};

// One login-item agent service (SMAppService agentServiceWithPlistName:).
class AgentService {
 public:
  virtual ~AgentService() = default;
  virtual int status() = 0;
  // Registers; the error's description on failure.
  virtual std::optional<std::string> registerAgent() = 0;
  // Completes later, on any thread, with an optional error description.
  virtual void unregister(std::function<void(std::optional<std::string>)> completion) = 0;
};
using AgentServicePtr = std::unique_ptr<AgentService>;

class ServiceManagement {
 public:
  virtual ~ServiceManagement() = default;
  virtual AgentServicePtr agentService(const std::string& plistName) = 0;
  virtual void openSystemSettingsLoginItems() = 0;
};

}  // namespace vw
