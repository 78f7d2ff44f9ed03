/*
 * Turns a JobSpec into a posix_spawn call: it builds NULL-terminated argument and environment
 * arrays, redirects the standard streams, and sets the working directory, session and signal
 * state. It reports either the pid or the spawn error, and signalJob later signals the job through
 * that pid.
 */
#include "launchd/posix_process_control.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>

#include <cerrno>

namespace vw::launchd {

PosixProcessControl::PosixProcessControl(std::vector<std::string> parentEnvironment)
    : parentEnvironment_(std::move(parentEnvironment)) {}

ProcessControl::Spawned PosixProcessControl::spawn(const JobSpec& job) {
  // envp and argv point into the strings of env and args, so both vectors must outlive the spawn
  // call.
  std::vector<std::string> env = jobEnvironment(job, parentEnvironment_);
  std::vector<char*> envp;
  for (auto& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = job.arguments;
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  // An empty path means /dev/null; output and error files are appended to and created with mode
  // 0644 when missing.
  auto orNull = [](const std::string& path) { return path.empty() ? "/dev/null" : path.c_str(); };
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, orNull(job.standardInPath), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, orNull(job.standardOutPath), O_WRONLY | O_CREAT | O_APPEND,
                                   0644);
  posix_spawn_file_actions_addopen(&actions, 2, orNull(job.standardErrorPath), O_WRONLY | O_CREAT | O_APPEND,
                                   0644);
  posix_spawn_file_actions_addchdir_np(&actions,
                                       job.workingDirectory.empty() ? "/" : job.workingDirectory.c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigdefault(&attr, &all);
  // POSIX_SPAWN_SETSID makes the child a session and group leader, so its pid is also its group
  // id, which signalJob relies on.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  int rc = job.searchPath
               ? ::posix_spawnp(&pid, job.program.c_str(), &actions, &attr, argv.data(), envp.data())
               : ::posix_spawn(&pid, job.program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // On failure the pid is -1 and the second field holds posix_spawn's error number.
  if (rc != 0) return {-1, rc};
  return {pid, 0};
}

void PosixProcessControl::signalJob(pid_t pid, int signal) {
  // For pid 0, kill(-pid) would be kill(0), which signals this process's own group, so
  // non-positive pids are ignored.
  if (pid <= 0) return;
  // The whole group first, so helpers the job started go with it; the job
  // itself in case it moved to a group of its own.
  ::kill(-pid, signal);
  ::kill(pid, signal);
}

}  // namespace vw::launchd
