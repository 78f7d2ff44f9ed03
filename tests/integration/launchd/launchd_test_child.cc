// A job program for the service manager's tests. It writes a record of how it
// was started (pid, parent, session, start time, arguments, environment) to
// $HOME/records/<pid>.rec, then waits for a signal, or exits at once:
//
//   launchd_test_child [--exit CODE]
//
// A child started while $HOME/hold-on-term exists is slow to exit: SIGTERM
// makes it write $HOME/records/<pid>.term and then exit only once
// $HOME/release exists, as a helper that takes its time to shut down.

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>

extern char** environ;

int main(int argc, char** argv) {
  int exitCode = -1;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--exit") == 0 && i + 1 < argc) exitCode = std::atoi(argv[++i]);
  }
  const char* home = std::getenv("HOME");
  if (!home) return 2;
  std::string dir = std::string(home) + "/records";
  std::string path = dir + "/" + std::to_string(::getpid()) + ".rec";
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  {
    std::ofstream out(path + ".tmp");
    out << "pid=" << ::getpid() << "\n";
    out << "ppid=" << ::getppid() << "\n";
    out << "sid=" << ::getsid(0) << "\n";
    out << "start_ns=" << (static_cast<long long>(now.tv_sec) * 1'000'000'000LL + now.tv_nsec) << "\n";
    for (int i = 0; i < argc; ++i) out << "arg=" << argv[i] << "\n";
    for (char** e = environ; *e; ++e) out << "env=" << *e << "\n";
    char cwd[4096] = "";
    if (::getcwd(cwd, sizeof(cwd)) == nullptr) cwd[0] = 0;
    out << "cwd=" << cwd << "\n";
  }
  // Complete records only: the test reads a record once it has its name.
  if (std::rename((path + ".tmp").c_str(), path.c_str()) != 0) return 2;
  if (exitCode >= 0) return exitCode;
  if (::access((std::string(home) + "/hold-on-term").c_str(), F_OK) == 0) {
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    ::sigprocmask(SIG_BLOCK, &term, nullptr);
    int signal = 0;
    while (::sigwait(&term, &signal) != 0) {
    }
    std::ofstream(dir + "/" + std::to_string(::getpid()) + ".term") << "SIGTERM\n";
    const std::string release = std::string(home) + "/release";
    while (::access(release.c_str(), F_OK) != 0) ::usleep(10'000);
    return 0;
  }
  for (;;) ::pause();
}
