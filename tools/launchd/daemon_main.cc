// vw-launchd: the per-user service manager that stands in for launchd.

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <string_view>

#include "launchd/client.h"
#include "launchd/daemon.h"
#include "launchd/paths.h"
#include "linux/servicemanagement/login_start.h"

namespace {

// Parses the command line, then either prints help, asks a running daemon to shut down, or becomes
// the daemon itself. For --login it first reads the jobs to load at login; when a daemon answers
// already, those jobs are handed to it through a Client and this process exits, otherwise they
// become the start list of a new Daemon. Detaching happens after that check and before the Daemon
// is built, so only the forked process builds it and runs its loop, and the --ready-fd descriptor
// is kept open through the detach for Daemon::run.
constexpr const char* kHelp =
    R"(Usage: vw-launchd [--detach [--ready-fd N]] | --login | --shutdown | --help

Stands in for launchd, the per-user service manager of the desktop platform
Veldway was designed for: it serves the user's GUI domain ("gui/UID") to
`launchctl bootstrap|bootout|print` and to the login-item agent service. It
starts a job's program (Program, ProgramArguments, or BundleProgram inside
the registering application's bundle) with XPC_SERVICE_NAME set to the job's
label, honours RunAtLoad and KeepAlive with launchd's restart throttle
(ThrottleInterval, 10 s by default), and stops a job that is booted out with
SIGTERM, then SIGKILL after its ExitTimeOut (20 s by default).

One daemon serves one $HOME; its socket, lock, pid file and log are in
$HOME/.veldway-platform/launchd/. launchctl starts it on demand. Loaded jobs
are kept in memory only, like the jobs of a login session; at login the
desktop starts it with --login (an XDG autostart entry that is there while
any job persists), and it loads what launchd loads at login: the property
lists in ~/Library/LaunchAgents and the enabled login items.

  (no option)      serve in the foreground, logging to standard error
  --detach         serve in the background: a new session, not a child of
                   the caller, logging to launchd.log
  --ready-fd N     write one byte to descriptor N once the socket listens
  --login          as --detach, loading the user's LaunchAgents and enabled
                   login items first (those with RunAtLoad start); when a
                   daemon serves already, it is asked to load what it lacks
  --shutdown       stop every job of the running daemon and make it exit
                   (exit status 0 also when none is running)
  --help           show this text
)";

int shutdownRunning() {
  vw::launchd::Client client(vw::launchd::StatePaths(vw::launchd::homeDirectory()), {});
  std::string error;
  // Start::Never keeps the call from starting a daemon just to stop it; with none answering there
  // is no reply and the exit status is 0, otherwise it is the daemon's own rc.
  auto reply = client.call({{"op", "shutdown"}}, vw::launchd::Client::Start::Never, &error,
                           vw::launchd::Client::kStopLimit);
  if (!reply) return 0;  // nothing runs: nothing to stop
  return reply->rc;
}

// The classic daemon dance: the caller's child exits at once, the grandchild
// leads a session of its own, so it outlives whoever started it.
bool detach(const vw::launchd::StatePaths& paths, int readyFd) {
  pid_t pid = ::fork();
  if (pid < 0) return false;
  // On fork failure the caller gets false and reports it; the parent leaves with _exit, which
  // skips atexit handlers and does not flush stdio buffers the child also holds, and only the
  // child goes on to setsid.
  if (pid > 0) ::_exit(0);
  ::setsid();
  // Leaving the caller's working directory keeps the daemon from holding it busy; the close_range
  // calls that follow close every descriptor from 3 up except readyFd, so with readyFd 5 they
  // close 3 to 4 and 6 upward.
  if (::chdir("/") != 0) return false;
  // Nothing of the caller's open files stays with a long-lived daemon.
  if (readyFd > 3) ::close_range(3, static_cast<unsigned>(readyFd) - 1, 0);
  ::close_range(static_cast<unsigned>(readyFd < 3 ? 3 : readyFd + 1), ~0U, 0);
  // The state directory is made before the log is opened, because the log file lies inside it.
  vw::launchd::makePrivateDirectories(paths.dir);
  // Standard input reads /dev/null and standard output and error append to the log; a failed open
  // leaves that descriptor as inherited.
  int null = ::open("/dev/null", O_RDONLY);
  int log = ::open(paths.log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (null >= 0) ::dup2(null, 0);
  if (log >= 0) {
    ::dup2(log, 1);
    ::dup2(log, 2);
  }
  // open returns the lowest free descriptor, so /dev/null or the log may itself land on 0 to 2;
  // each is closed only when above 2, where it is a spare copy.
  if (null > 2) ::close(null);
  if (log > 2) ::close(log);
  return true;
}

// Asks the daemon that serves already to load the jobs it lacks; one it has
// loaded answers "already loaded", which is what was wanted.
int loadIntoRunning(const vw::launchd::Client& client, const std::vector<vw::LoginStart::Job>& jobs) {
  // Each bootstrap is sent with Start::Never and its answer is not inspected, so the result is 0
  // whatever the daemon replies.
  for (const auto& job : jobs) {
    client.call({{"op", "bootstrap"}, {"plist", job.plistPath}, {"bundle", job.bundlePath}},
                vw::launchd::Client::Start::Never);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  bool detached = false;
  bool login = false;
  int readyFd = -1;
  // Options are taken in order; --help and --shutdown act as soon as they are reached, so anything
  // after them is not checked.
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::cout << kHelp;
      return 0;
    }
    if (arg == "--shutdown") return shutdownRunning();
    if (arg == "--detach") {
      detached = true;
    } else if (arg == "--login") {
      detached = true;
      login = true;
    } else if (arg == "--ready-fd" && i + 1 < argc) {
      std::string_view value = argv[++i];
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), readyFd);
      // from_chars must consume the whole value and yield a non-negative int, so "7x", "-1" and an
      // empty value are refused.
      if (ec != std::errc() || end != value.data() + value.size() || readyFd < 0) {
        std::cerr << "vw-launchd: bad descriptor for --ready-fd: " << value << "\n";
        return 64;
      }
    } else {
      // Also reached by --ready-fd given as the last argument, since its branch needs a following
      // value; status 64 marks a bad command line here as in the descriptor check.
      std::cerr << "vw-launchd: unknown option " << arg << "\n" << kHelp;
      return 64;
    }
  }

  vw::launchd::StatePaths paths(vw::launchd::homeDirectory());
  std::vector<vw::launchd::Daemon::StartJob> startJobs;
  if (login) {
    // Read before any daemon check, so one list serves both paths: handed to a running daemon, or
    // loaded by the daemon this process becomes.
    const auto jobs = vw::LoginStart::jobsToLoad(paths.home);
    vw::launchd::Client client(paths, {});
    // A running daemon gets the jobs and this process exits without detaching or serving.
    if (client.running()) return loadIntoRunning(client, jobs);
    for (const auto& job : jobs) startJobs.push_back({job.plistPath, job.bundlePath});
  }
  // Detaching comes after the running-daemon check, so a --login that finds a daemon never forks.
  if (detached && !detach(paths, readyFd)) {
    std::perror("vw-launchd: cannot detach");
    return 1;
  }
  vw::launchd::Daemon daemon(paths);
  daemon.loadAtStart(std::move(startJobs));
  return daemon.run(readyFd);
}
