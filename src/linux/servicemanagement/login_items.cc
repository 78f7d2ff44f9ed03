/*
 * Manages one user's login items by combining the on-disk registry with calls to the per-user
 * service manager. Registration checks the bundle's property list, then under the registry lock
 * unloads earlier jobs and either records the item as awaiting approval or loads it and records it
 * as enabled. Unregistering and disabling send the stop under the lock but wait for the job to
 * exit after releasing it. Each public change ends by updating the login start, whose failure is
 * only logged.
 */
#include "linux/servicemanagement/login_items.h"

#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <iostream>
#include <variant>

#include "launchd/job_definition.h"
#include "linux/servicemanagement/login_start.h"

namespace vw {

LoginItems::LoginItems(std::string home, std::string launchdPath)
    : home_(home),
      launchdPath_(launchdPath),
      registry_(home),
      client_(launchd::StatePaths(home), std::move(launchdPath)) {}

void LoginItems::updateLoginStart() {
  // Not a failure of the registration itself: the item works for this
  // session either way, so the reason only goes to standard error.
  std::string error;
  if (!LoginStart::update(home_, launchdPath_, &error)) std::cerr << "vw-loginitems: " << error << "\n";
}

std::string LoginItems::plistPathIn(const std::string& bundlePath, const std::string& plistName) {
  return bundlePath + "/Contents/Library/LaunchAgents/" + plistName;
}

// Returns 3 when the name is not plain or the property list is not a regular file in the bundle, 0
// when the registry has no record, 1 for enabled and 2 for awaiting approval.
int LoginItems::status(const std::string& bundlePath, const std::string& plistName) const {
  struct stat st {};
  if (!LoginItemRegistry::isPlainName(plistName) ||
      ::stat(plistPathIn(bundlePath, plistName).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    // Checked before the registry, so a record whose property list has disappeared still reports
    // 3.
    return 3;
  }
  auto record = registry_.find(plistName);
  if (!record) return 0;
  return record->state == LoginItemRecord::State::Enabled ? 1 : 2;
}

std::optional<std::string> LoginItems::load(const LoginItemRecord& record) {
  std::string error;
  // Starts the service manager when it is not running; a missing reply and a nonzero rc give
  // different messages.
  auto reply = client_.call({{"op", "bootstrap"}, {"plist", record.plistPath}, {"bundle", record.bundlePath}},
                            launchd::Client::Start::IfNeeded, &error);
  if (!reply) return "The service manager is not available: " + error;
  if (reply->rc != 0) {
    std::string detail = reply->err;
    while (!detail.empty() && detail.back() == '\n') detail.pop_back();
    return "Could not load " + record.label + " (" + std::to_string(reply->rc) + "): " + detail;
  }
  return std::nullopt;
}

void LoginItems::unload(const std::string& label) {
  // Not loaded (or no manager running) is fine: the job is gone either way.
  // Answered as soon as the job is stopping, which frees its label: a
  // registration never waits for the old process to exit.
  client_.call({{"op", "bootout"}, {"label", label}, {"wait", false}}, launchd::Client::Start::Never);
}

std::optional<std::string> LoginItems::registerItem(const std::string& bundlePath,
                                                    const std::string& plistName) {
  auto error = registerLocked(bundlePath, plistName);
  updateLoginStart();
  return error;
}

std::optional<std::string> LoginItems::registerLocked(const std::string& bundlePath,
                                                      const std::string& plistName) {
  // Status 3 covers both a non-plain name and a missing file, so no path below is ever built from
  // a name with a slash.
  if (status(bundlePath, plistName) == 3) {
    return "Could not find the agent property list " + plistName + " in " + bundlePath +
           "/Contents/Library/LaunchAgents";
  }
  const std::string plistPath = plistPathIn(bundlePath, plistName);
  launchd::JobSpecResult parsed = launchd::parseJobPlistFile(plistPath, bundlePath);
  if (auto* bad = std::get_if<launchd::JobSpecError>(&parsed)) {
    return "The agent property list " + plistName + " is invalid: " + bad->message;
  }
  const std::string label = std::get<launchd::JobSpec>(parsed).label;

  auto guard = registry_.lock();
  // Whatever was registered before is replaced, wherever it came from.
  if (auto previous = registry_.find(plistName);
      previous && previous->state == LoginItemRecord::State::Enabled && previous->label != label) {
    // The previous label is booted out only when it was loaded and differs; the new label is
    // booted out next in any case, covering an unchanged label.
    unload(previous->label);
  }
  unload(label);

  LoginItemRecord record{plistName, label, bundlePath, plistPath, LoginItemRecord::State::Enabled};
  // E.g. approval required and the name never approved, or the name disabled: the record is stored
  // as awaiting approval, nothing is loaded, and success is returned.
  if ((registry_.approvalRequired() && !registry_.isApproved(plistName)) || registry_.isDisabled(plistName)) {
    record.state = LoginItemRecord::State::RequiresApproval;
    if (!registry_.store(record)) return "Could not record the login item in " + registry_.dir();
    return std::nullopt;
  }
  if (auto error = load(record)) {
    // Any earlier record goes too, since its job was already unloaded above.
    registry_.remove(plistName);
    return error;
  }
  if (!registry_.store(record)) {
    // A record that cannot be written unloads the job just loaded, so no job runs without its
    // record.
    unload(label);
    return "Could not record the login item in " + registry_.dir();
  }
  return std::nullopt;
}

std::optional<std::string> LoginItems::unregisterItem(const std::string& plistName) {
  std::optional<launchd::Client::Pending> stopping;
  std::string label;
  {
    auto guard = registry_.lock();
    auto record = registry_.find(plistName);
    // Returns before updateLoginStart, as nothing changed.
    if (!record) return "The login item " + plistName + " is not registered";
    // The stop is sent under the lock, so it can only ever reach this job,
    // never one a later registration loads; waiting for the job to exit
    // happens outside it, so that registration does not wait behind us.
    label = record->label;
    // An item awaiting approval was never loaded, so only its record is removed and no wait
    // follows.
    if (record->state == LoginItemRecord::State::Enabled) {
      stopping = client_.send({{"op", "bootout"}, {"label", label}}, launchd::Client::Start::Never);
    }
    registry_.remove(plistName);
  }
  updateLoginStart();
  if (!stopping) return std::nullopt;
  std::string error;
  // Bounded by kStopLimit; the record is already gone even when the stop cannot be confirmed.
  if (!stopping->await(launchd::Client::kStopLimit, &error)) {
    return "Could not confirm that " + label + " stopped: " + error;
  }
  return std::nullopt;
}

std::optional<std::string> LoginItems::approve(const std::string& plistName) {
  auto error = approveLocked(plistName);
  updateLoginStart();
  return error;
}

std::optional<std::string> LoginItems::approveLocked(const std::string& plistName) {
  auto guard = registry_.lock();
  // Approving clears a disabled mark too; a missing or already enabled record then needs no load.
  if (!registry_.markApproved(plistName) || !registry_.setDisabled(plistName, false))
    return "Could not record the approval in " + registry_.dir();
  auto record = registry_.find(plistName);
  if (!record || record->state == LoginItemRecord::State::Enabled) return std::nullopt;
  // On a failed load the record stays awaiting approval while the approval marks remain written.
  if (auto error = load(*record)) return error;
  record->state = LoginItemRecord::State::Enabled;
  if (!registry_.store(*record)) return "Could not record the login item in " + registry_.dir();
  return std::nullopt;
}

std::optional<std::string> LoginItems::disable(const std::string& plistName) {
  std::optional<std::string> error;
  std::optional<launchd::Client::Pending> stopping;
  std::string label;
  {
    auto guard = registry_.lock();
    auto record = registry_.find(plistName);
    if (!record) return "The login item " + plistName + " is not registered";
    // A failed disabled mark is kept as the error while the job is still stopped; a later stop
    // error does not replace it.
    if (!registry_.setDisabled(plistName, true)) error = "Could not record the change in " + registry_.dir();
    if (record->state == LoginItemRecord::State::Enabled) {
      record->state = LoginItemRecord::State::RequiresApproval;
      // Returns before any stop is sent, leaving the job running.
      if (!registry_.store(*record)) return "Could not record the login item in " + registry_.dir();
      // As for an unregister: stopped under the lock, waited for outside it.
      label = record->label;
      stopping = client_.send({{"op", "bootout"}, {"label", label}}, launchd::Client::Start::Never);
    }
  }
  updateLoginStart();
  std::string stopError;
  if (stopping && !stopping->await(launchd::Client::kStopLimit, &stopError) && !error)
    error = "Could not confirm that " + label + " stopped: " + stopError;
  return error;
}

void LoginItems::noteLoginItemsOpened() {
  char stamp[32];
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  // UTC in ISO 8601 form; the 20 characters and the terminator fit in the 32-byte buffer.
  std::strftime(stamp, sizeof(stamp), "%Y-%m-%dT%H:%M:%SZ", &tm);
  registry_.noteLoginItemsOpened(std::string(stamp) + " Login Items opened");
}

}  // namespace vw
