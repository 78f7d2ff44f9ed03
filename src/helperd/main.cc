// veldwayd: Veldway's per-user helper daemon. Started by the service manager
// as the user's agent, or by the application for the login session; takes no
// configuration beyond $HOME (state in ~/.veldway/) and XPC_SERVICE_NAME
// (set by the service manager to the job's label; one of our agents' labels
// tells the helper it runs as the agent). VELDWAYD_ENGINE_THREADS, when set,
// says how many threads carry the engine's connections (default: one per
// core, at most four).

#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "helperd/base/log.h"
#include "helperd/daemon.h"

#ifndef VW_HELPER_VERSION
#error "VW_HELPER_VERSION must be defined by the build"
#endif

namespace {

constexpr const char* kUsage =
    "usage: veldwayd [--help | --version]\n"
    "\n"
    "Veldway's helper daemon. Answers the control interface over HTTP on the\n"
    "first free port of 127.0.0.1:8770-8789 and runs the proxy engine on a port\n"
    "of 127.0.0.1:8790-8799. State lives in $HOME/.veldway/ (see docs/helperd.md).\n"
    "Logs one line per event to standard error. Stops cleanly on SIGTERM,\n"
    "SIGINT or SIGHUP.\n";

std::string homeDirectory() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return {};
}

// A daemon that tunnels a browser's connections needs more descriptors than
// the usual soft limit of 1024.
void raiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  const rlim_t wanted = limit.rlim_max == RLIM_INFINITY ? 65536 : std::min<rlim_t>(limit.rlim_max, 65536);
  if (limit.rlim_cur < wanted) {
    limit.rlim_cur = wanted;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (arg == "--version") {
      std::puts(VW_HELPER_VERSION);
      return 0;
    }
    std::fprintf(stderr, "veldwayd: unknown argument %s\n%s", arg.c_str(), kUsage);
    return 64;
  }

  vw::helperd::StderrLog log;
  const std::string home = homeDirectory();
  if (home.empty()) {
    log.line("cannot find the home directory ($HOME is not set); exiting");
    return 1;
  }
  ::signal(SIGPIPE, SIG_IGN);
  raiseDescriptorLimit();

  vw::helperd::DaemonOptions options;
  options.stateDir = std::filesystem::path(home) / ".veldway";
  options.version = VW_HELPER_VERSION;
  // The service manager names the job here, as launchd does; only our own
  // jobs' labels make this helper the agent.
  options.launchAgent = vw::helperd::startedAsAgent(std::getenv("XPC_SERVICE_NAME"));
  if (const char* threads = std::getenv("VELDWAYD_ENGINE_THREADS"); threads && *threads)
    options.engineThreads = std::atoi(threads);
  return vw::helperd::Daemon(std::move(options), log).run();
}
