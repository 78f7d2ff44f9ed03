// Helper processes started for the current login session, and finding and
// stopping helper processes by id.
#include <cstdint>
#include <limits>
#include <string_view>

#include "core/helper/path_util.h"
#include "core/helper/pid_list.h"
#include "core/helper/veldway_helper.h"

namespace vw {
namespace {

constexpr const char* kHelperRelativePath = "Contents/Resources/bin/veldwayd";
// pgrep -f matches it against every process's full command line.
constexpr const char* kHelperPattern = "Contents/Resources/bin/veldwayd";
// The tail of a helper's executable path in any bundle named Veldway.app.
constexpr const char* kForeignCopySuffix = "Veldway.app/Contents/Resources/bin/veldwayd";
constexpr int kSigTerm = 15;

}  // namespace

std::string VeldwayHelper::helperExecutablePath() const {
  return joinPath(platform_.bundle->bundlePath(), kHelperRelativePath);
}

void VeldwayHelper::spawnBundledHelperIfNeeded() {
  const std::string executable = helperExecutablePath();
  if (!platform_.files->isExecutable(executable)) {
    log("Veldway: bundled veldwayd missing at " + executable);
    return;
  }

  SpawnOptions options;
  options.executable = executable;
  options.in = Stdio::null();
  // The helper outlives this run of the application; keep it out of our
  // process group so a signal aimed at the app does not take it down too.
  options.detached = true;

  // The helper's output is appended to a log in the home folder. When that
  // log cannot be had, the helper still starts, writing to the null device.
  const std::string logFolder = joinPath(platform_.files->homeDirectory(), ".veldway");
  const std::string logFile = joinPath(logFolder, "helperd.log");
  // The log names the person's sites: the folder and the log are theirs alone.
  platform_.files->createPrivateDirectory(logFolder);
  // Two recoveries may get here at once; creating never truncates, so
  // neither can wipe what the other's helper already wrote.
  if (!platform_.files->createFileIfMissing(logFile)) {
    options.out = Stdio::file(logFile);
    options.err = Stdio::sameAsOut();
  } else {
    options.out = Stdio::null();
    options.err = Stdio::null();
  }

  SpawnResult started = platform_.processes->spawn(options);
  if (!started.process && options.out.kind == Stdio::Kind::File) {
    // A log that exists but cannot be opened for writing only shows when the
    // child's streams are set up; the helper matters more than its log.
    options.out = Stdio::null();
    options.err = Stdio::null();
    started = platform_.processes->spawn(options);
  }
  if (!started.process) {
    log("Veldway: failed to spawn veldwayd: " + started.error);
    return;
  }
  const int pid = started.process->pid();
  {
    // An earlier session helper is forgotten, not stopped.
    std::lock_guard guard(lock_);
    spawnedHelperTask_ = std::move(started.process);
  }
  log("Veldway: spawned bundled veldwayd pid=" + std::to_string(pid));
}

std::vector<int32_t> VeldwayHelper::veldwaydPids() {
  SpawnOptions options;
  options.executable = platform_.paths.pgrep;
  options.args = {"-f", kHelperPattern};
  options.in = Stdio::inherit();
  options.out = Stdio::pipe();
  options.err = Stdio::null();
  SpawnResult started = platform_.processes->spawn(options);
  if (!started.process) return {};
  // Read first: a child blocked on a full pipe would never exit.
  const std::string output = started.process->readAllStdout();
  started.process->waitUntilExit();
  return parsePidList(output);
}

void VeldwayHelper::stopSessionHelper(int32_t pid) {
  ChildProcessPtr ours;
  {
    std::lock_guard guard(lock_);
    if (spawnedHelperTask_ && spawnedHelperTask_->isRunning() && spawnedHelperTask_->pid() == pid)
      ours = std::move(spawnedHelperTask_);
  }
  if (ours) {
    if (ours->isRunning()) ours->terminate();
    return;
  }

  if (pid < 2) {
    // No id known: stop the helpers of other copies of the app, never this
    // copy's own.
    const std::string ownHelper = platform_.files->resolvingSymlinks(helperExecutablePath());
    for (int32_t id : veldwaydPids()) {
      const auto path = platform_.processTable->executablePath(id);
      if (!path || path->empty()) continue;  // gone, or not ours to read
      if (platform_.files->resolvingSymlinks(*path) == ownHelper) continue;
      if (!endsWith(*path, kForeignCopySuffix)) continue;
      log("Veldway: stopping helper pid " + std::to_string(id) + " from another bundle (" + *path + ")");
      platform_.processTable->sendSignal(id, kSigTerm);
    }
    return;
  }

  const auto path = platform_.processTable->executablePath(pid);
  if (!path || path->empty()) return;
  // The id came from whatever answered on a control port; only a process
  // that really runs a helper executable gets the signal.
  if (endsWith(*path, kForeignCopySuffix)) {
    platform_.processTable->sendSignal(pid, kSigTerm);
    return;
  }
  log("Veldway: pid " + std::to_string(pid) + " is not a Veldway helper (" + *path + "); left alone");
}

void VeldwayHelper::stopSpawnedHelperTask() {
  ChildProcessPtr task;
  {
    std::lock_guard guard(lock_);
    task = std::move(spawnedHelperTask_);
  }
  if (task && task->isRunning()) task->terminate();
}

bool VeldwayHelper::hasSpawnedHelperTask() const {
  std::lock_guard guard(lock_);
  return spawnedHelperTask_ != nullptr;
}

}  // namespace vw
