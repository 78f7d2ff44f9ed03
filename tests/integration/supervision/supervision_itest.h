#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>

#include "core/helper/veldway_helper.h"
#include "core/relocate/veldway_relocate.h"
#include "linux/files/linux_file_system.h"
#include "linux/process/posix_process_runner.h"
#include "linux/process/proc_process_table.h"
#include "support/e2e.h"
#include "support/fake_bundle.h"
#include "support/fake_service_management.h"
#include "support/fakes.h"
#include "support/virtual_time.h"

namespace vw::test {

namespace fs = std::filesystem;

// Every process a test starts, killed and reaped when the test ends, passed
// or not.
class ProcessReaper {
 public:
  ~ProcessReaper() {
    for (pid_t pid : pids_) {
      ::kill(pid, SIGKILL);
      int status;
      ::waitpid(pid, &status, 0);  // ECHILD when the adapter reaped it already
    }
  }
  void add(pid_t pid) { pids_.insert(pid); }

 private:
  std::set<pid_t> pids_;
};

// Waits (bounded) for another process to get somewhere: not a timed
// behaviour of ours, so a real-time poll is right here.
inline bool eventually(const std::function<bool()>& condition) {
  return vw::test::waitUntil(condition, std::chrono::seconds(5));
}

// Nothing is left of `pid`, not even a zombie: whoever started it has
// collected its exit status.
inline bool reaped(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// A process that has exited (a zombie counts as gone) or no longer exists.
// Only looks: reaping here would hide a zombie the code under test left.
inline bool gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  std::string state;
  if (FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r")) {
    char buffer[512] = {};
    if (std::fgets(buffer, sizeof buffer, f)) state = buffer;
    std::fclose(f);
  }
  const auto close = state.rfind(')');
  return close != std::string::npos && close + 2 < state.size() && state[close + 2] == 'Z';
}

inline std::string readText(const std::string& path) {
  std::string out;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) out.append(buffer, n);
    std::fclose(f);
  }
  return out;
}

// The supervisor on the real process, file and /proc adapters, in a scratch
// folder of its own; the service manager and the clock stay fakes.
class SupervisionItest {
 public:
  SupervisionItest() {
    char pattern[] = "/tmp/vw-supervision.XXXXXX";
    root_ = fs::canonical(::mkdtemp(pattern)).string();
    platform.executor = &time;
    platform.clock = &time;
    platform.defaults = &defaults;
    platform.log = &log;
    platform.bundle = &bundle;
    platform.processes = &processes;
    platform.processTable = &processTable;
    platform.files = &files;
    platform.serviceManagement = &services;
    bundle.setPath(makeBundle("Apps/Veldway.app"));
  }
  ~SupervisionItest() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // A bundle under the scratch folder whose helper is the fake veldwayd.
  std::string makeBundle(const std::string& relative) {
    const fs::path bundlePath = fs::path(root_) / relative;
    const fs::path bin = bundlePath / "Contents/Resources/bin";
    fs::create_directories(bin);
    fs::copy_file(VW_FAKE_VELDWAYD, bin / "veldwayd", fs::copy_options::overwrite_existing);
    return bundlePath.string();
  }
  static std::string helperOf(const std::string& bundlePath) {
    return bundlePath + "/Contents/Resources/bin/veldwayd";
  }

  // Starts `executable` with null streams, as some other process would, and
  // unless it is `shortLived` waits until it shows as running it.
  pid_t start(const std::string& executable, std::vector<std::string> args = {}, bool shortLived = false) {
    SpawnOptions o;
    o.executable = executable;
    o.args = std::move(args);
    o.in = o.out = o.err = Stdio::null();
    SpawnResult r = runner_.spawn(o);
    if (!r.process) return -1;
    const pid_t pid = r.process->pid();
    reaper.add(pid);
    others_.push_back(std::move(r.process));
    // The spawn returns while the kernel may still be setting up the new
    // program's command line, which is what pgrep -f reads.
    const std::string cmdline = "/proc/" + std::to_string(pid) + "/cmdline";
    if (!shortLived && !eventually([&] { return readText(cmdline).rfind(executable, 0) == 0; })) return -1;
    return pid;
  }

  const std::string& root() const { return root_; }

  VirtualTime time;
  InMemoryDefaults defaults;
  RecordingLog log;
  FakeBundle bundle;
  PosixProcessRunner processes;
  ProcProcessTable processTable;
  // Set to make every folder sync after a rename fail, as on a file system
  // that cannot sync folders.
  bool failFolderSync = false;
  LinuxFileSystem files{&log, [this](int fd) {
                          if (!failFolderSync) return ::fsync(fd);
                          errno = EIO;
                          return -1;
                        }};
  FakeServiceManagement services{time};
  Platform platform;
  VeldwayRelocate relocate{platform};
  VeldwayHelper helper{platform, relocate};
  ProcessReaper reaper;

 private:
  std::string root_;
  PosixProcessRunner runner_;
  std::vector<ChildProcessPtr> others_;
};

}  // namespace vw::test
