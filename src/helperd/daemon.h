#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "helperd/helper.h"
#include "helperd/port_range.h"

namespace vw::helperd {

class Log;

struct DaemonOptions {
  std::filesystem::path stateDir;  // ~/.veldway
  std::string version;
  bool launchAgent = false;
  PortRange controlPorts = kControlPorts;
  PortRange proxyPorts = kProxyPorts;
  // How often the engine is re-checked (and brought back when it should run
  // but does not), other helpers' changes taken in, and providers re-probed.
  std::chrono::steady_clock::duration healthInterval = std::chrono::seconds(60);
};

// veldwayd's composition root: one event loop on one thread runs the control
// server, the engine and the periodic health check. run() returns the exit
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
