// The child program of the adapter tests (after Crashpad's MultiprocessExec):
// each mode does one small thing the tests check from the outside.
//
//   out TEXT             TEXT on standard output
//   both OUT ERR         OUT on standard output, then ERR on standard error
//   big N                N bytes of 'x' on standard output
//   count-stdin          the number of bytes read from standard input
//   env NAME             the variable's value, or "<unset>"
//   exit N               exits with status N
//   wait                 waits for a signal
//   fds                  the open descriptors, space separated
//   session              "leader" when it leads its own session
//   signals              "clean" when no signal is ignored or blocked
//   bundle               its bundle's path and identifier, one per line
//   spawn-and-wait D ... starts "child ..." (detached when D is 1) with null
//                        streams, prints its pid, closes stdout, then waits

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "linux/bundle/linux_bundle.h"
#include "linux/process/posix_process_runner.h"

namespace {

int waitForever() {
  for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 64;
  const std::string mode = argv[1];
  auto arg = [&](int i) { return i < argc ? std::string(argv[i]) : std::string(); };

  if (mode == "out") {
    std::fputs(arg(2).c_str(), stdout);
  } else if (mode == "both") {
    std::fputs(arg(2).c_str(), stdout);
    std::fflush(stdout);
    std::fputs(arg(3).c_str(), stderr);
  } else if (mode == "big") {
    const std::string chunk(4096, 'x');
    for (long left = std::atol(arg(2).c_str()); left > 0; left -= 4096) {
      std::fwrite(chunk.data(), 1, left < 4096 ? left : 4096, stdout);
    }
  } else if (mode == "count-stdin") {
    long total = 0;
    char buffer[4096];
    for (ssize_t n; (n = ::read(0, buffer, sizeof buffer)) > 0;) total += n;
    std::printf("%ld", total);
  } else if (mode == "env") {
    const char* value = std::getenv(arg(2).c_str());
    std::fputs(value ? value : "<unset>", stdout);
  } else if (mode == "exit") {
    return std::atoi(arg(2).c_str());
  } else if (mode == "wait") {
    return waitForever();
  } else if (mode == "fds") {
    DIR* dir = ::opendir("/proc/self/fd");
    std::vector<int> fds;
    while (dirent* e = ::readdir(dir)) {
      if (e->d_name[0] == '.') continue;
      const int fd = std::atoi(e->d_name);
      if (fd != ::dirfd(dir)) fds.push_back(fd);
    }
    ::closedir(dir);
    for (size_t i = 0; i < fds.size(); ++i) std::printf(i ? " %d" : "%d", fds[i]);
  } else if (mode == "session") {
    std::fputs(::getsid(0) == ::getpid() ? "leader" : "member", stdout);
  } else if (mode == "signals") {
    sigset_t blocked;
    sigprocmask(SIG_BLOCK, nullptr, &blocked);
    bool clean = true;
    for (int sig = 1; sig < 32; ++sig) {
      struct sigaction action {};
      sigaction(sig, nullptr, &action);
      if (action.sa_handler == SIG_IGN || sigismember(&blocked, sig)) clean = false;
    }
    std::fputs(clean ? "clean" : "inherited", stdout);
  } else if (mode == "bundle") {
    vw::LinuxBundle bundle;
    std::printf("%s\n%s\n", bundle.bundlePath().c_str(),
                bundle.bundleIdentifier().value_or("<none>").c_str());
  } else if (mode == "spawn-and-wait") {
    vw::SpawnOptions options;
    options.executable = argv[0];
    for (int i = 3; i < argc; ++i) options.args.push_back(argv[i]);
    options.in = options.out = options.err = vw::Stdio::null();
    options.detached = arg(2) == "1";
    vw::PosixProcessRunner runner;
    auto result = runner.spawn(options);
    if (!result.process) return 70;
    std::printf("%d", result.process->pid());
    std::fflush(stdout);
    ::close(1);  // the test reads to the end
    return waitForever();
  } else {
    return 64;
  }
  return 0;
}
