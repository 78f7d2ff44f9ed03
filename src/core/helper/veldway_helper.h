#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace vw {

class VeldwayRelocate;

using BoolCompletion = std::function<void(bool)>;

// The helper supervisor: finds the helper on its control ports, keeps it
// registered as the user's login-item agent (or the per-user LaunchAgent),
// starts it for the session when nothing else works, and climbs the recovery
// ladder that combines these remedies.
//
// One instance, owned by the composition root, shared by the launch sequence,
// the relocation, the update hook and the wizard. The recorded helper fields
// and the ladder's flags sit under one supervisor lock; the operations the
// ladder calls never run under it.
class VeldwayHelper {
 public:
  VeldwayHelper(Platform& platform, VeldwayRelocate& relocate);

  // What the last helper that answered a probe said about itself.
  struct HelperRecord {
    std::string version;   // lastHelperVersion
    bool isAgent = false;  // lastHelperIsAgent
    int32_t pid = 0;       // lastHelperPid
  };

  // --- Control ports and status probing ---
  static const std::vector<int>& controlPorts();
  // Probes ports[index...] one after the other; true when one answered as
  // the helper, having recorded what it said.
  void probePorts(const std::vector<int>& ports, size_t index, BoolCompletion completion);
  void waitForHelper(int attempts, double interval, BoolCompletion completion);
  void waitForAgent(int attempts, double interval, BoolCompletion completion);
  HelperRecord lastHelper() const;

  // --- Recovery ladder ---
  void ensureRunning(bool openLoginItemsIfNeeded, bool retrySessionRetire, BoolCompletion completion);

  // --- Login-item agent registration ---
  void ensureRegistered();
  void registerAgent(bool openLoginItemsIfNeeded);
  void rebootstrapAgent(bool openLoginItemsIfNeeded);

  // --- Per-user LaunchAgent fallback ---
  bool usingUserAgent() const;
  int32_t launchctl(const std::vector<std::string>& args);
  void installUserAgent();
  bool userAgentLoaded();
  void agentOrUserAgentFallback(BoolCompletion completion);
  void stopUserAgentForUpdate();

  // --- Session helper processes ---
  void spawnBundledHelperIfNeeded();
  std::vector<int32_t> veldwaydPids();
  void stopSessionHelper(int32_t pid);
  // Terminates the session helper this run started, if it still runs, and
  // forgets it (one atomic read-and-clear).
  void stopSpawnedHelperTask();
  bool hasSpawnedHelperTask() const;

  // Fixed names.
  static constexpr const char* kAgentPlistName = "dev.quillfern.veldwayd.plist";
  static constexpr const char* kUserAgentLabel = "dev.quillfern.veldwayd.user";
  static constexpr const char* kAgentBundlePathKey = "veldway.agentBundlePath";
  static constexpr const char* kAgentModeKey = "veldway.agentMode";

  std::string helperExecutablePath() const;
  std::string userAgentPlistPath() const;
  std::string guiDomain() const;

 private:
  void recordHelper(HelperRecord record);
  // Where a probe's bodies are judged and its result is delivered: the
  // queue the HTTP client's completions use.
  static constexpr Queue kProbeQueue = Queue::Default;
  void probeFrom(std::shared_ptr<const std::vector<int>> ports, size_t index, BoolCompletion completion);
  void waitPass(int attempts, double interval, bool requireAgent, BoolCompletion completion);
  // The ladder's rungs, run once the first probe has answered.
  void climbLadder(bool answered, bool openLoginItemsIfNeeded, BoolCompletion completion);
  void ladderTail(bool agentAnswered, BoolCompletion completion);
  // Unregisters the login-item agent and waits at most 2.0 s for it.
  void unregisterAgentAndWait();
  void unregisterAndWait(AgentService& service);
  void log(const std::string& text) const;

  Platform& platform_;
  VeldwayRelocate& relocate_;

  mutable std::mutex lock_;  // the supervisor lock
  HelperRecord last_;
  bool retiredSessionHelper_ = false;
  bool restartedStaleHelper_ = false;
  ChildProcessPtr spawnedHelperTask_;
};

}  // namespace vw
