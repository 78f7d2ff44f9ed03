#pragma once

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "launchd/job_table.h"
#include "launchd/paths.h"
#include "launchd/protocol.h"

namespace vw::launchd {

// The per-user service manager: one event loop (poll) over its socket, a
// signalfd for SIGCHLD/SIGTERM/SIGINT and the job table's next deadline.
//
// Only one daemon runs per $HOME: it holds an exclusive lock on the lock file
// for its lifetime. Loaded jobs live in memory only, as the jobs of a login
// session do; a restarted daemon starts empty.
class Daemon {
 public:
  explicit Daemon(StatePaths paths);
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // Jobs loaded as soon as the daemon serves, before anything else is
  // answered, as launchd loads a user's agents at login: a property list and
  // the bundle it belongs to (empty for a plain LaunchAgent). One that cannot
  // be read or is loaded already is logged and skipped.
  struct StartJob {
    std::string plistPath;
    std::string bundlePath;
  };
  void loadAtStart(std::vector<StartJob> jobs) { startJobs_ = std::move(jobs); }

  // Serves until shut down (the "shutdown" request, SIGTERM or SIGINT), then
  // stops every job. `readyFd`, when >= 0, gets one byte once the socket
  // listens and is closed. Returns the process exit status; 0 also when
  // another daemon already serves this $HOME.
  int run(int readyFd);

 private:
  struct Connection {
    std::string in;
    bool awaitingReply = false;
  };

  bool setUp(std::string* error);
  void tearDown();
  void acceptClients();
  void readFrom(int fd);
  void handle(int fd, const std::string& line);
  // Returns nullopt when the answer comes later.
  std::optional<Reply> dispatch(int fd, const nlohmann::json& request);
  void reply(int fd, const Reply& reply);
  void closeConnection(int fd);
  void reapChildren();
  void onSignals();
  void beginShutdown(int replyFd);
  std::string printJob(const JobInfo& job, const std::string& domain) const;
  std::string printDomain(const std::string& domain) const;

  StatePaths paths_;
  class SteadyClock;
  std::unique_ptr<SteadyClock> clock_;
  std::unique_ptr<ProcessControl> processes_;
  std::unique_ptr<JobTable> jobs_;
  int lockFd_ = -1;
  int listenFd_ = -1;
  int signalFd_ = -1;
  std::map<int, Connection> connections_;
  bool shuttingDown_ = false;
  bool finished_ = false;
  bool anotherRunning_ = false;
  std::vector<int> shutdownRepliesTo_;
  std::vector<StartJob> startJobs_;
};

}  // namespace vw::launchd
