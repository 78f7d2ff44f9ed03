#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "helperd/helper.h"
#include "helperd/net/port_range.h"

namespace vw::helperd {

class Log;

// The labels of the two service-manager jobs that run this helper: the
// login-item agent and the per-user LaunchAgent.
inline constexpr std::string_view kAgentJobLabel = "dev.quillfern.veldwayd";
inline constexpr std::string_view kUserAgentJobLabel = "dev.quillfern.veldwayd.user";

// Whether XPC_SERVICE_NAME (null when unset) says the service manager
// started this helper as one of its own jobs. Any other job's name does not
// count: a program started from inside some other job inherits that job's
// name, and may pass it on to a session helper it spawns.
bool startedAsAgent(const char* serviceName);

struct DaemonOptions {
  std::filesystem::path stateDir;  // ~/.veldway
  std::string version;
  bool launchAgent = false;
  PortRange controlPorts = kControlPorts;
  PortRange proxyPorts = kProxyPorts;
  // Event threads for the engine's sessions; 0 for one per core (see ProxyEngine).
  int engineThreads = 0;
  // How often the engine is re-checked (and brought back when it should run
  // but does not), other helpers' changes taken in, and providers re-probed.
  std::chrono::steady_clock::duration healthInterval = std::chrono::seconds(60);
};

// veldwayd's composition root: one event loop on one thread runs the control
// server, the engine's own work and the periodic health check; the engine's
// sessions run on threads of their own. run() returns the exit
// status: 0 after SIGTERM, SIGINT or SIGHUP (listener closed, connections
// closed; the state is saved with every change, so nothing is left to
// write); 1 when no control port is free.
class Daemon {
 public:
  Daemon(DaemonOptions options, Log& log) : options_(std::move(options)), log_(log) {}
  int run();

 private:
  DaemonOptions options_;
  Log& log_;
};

}  // namespace vw::helperd
