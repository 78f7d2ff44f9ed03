/*
 * Runs the per-user service manager. setUp() takes an exclusive lock, routes SIGCHLD, SIGTERM,
 * SIGINT and SIGHUP into a signalfd, and binds a listening socket that only the owner can use.
 * run() then loads the start jobs, reports readiness and loops on poll. Each accepted connection
 * carries one newline-terminated JSON request: dispatch() either answers at once or keeps the
 * descriptor for a later reply (a waiting bootout, a shutdown), and reply() writes the JSON answer
 * and closes the connection. Child exits reach the JobTable through reapChildren(), and runDue()
 * runs after every wake so that timed job work happens by the table's next deadline.
 */
#include "launchd/daemon.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <iostream>
#include <sstream>
#include <vector>

#include "launchd/posix_process_control.h"

extern char** environ;

namespace vw::launchd {
namespace {

// Each line carries the local time and the process id; endl flushes it at once.
void logLine(const std::string& text) {
  char stamp[32];
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  std::strftime(stamp, sizeof(stamp), "%Y-%m-%d %H:%M:%S", &tm);
  std::cerr << stamp << " vw-launchd[" << ::getpid() << "]: " << text << std::endl;
}

// A copy of environ taken when the Daemon is constructed and handed to the process control.
std::vector<std::string> currentEnvironment() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

// The return after the switch covers values outside the enumerators.
const char* stateName(JobState state) {
  switch (state) {
    case JobState::Idle:
      return "not running";
    case JobState::Running:
      return "running";
    case JobState::WaitingToRestart:
      return "waiting";
    case JobState::Stopping:
      return "stopping";
  }
  return "unknown";
}

const char* keepAliveName(KeepAlive keepAlive) {
  switch (keepAlive) {
    case KeepAlive::Never:
      return "false";
    case KeepAlive::Always:
      return "true";
    case KeepAlive::UntilSuccess:
      return "until successful exit";
    case KeepAlive::WhileSuccessful:
      return "while exits are successful";
  }
  return "false";
}

// err always ends in a newline, and a detail gets its own line: failure(rc, "X", "Y") sets err to
// "X\nY\n", and with no detail it is "X\n".
Reply failure(int rc, const std::string& headline, const std::string& detail = {}) {
  Reply r;
  r.rc = rc;
  r.err = headline + "\n" + (detail.empty() ? "" : detail + "\n");
  return r;
}

Reply bootstrapFailure(const std::string& detail) {
  return failure(kExitIoError, "Bootstrap failed: 5: Input/output error", detail);
}

}  // namespace

// Gives the JobTable a monotonic time for deadlines and, separately, wall-clock seconds since the
// epoch.
class Daemon::SteadyClock : public Clock {
 public:
  MonoTime now() const override { return std::chrono::steady_clock::now(); }
  double secondsSince1970() const override {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  }
};

// jobs_ keeps references to *processes_ and *clock_; both are declared before it, so they are
// built before it and destroyed after it.
Daemon::Daemon(StatePaths paths)
    : paths_(std::move(paths)),
      clock_(std::make_unique<SteadyClock>()),
      processes_(std::make_unique<PosixProcessControl>(currentEnvironment())),
      jobs_(std::make_unique<JobTable>(*processes_, *clock_, logLine)) {}

// tearDown() sets each descriptor to -1 as it closes it, so running it again after run() has
// called it does nothing more.
Daemon::~Daemon() { tearDown(); }

// `error` is written without a null check, so callers must pass a string.
bool Daemon::setUp(std::string* error) {
  auto fail = [error](const std::string& what) {
    *error = what + ": " + std::strerror(errno);
    return false;
  };
  if (!makePrivateDirectories(paths_.dir)) return fail("cannot create " + paths_.dir);
  lockFd_ = ::open(paths_.lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lockFd_ < 0) return fail("cannot open " + paths_.lock);
  // LOCK_NB makes a second daemon fail at once instead of waiting; anotherRunning_ lets run() exit
  // with 0 in that case.
  if (::flock(lockFd_, LOCK_EX | LOCK_NB) != 0) {
    ::close(lockFd_);
    lockFd_ = -1;
    *error = "another service manager already serves " + paths_.home;
    anotherRunning_ = true;
    return false;
  }

  // Signals arrive through the signalfd; block them first so none is lost.
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGCHLD, SIGTERM, SIGINT, SIGHUP}) sigaddset(&set, sig);
  // The signals must be blocked before the signalfd exists, or one arriving in between would get
  // its default action. Ignoring SIGPIPE makes a write to a vanished peer fail with an error
  // instead of ending the daemon.
  if (::sigprocmask(SIG_BLOCK, &set, nullptr) != 0) return fail("cannot block signals");
  ::signal(SIGPIPE, SIG_IGN);
  // Non-blocking, so the read loop in onSignals() stops once the queue is empty.
  signalFd_ = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  if (signalFd_ < 0) return fail("cannot create a signalfd");

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (paths_.socket.size() >= sizeof(addr.sun_path)) {
    errno = ENAMETOOLONG;
    return fail("cannot use " + paths_.socket);
  }
  std::memcpy(addr.sun_path, paths_.socket.c_str(), paths_.socket.size() + 1);
  ::unlink(paths_.socket.c_str());  // a leftover of a daemon that died; we hold the lock
  // Non-blocking, so acceptClients() stops once accept4 has nothing more to return.
  listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listenFd_ < 0) return fail("cannot create a socket");
  // With umask 0077 the socket file is created accessible to the owner only; the old mask is
  // restored right after bind.
  mode_t old = ::umask(0077);
  int bound = ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  ::umask(old);
  if (bound != 0) return fail("cannot bind " + paths_.socket);
  if (::listen(listenFd_, 64) != 0) return fail("cannot listen on " + paths_.socket);

  // The pid file is best effort: a failure to open or write it is ignored.
  std::string pid = std::to_string(::getpid()) + "\n";
  int pidFd = ::open(paths_.pidFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (pidFd >= 0) {
    ssize_t ignored = ::write(pidFd, pid.data(), pid.size());
    (void)ignored;
    ::close(pidFd);
  }
  return true;
}

void Daemon::tearDown() {
  if (listenFd_ >= 0) {
    ::close(listenFd_);
    listenFd_ = -1;
    ::unlink(paths_.socket.c_str());
  }
  if (lockFd_ >= 0) {
    // Before the lock goes, so the next daemon never sees our files.
    ::unlink(paths_.pidFile.c_str());
    ::close(lockFd_);
    lockFd_ = -1;
  }
  if (signalFd_ >= 0) {
    ::close(signalFd_);
    signalFd_ = -1;
  }
  for (auto& [fd, conn] : connections_) ::close(fd);
  connections_.clear();
}

// On failure readyFd is closed without a byte, so a waiting starter sees end of file at once
// instead of its timeout.
int Daemon::run(int readyFd) {
  std::string error;
  if (!setUp(&error)) {
    logLine(error);
    if (readyFd >= 0) ::close(readyFd);
    tearDown();
    return anotherRunning_ ? 0 : 1;
  }
  logLine("serving " + paths_.home + " on " + paths_.socket);
  // Start jobs are loaded before the ready byte is written and before any request is read.
  for (const auto& start : startJobs_) {
    JobSpecResult parsed = parseJobPlistFile(start.plistPath, start.bundlePath);
    if (auto* bad = std::get_if<JobSpecError>(&parsed)) {
      logLine("not loading " + start.plistPath + ": " + bad->message);
      continue;
    }
    JobSpec job = std::get<JobSpec>(std::move(parsed));
    const std::string label = job.label;
    logLine(jobs_->bootstrap(std::move(job))
                ? "loaded " + label + " from " + start.plistPath
                : "not loading " + start.plistPath + ": " + label + " is loaded already");
  }
  if (readyFd >= 0) {
    char byte = '1';
    ssize_t ignored = ::write(readyFd, &byte, 1);
    (void)ignored;
    ::close(readyFd);
  }

  // The poll set is rebuilt on every pass because connections come and go and the listening socket
  // closes during shutdown. A connection awaiting its reply is left out, so nothing more is read
  // from it.
  while (!finished_) {
    std::vector<pollfd> fds;
    fds.push_back({signalFd_, POLLIN, 0});
    if (listenFd_ >= 0 && !shuttingDown_) fds.push_back({listenFd_, POLLIN, 0});
    for (const auto& [fd, conn] : connections_) {
      if (!conn.awaitingReply) fds.push_back({fd, POLLIN, 0});
    }
    int timeoutMs = -1;
    if (auto deadline = jobs_->nextDeadline()) {
      auto left = *deadline - clock_->now();
      // Round up, so the loop never wakes just before the deadline and spins.
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      // Clamping turns a deadline already past into 0, so poll returns at once, and the one-day
      // upper bound keeps the value within an int. For example, 1.2 ms left rounds up to 2.
      timeoutMs = static_cast<int>(std::clamp<long long>(ms, 0, 24 * 3600 * 1000));
    }
    // EINTR falls through to runDue() without handling any descriptor.
    int n = ::poll(fds.data(), fds.size(), timeoutMs);
    if (n < 0 && errno != EINTR) {
      logLine(std::string("poll failed: ") + std::strerror(errno));
      break;
    }
    if (n > 0) {
      // fds is a snapshot: an earlier handler may have closed a connection or the listening
      // socket, hence the checks against the current listenFd_ and connections_.
      for (const auto& p : fds) {
        if (!p.revents) continue;
        if (p.fd == signalFd_) {
          onSignals();
        } else if (p.fd == listenFd_) {
          acceptClients();
        } else if (connections_.count(p.fd)) {
          readFrom(p.fd);
        }
      }
    }
    // Runs after every wake, including a plain timeout, so due job work is never skipped.
    jobs_->runDue();
  }
  logLine("stopped");
  tearDown();
  return 0;
}

// Accepts until accept4 fails, which for this non-blocking socket normally means the queue is
// empty.
void Daemon::acceptClients() {
  for (;;) {
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;
    ucred cred{};
    socklen_t len = sizeof(cred);
    // The socket sits in a private folder; this also keeps out a process
    // that got hold of it some other way.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) {
      ::close(fd);
      continue;
    }
    // Registers the connection with an empty buffer and no reply pending.
    connections_[fd];
  }
}

// One request per connection: only the text before the first newline is handled, and anything
// after it is ignored.
void Daemon::readFrom(int fd) {
  Connection& conn = connections_[fd];
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    // End of file or a read error drops the connection; `conn` must not be used after this.
    if (n <= 0) {
      closeConnection(fd);
      return;
    }
    conn.in.append(buf, static_cast<size_t>(n));
    auto eol = conn.in.find('\n');
    if (eol != std::string::npos) {
      conn.awaitingReply = true;
      handle(fd, conn.in.substr(0, eol));
      return;
    }
    // A request that reaches kMaxRequestBytes without a newline is dropped instead of growing the
    // buffer further.
    if (conn.in.size() > kMaxRequestBytes) {
      closeConnection(fd);
      return;
    }
  }
}

// Anything that is not a JSON object gets a usage failure.
void Daemon::handle(int fd, const std::string& line) {
  auto request = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (!request.is_object()) {
    reply(fd, failure(kExitUsage, "Malformed request"));
    return;
  }
  // For nullopt the connection stays open, with awaitingReply set, until a later reply() answers
  // it.
  if (auto answer = dispatch(fd, request)) reply(fd, *answer);
}

std::optional<Reply> Daemon::dispatch(int fd, const nlohmann::json& request) {
  // A missing or non-string field reads as empty, so a request without "op" falls through to
  // "Unrecognized request".
  auto text = [&request](const char* key) {
    auto it = request.find(key);
    return it != request.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  const std::string op = text("op");
  // An absent domain defaults to "gui/<uid>", for example "gui/501" for uid 501.
  const std::string domain = text("domain").empty() ? "gui/" + std::to_string(::getuid()) : text("domain");

  // During shutdown only another shutdown is accepted; it joins the list of requests answered when
  // shutdown completes.
  if (shuttingDown_ && op != "shutdown") return failure(kExitIoError, "The service manager is shutting down");

  if (op == "bootstrap") {
    const std::string plist = text("plist");
    if (plist.empty()) return failure(kExitUsage, "Bootstrap needs a property list");
    JobSpecResult parsed = parseJobPlistFile(plist, text("bundle"));
    if (auto* bad = std::get_if<JobSpecError>(&parsed)) return bootstrapFailure(plist + ": " + bad->message);
    JobSpec job = std::get<JobSpec>(std::move(parsed));
    std::string label = job.label;
    if (!jobs_->bootstrap(std::move(job))) return bootstrapFailure("Service is already loaded: " + label);
    return Reply{};
  }

  if (op == "bootout") {
    std::string label = text("label");
    if (label.empty() && !text("plist").empty()) {
      // The domain-and-path form: the label comes from the file.
      JobSpecResult parsed = parseJobPlistFile(text("plist"), text("bundle"));
      if (auto* bad = std::get_if<JobSpecError>(&parsed)) {
        return failure(kExitIoError, "Boot-out failed: 5: Input/output error",
                       text("plist") + ": " + bad->message);
      }
      label = std::get<JobSpec>(parsed).label;
    }
    if (label.empty()) return failure(kExitUsage, "Bootout needs a service");
    auto wait = request.find("wait");
    // Waiting is the default: only an explicit boolean false answers at once.
    const bool untilGone = wait == request.end() || !wait->is_boolean() || wait->get<bool>();
    // The callback answers this connection later; reply() ignores an fd that is no longer among
    // connections_.
    bool known = untilGone ? jobs_->bootout(label, [this, fd] { reply(fd, Reply{}); })
                           : jobs_->bootout(label, nullptr);
    if (!known) return failure(kExitNoSuchService, "Boot-out failed: 113: Could not find specified service");
    if (!untilGone) return Reply{};
    return std::nullopt;
  }

  if (op == "print") {
    const std::string label = text("label");
    auto job = jobs_->find(label);
    if (!job) {
      // substr(4) drops the first four characters of the domain, so "gui/501" becomes "501".
      return failure(kExitNoSuchService,
                     "Could not find service \"" + label + "\" in domain for user gui: " + domain.substr(4));
    }
    Reply r;
    r.out = printJob(*job, domain);
    return r;
  }

  if (op == "list") {
    Reply r;
    r.out = printDomain(domain);
    return r;
  }

  if (op == "shutdown") {
    beginShutdown(fd);
    return std::nullopt;
  }

  return failure(kExitUsage, "Unrecognized request: " + op);
}

// A slow reader gets up to 50 waits of 100 ms, about five seconds. Either way the connection is
// then closed, and that close marks the end of the answer for the client.
void Daemon::reply(int fd, const Reply& answer) {
  auto it = connections_.find(fd);
  if (it == connections_.end()) return;
  std::string data = toJson(answer).dump();
  // The socket is non-blocking; a reply is small, but a slow reader still
  // gets it whole, within a bound, rather than a cut-off answer.
  size_t done = 0;
  int waits = 0;
  while (done < data.size()) {
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && waits++ < 50) {
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, 100);
      continue;
    }
    break;
  }
  closeConnection(fd);
}

void Daemon::closeConnection(int fd) {
  // Closes only descriptors it still tracks, so a second call for the same fd does nothing.
  if (connections_.erase(fd)) ::close(fd);
}

void Daemon::onSignals() {
  signalfd_siginfo info{};
  // Reads until the non-blocking signalfd is empty; SIGHUP is read and dropped.
  while (::read(signalFd_, &info, sizeof(info)) == static_cast<ssize_t>(sizeof(info))) {
    switch (info.ssi_signo) {
      case SIGTERM:
      case SIGINT:
        logLine(std::string("received ") + strsignal(static_cast<int>(info.ssi_signo)));
        beginShutdown(-1);
        break;
      default:
        break;  // SIGCHLD is handled below; SIGHUP: no configuration to reload
    }
  }
  // Several exits can share one SIGCHLD, and one may have arrived before the
  // signal was read: reap until nothing is left.
  reapChildren();
}

// waitpid returns 0 while children still run and -1 when none are left; either ends the loop.
void Daemon::reapChildren() {
  for (;;) {
    int status = 0;
    pid_t pid = ::waitpid(-1, &status, WNOHANG);
    if (pid <= 0) return;
    jobs_->childExited(pid, status);
  }
}

// Every shutdown requester is recorded, even one that arrives after shutdown has begun, so all of
// them are answered together; a signal passes -1.
void Daemon::beginShutdown(int replyFd) {
  if (replyFd >= 0) shutdownRepliesTo_.push_back(replyFd);
  if (shuttingDown_) return;
  shuttingDown_ = true;
  logLine("shutting down; stopping every job");
  jobs_->bootoutAll([this] {
    // Give up the socket and the lock before answering, so whoever asked can
    // start a new daemon right away.
    if (listenFd_ >= 0) {
      ::close(listenFd_);
      listenFd_ = -1;
      ::unlink(paths_.socket.c_str());
    }
    if (lockFd_ >= 0) {
      ::unlink(paths_.pidFile.c_str());
      ::close(lockFd_);
      lockFd_ = -1;
    }
    // reply() also closes each of these connections.
    for (int fd : shutdownRepliesTo_) reply(fd, Reply{});
    shutdownRepliesTo_.clear();
    // The loop ends after the current pass, and run()'s tearDown() then finds these descriptors
    // already at -1.
    finished_ = true;
  });
}

// XPC_SERVICE_NAME is always listed with the label, in addition to the spec's own environment.
std::string Daemon::printJob(const JobInfo& job, const std::string& domain) const {
  std::ostringstream out;
  out << domain << "/" << job.spec.label << " = {\n";
  out << "\tpath = " << job.spec.plistPath << "\n";
  out << "\tstate = " << stateName(job.state) << "\n\n";
  out << "\tprogram = " << job.spec.program << "\n";
  out << "\targuments = {\n";
  for (const auto& arg : job.spec.arguments) out << "\t\t" << arg << "\n";
  out << "\t}\n\n";
  if (!job.spec.bundlePath.empty()) out << "\tbundle = " << job.spec.bundlePath << "\n";
  out << "\tworking directory = " << (job.spec.workingDirectory.empty() ? "/" : job.spec.workingDirectory)
      << "\n";
  out << "\tenvironment = {\n";
  for (const auto& [name, value] : job.spec.environment) out << "\t\t" << name << " => " << value << "\n";
  out << "\t\tXPC_SERVICE_NAME => " << job.spec.label << "\n";
  out << "\t}\n\n";
  out << "\truns = " << job.runs << "\n";
  if (job.pid > 0) out << "\tpid = " << job.pid << "\n";
  // No status means the job never exited; a signalled exit shows the signal's name and number, and
  // any other shows the exit code.
  if (!job.lastWaitStatus) {
    out << "\tlast exit code = (never exited)\n";
  } else if (WIFSIGNALED(*job.lastWaitStatus)) {
    int sig = WTERMSIG(*job.lastWaitStatus);
    out << "\tlast terminating signal = " << strsignal(sig) << ": " << sig << "\n";
  } else {
    out << "\tlast exit code = " << WEXITSTATUS(*job.lastWaitStatus) << "\n";
  }
  if (job.lastSpawnError) out << "\tlast spawn error = " << std::strerror(job.lastSpawnError) << "\n";
  if (job.restartIn) {
    // Rounded up to whole seconds: 1.2 s left prints as 2.
    out << "\trestart in = " << std::chrono::ceil<std::chrono::seconds>(*job.restartIn).count() << " s\n";
  }
  out << "\n\trun at load = " << (job.spec.runAtLoad ? "true" : "false") << "\n";
  out << "\tkeep alive = " << keepAliveName(job.spec.keepAlive) << "\n";
  // duration_cast truncates, so 1.5 s would print as 1.
  out << "\tthrottle interval = "
      << std::chrono::duration_cast<std::chrono::seconds>(job.spec.throttleInterval).count() << "\n";
  out << "\texit timeout = " << std::chrono::duration_cast<std::chrono::seconds>(job.spec.exitTimeout).count()
      << "\n";
  out << "}\n";
  return out.str();
}

std::string Daemon::printDomain(const std::string& domain) const {
  std::ostringstream out;
  out << domain << " = {\n\tservices = {\n";
  for (const auto& job : jobs_->jobs()) {
    // A job that is not running shows pid 0, and one that never exited shows "-".
    out << "\t\t" << (job.pid > 0 ? std::to_string(job.pid) : std::string("0")) << "\t"
        << (job.lastWaitStatus ? "(" + describeWaitStatus(*job.lastWaitStatus) + ")" : std::string("-"))
        << "\t" << job.spec.label << "\n";
  }
  out << "\t}\n}\n";
  return out.str();
}

}  // namespace vw::launchd
