// open: stands in for the platform's "open" tool on Linux, for starting an
// application bundle as a new instance (open -n BUNDLE).
//
// The bundle's executable is Contents/MacOS/<CFBundleExecutable> (the bundle's
// name without ".app" when Info.plist does not name one, as the platform
// falls back). It is started detached, as the platform's launch service
// does: in a session of its own, with standard input, output and error on
// /dev/null, the root folder as working directory, default signal handling,
// and this tool's environment. The tool returns as soon as the executable is
// running (exit 0) and never waits for it.
//
// Exit status: 0 started; 1 the bundle or its executable is missing or could
// not be started (with a message on standard error), or bad arguments.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "linux/bundle/linux_bundle.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr int kOk = 0;
constexpr int kFailed = 1;

constexpr const char* kHelp =
    "usage: open [-n] BUNDLE [--args ARG ...]\n"
    "\n"
    "Stands in for the platform's open tool (/usr/bin/open) on Linux, for starting\n"
    "an application bundle: it runs BUNDLE/Contents/MacOS/<CFBundleExecutable> as a\n"
    "new, detached process (own session, standard streams on /dev/null) and returns\n"
    "at once without waiting for it.\n"
    "\n"
    "  -n          open a new instance (always the case here)\n"
    "  --args ...  pass the remaining arguments to the application\n"
    "  -h, --help  this text\n"
    "\n"
    "Exit status: 0 the application was started; 1 otherwise.\n";

int fail(const std::string& message) {
  std::cerr << message << "\n";
  return kFailed;
}

std::string withoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// The executable's file name inside Contents/MacOS; empty when Info.plist
// names something that is not a plain file name there.
std::string executableName(const std::string& bundle) {
  auto value = vw::LinuxBundle(bundle).infoValue("CFBundleExecutable");
  if (!value || !value->is_string() || value->get<std::string>().empty()) {
    return fs::path(bundle).stem().string();
  }
  const std::string name = value->get<std::string>();
  if (name.find('/') != std::string::npos || name == "." || name == "..") return {};
  return name;
}

// Starts `executable` detached; 0 or the errno of the failed start.
int startDetached(const std::string& executable, const std::vector<std::string>& appArgs) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);

  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addchdir_np(&actions, "/");

  sigset_t empty, all;
  sigemptyset(&empty);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(executable.c_str()));
  for (const auto& a : appArgs) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  // glibc reports a failed exec here, so a bad executable is an error of
  // this tool rather than a silent child exit.
  const int rc = posix_spawn(&pid, executable.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> operands;
  std::vector<std::string> appArgs;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "-h" || a == "--help") {
      std::cout << kHelp;
      return kOk;
    } else if (a == "-n") {
      // Every start is a new instance.
    } else if (a == "--args") {
      appArgs.assign(argv + i + 1, argv + argc);
      break;
    } else if (!a.empty() && a[0] == '-') {
      std::cerr << "open: unsupported option " << a << "\n" << kHelp;
      return kFailed;
    } else {
      operands.push_back(a);
    }
  }
  if (operands.size() != 1) {
    std::cerr << "open: give exactly one application bundle\n" << kHelp;
    return kFailed;
  }

  const std::string bundle = withoutTrailingSlashes(operands[0]);
  std::error_code ec;
  if (!fs::exists(bundle, ec)) return fail("The file " + bundle + " does not exist.");
  if (!fs::is_directory(bundle + "/Contents", ec)) return fail(bundle + " is not an application bundle.");

  const std::string name = executableName(bundle);
  const std::string executable = fs::absolute(bundle, ec).string() + "/Contents/MacOS/" + name;
  struct stat st {};
  if (name.empty() || ::stat(executable.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      ::access(executable.c_str(), X_OK) != 0) {
    return fail("The application " + bundle + " cannot be opened because its executable " + executable +
                " is missing or not executable.");
  }
  if (const int err = startDetached(executable, appArgs); err != 0) {
    return fail("The application " + bundle + " could not be started: " + std::strerror(err));
  }
  return kOk;
}
