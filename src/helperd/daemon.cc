#include "helperd/daemon.h"

#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>

#include "helperd/base/blocking_work.h"
#include "helperd/base/log.h"
#include "helperd/control/control_api.h"
#include "helperd/control/control_server.h"
#include "helperd/engine/proxy_engine.h"
#include "helperd/engine/upstream/ssh_system.h"
#include "helperd/engine/upstream/ssh_tunnel.h"
#include "helperd/state/file_modes.h"
#include "helperd/state/provider_catalog.h"
#include "helperd/state/secret_store.h"
#include "helperd/state/state_store.h"
#include "linux/net/socket_owner.h"

namespace vw::helperd {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// The control interface answers in well under a millisecond, but on a
// machine whose cores the engine's threads (and the browser) keep busy, a
// thread that wakes for it may wait a whole time slice of theirs. A short
// slice of its own lets this thread run as soon as it wakes; it never runs
// long. Kernels without per-thread slices ignore it.
void preferPromptWakeUps() {
  struct {  // the kernel's sched_attr, whose header clashes with the C library's
    std::uint32_t size, policy;
    std::uint64_t flags;
    std::int32_t nice;
    std::uint32_t priority;
    std::uint64_t runtime, deadline, period;
  } attr{};
  attr.size = sizeof attr;
  attr.policy = SCHED_OTHER;
  // The call sets the niceness too: keep the one the helper was started with.
  errno = 0;
  const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
  if (errno != 0) return;
  attr.nice = nice;
  attr.runtime = 100'000;  // ns
  ::syscall(SYS_sched_setattr, 0, &attr, 0);
}

double secondsSince1970() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

const char* signalName(int number) {
  switch (number) {
    case SIGTERM:
      return "SIGTERM";
    case SIGINT:
      return "SIGINT";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "a signal";
  }
}

}  // namespace

bool startedAsAgent(const char* serviceName) {
  if (serviceName == nullptr) return false;
  const std::string_view name(serviceName);
  return name == kAgentJobLabel || name == kUserAgentJobLabel;
}

int Daemon::run() {
  asio::io_context io(1);
  // Installed first, so that a stop request during startup is not lost.
  asio::signal_set signals(io, SIGTERM, SIGINT, SIGHUP);

  const int pid = static_cast<int>(::getpid());
  // Set on a stop signal: a wait for the state lock then ends at once.
  std::atomic<bool> stopping{false};
  FileStateStore::LockWait lockWait;
  lockWait.cancel = &stopping;
  FileStateStore store(options_.stateDir, log_, lockWait);
  // Providers' passwords, in the desktop's keyring when the session has one.
  const auto secrets = makeSecretServiceStore();
  // Saves, lock waits and the keyring's calls run here, never on the event thread.
  WorkerThread storeWork(io);
  ProviderCatalog catalog(options_.stateDir / "providers.json", log_);
  ProxyEngine::Options engineOptions;
  engineOptions.ports = options_.proxyPorts;
  engineOptions.threads = options_.engineThreads;
  ProxyEngine engine(io, log_, engineOptions, &secondsSince1970);
  HelperIdentity identity{options_.version, options_.launchAgent, pid, secondsSince1970()};
  Helper helper(identity, store, catalog, engine, log_, &secondsSince1970, &storeWork);
  // One ssh per SSH provider, ended with the helper (see LinuxSshSystem).
  AsioExecutor executor(io);
  WorkerThread sshWork(io);
  LinuxSshSystem sshSystem(io, sshWork);
  SshTunnels tunnels(executor, sshSystem, log_);
  helper.setSshTunnels(&tunnels);
  helper.setSecretStore(secrets.get());
  ControlApi api(helper);
  ControlServer server(io, api, log_);

  std::string error;
  const auto port = server.listen(options_.controlPorts, error);
  if (!port) {
    log_.line("no free control port in " + options_.controlPorts.text() + " on 127.0.0.1 (last: " + error +
              "); exiting");
    return 1;
  }
  log_.line("starting: version " + options_.version + ", pid " + std::to_string(pid) +
            (options_.launchAgent ? ", started by the service manager" : ", started directly") +
            ", state in " + options_.stateDir.string());

  engine.setSelfCheckTarget(*port, pid);
  helper.watchFileModes([dir = options_.stateDir] { return fileModeProblems(dir, dir / "providers.json"); });
  helper.watchPorts(*port, options_.controlPorts.first, options_.proxyPorts.first, [] {
    std::vector<std::pair<std::uint16_t, std::uint32_t>> foreign;
    if (const auto listeners = net::loopbackListeners()) {
      for (const auto& l : *listeners) {
        if (l.uid != ::geteuid()) foreign.emplace_back(l.port, l.uid);
      }
    }
    return foreign;
  });
  // "connected" in the providers list is what the engine's last real check through the provider found.
  engine.setProviderHealthChanged(
      [&helper](const std::string& id, const Upstream& upstream, double at, const std::string& error) {
        helper.recordEngineCheck(id, upstream, at, error);
      });
  helper.start();
  server.start();

  asio::steady_timer health(io);
  std::function<void()> scheduleHealth = [&] {
    health.expires_after(options_.healthInterval);
    health.async_wait([&](error_code ec) {
      if (ec) return;
      helper.healthTick();
      scheduleHealth();
    });
  };
  scheduleHealth();

  signals.async_wait([&](error_code ec, int number) {
    if (ec) return;
    log_.line(std::string("received ") + signalName(number) + "; stopping");
    stopping = true;
    server.stop();
    engine.stop();
    health.cancel();
    io.stop();
  });

  log_.line("listening on 127.0.0.1:" + std::to_string(*port));
  preferPromptWakeUps();
  io.run();
  // A save that runs is finished (it was or will be acknowledged); waiting
  // ones were never acknowledged and are dropped.
  stopping = true;
  storeWork.finish();
  sshWork.finish();
  log_.line("stopped");
  return 0;
}

}  // namespace vw::helperd
