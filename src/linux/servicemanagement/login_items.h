#pragma once

#include <optional>
#include <string>
#include <vector>

#include "launchd/client.h"
#include "linux/servicemanagement/login_item_registry.h"

namespace vw {

// The login-item agent service over the per-user service manager: what the
// platform's ServiceManagement framework does for an agent property list that
// ships in an application bundle. Synchronous; LinuxServiceManagement puts the
// asynchronous unregister on top, and vw-loginitems the user's approval.
//
// Statuses, as the port reports them: 0 not registered, 1 enabled, 2 requires
// approval, 3 not found (no such property list in the bundle).
class LoginItems {
 public:
  // `launchdPath`: the vw-launchd executable, started when a job is loaded
  // and the service manager is not running yet.
  // Every change to the registrations also brings this user's login start
  // (LoginStart) up to date.
  LoginItems(std::string home, std::string launchdPath);

  // "<bundle>/Contents/Library/LaunchAgents/<plistName>".
  static std::string plistPathIn(const std::string& bundlePath, const std::string& plistName);

  int status(const std::string& bundlePath, const std::string& plistName) const;

  // Registers the agent of `bundlePath`: loads its job into the service
  // manager (the program from BundleProgram, resolved against the bundle),
  // unless registrations need approval and this one was never approved; then
  // it is recorded as requiring approval and nothing runs. A registration from
  // another bundle replaces the earlier one, without waiting for the earlier
  // job's process to exit. Returns the error's description.
  std::optional<std::string> registerItem(const std::string& bundlePath, const std::string& plistName);

  // Forgets the registration and unloads its job, waiting (within a limit)
  // until the job has exited; the registry is not locked during that wait.
  std::optional<std::string> unregisterItem(const std::string& plistName);

  // The user's approval: remembered for later registrations, and a waiting
  // registration is loaded now.
  std::optional<std::string> approve(const std::string& plistName);

  // The user turns the item off: the approval is withdrawn, its job is
  // unloaded, and it waits for approval again (status 2), also when it is
  // registered anew, until the user turns it on (approve()); as the
  // platform's Login Items does with an item that was switched off.
  std::optional<std::string> disable(const std::string& plistName);

  // Records that Login Items was opened (one line in opened.log).
  void noteLoginItemsOpened();

  LoginItemRegistry& registry() { return registry_; }
  const LoginItemRegistry& registry() const { return registry_; }

 private:
  std::optional<std::string> registerLocked(const std::string& bundlePath, const std::string& plistName);
  std::optional<std::string> approveLocked(const std::string& plistName);
  std::optional<std::string> load(const LoginItemRecord& record);
  void unload(const std::string& label);

  void updateLoginStart();

  std::string home_;
  std::string launchdPath_;
  LoginItemRegistry registry_;
  launchd::Client client_;
};

}  // namespace vw
