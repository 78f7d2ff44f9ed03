/*
 * Builds the network the routing tests run against: a separate "world" network namespace joined to
 * the test's by a veth pair, an nginx origin inside it that echoes each caller's address, and a
 * bind-mounted /etc/hosts that sends test names to it or to loopback. Tinyproxy, Danted and
 * SshServer add upstream servers, each writing its config into its own folder and running as a
 * ChildGuard it stops on destruction. runTool runs every external command with a deadline and
 * captured output; curl and evaluatePac wrap it for the tests. Anything that mounts over /etc
 * files first checks the isolation flag, and destructors undo the mounts.
 */
#include "peer_lab.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace vw::helperd::test {

namespace {

using namespace std::chrono_literals;

// Reads the whole file as bytes; a missing file yields an empty string, so log helpers can join
// files that may not exist yet.
std::string readText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Replaces the file's contents; a file that cannot be opened is silently left alone.
void writeText(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// The full path of a program, searched in PATH and the sbin folders (root's
// tools are not always on a test runner's PATH).
std::string which(const std::string& name) {
  // PATH comes first, so a tool found there wins over the sbin copies; when no folder holds an
  // executable, the bare name is returned and execvp searches again.
  std::string path = vw::test::envOr("PATH", "/usr/bin:/bin");
  path += ":/usr/sbin:/sbin:/usr/local/sbin";
  std::stringstream folders(path);
  std::string folder;
  while (std::getline(folders, folder, ':')) {
    if (folder.empty()) continue;
    const std::string candidate = folder + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return name;
}

// The link target names the namespace, so two processes share a network namespace exactly when
// these strings are equal; empty means the process is gone or unreadable.
std::string netnsOf(pid_t pid) {
  std::error_code ec;
  const auto target = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/ns/net", ec);
  return ec ? std::string() : target.string();
}

// MS_BIND makes the target show the source's contents; on failure the error text carries errno's
// message.
bool bindMount(const std::filesystem::path& source, const char* target, std::string& error) {
  if (::mount(source.c_str(), target, nullptr, MS_BIND, nullptr) == 0) return true;
  error = std::string("cannot bind-mount ") + source.string() + " on " + target + ": " + std::strerror(errno);
  return false;
}

// The lab changes /etc/hosts and the password database; only ever in a mount
// namespace of the test's own, never the machine's.
bool isolated(std::string& error) {
  // Only the value exactly "1" counts; unset or anything else refuses.
  if (vw::test::envOr("VW_ISOLATED", "") == "1") return true;
  error = "the peer lab only runs isolated (tests/support/isolate.sh)";
  return false;
}

// Starts `holder`, a process in a network namespace of its own, and waits
// until that namespace is there; `what` names it in the error.
bool holdNewNetworkNamespace(vw::test::ChildGuard& holder, const std::string& what, std::string& error) {
  // The test's own namespace is read first, so the wait can tell the holder's new namespace from
  // the moment before unshare switched, when its link still matches ours.
  const std::string self = netnsOf(::getpid());
  // sleep infinity keeps the namespace alive for as long as this child lives; stopping the guard
  // lets the namespace go.
  holder = vw::test::ChildGuard::start({which("unshare"), "--net", which("sleep"), "infinity"});
  if (vw::test::waitUntil(
          [&] {
            const std::string ns = netnsOf(holder.pid());
            return !ns.empty() && ns != self;
          },
          20s))
    return true;
  error = what + " did not appear";
  return false;
}

}  // namespace

// Runs argv with `input` on stdin and stdout and stderr captured apart; status is the exit code,
// 128 plus the signal when killed by a signal, or -1 when the deadline passed and the child was
// killed. If a pipe or fork fails, a default ToolRun comes back.
ToolRun runTool(const std::vector<std::string>& argv, std::chrono::seconds deadline,
                const std::string& input) {
  ToolRun run;
  int outPipe[2], errPipe[2], inPipe[2];
  // O_CLOEXEC keeps these ends out of the exec'd program; the dup2 copies onto 0, 1 and 2 do not
  // carry the flag, so only those survive.
  if (::pipe2(outPipe, O_CLOEXEC) != 0) return run;
  if (::pipe2(errPipe, O_CLOEXEC) != 0) return run;
  if (::pipe2(inPipe, O_CLOEXEC) != 0) return run;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(inPipe[0], 0);
    ::dup2(outPipe[1], 1);
    ::dup2(errPipe[1], 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    // _exit skips the parent's atexit handlers and copied stdio buffers; 127 is the shell's code
    // for a command that could not be run.
    _exit(127);
  }
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  ::close(inPipe[0]);
  // By now the child-side ends are already closed; on fork failure the parent's ends are closed
  // too.
  if (pid < 0) {
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    ::close(inPipe[1]);
    return run;
  }
  ::signal(SIGPIPE, SIG_IGN);
  // All input is written before any output is read; with SIGPIPE ignored, a child that stops
  // reading makes write fail and the rest is dropped.
  for (size_t at = 0; at < input.size();) {
    const ssize_t n = ::write(inPipe[1], input.data() + at, input.size() - at);
    if (n <= 0) break;
    at += static_cast<size_t>(n);
  }
  ::close(inPipe[1]);

  // One deadline covers the whole read loop, not each poll.
  const auto until = std::chrono::steady_clock::now() + deadline;
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&run.out, &run.err};
  // Counts streams not yet at end of file; the loop ends when both are closed or time runs out.
  int open = 2;
  bool late = false;
  while (open > 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    // The remaining time is recomputed each pass, so poll never waits past the deadline: with 30 s
    // allowed and 29.5 s spent, it waits at most 500 ms.
    if (left <= 0ms) {
      late = true;
      break;
    }
    // EINTR goes round the loop again; any other poll error stops reading.
    if (::poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      // POLLHUP and POLLERR are answered with a read too, which returns 0 or -1 and so closes that
      // stream.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buffer[8192];
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(n));
      } else {
        ::close(fds[i].fd);
        // A negative fd makes poll skip the entry from then on.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (auto& fd : fds)
    if (fd.fd >= 0) ::close(fd.fd);
  // Only a late child is killed; otherwise its output has closed and waitpid waits for it to exit
  // by itself.
  if (late) ::kill(pid, SIGKILL);
  int st = 0;
  // Retried on EINTR so a signal does not lose the child's status.
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  // For example, a child killed by SIGKILL (9) reports 137, while one killed for lateness reports
  // -1.
  run.status = late ? -1 : WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return run;
}

// Non-blocking connect with a two-second wait for completion; true only if the handshake
// succeeded. Each server here uses it as its readiness check.
bool acceptsConnections(const std::string& address, std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  ::inet_pton(AF_INET, address.c_str(), &to.sin_addr);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  if (!ok && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int error = 0;
    socklen_t size = sizeof error;
    // POLLOUT only says the attempt finished; SO_ERROR tells success from refusal, and a poll
    // timeout counts as not accepting.
    ok = ::poll(&p, 1, 2000) == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
  }
  ::close(fd);
  return ok;
}

// PeerLab

PeerLab::PeerLab(const std::filesystem::path& dir, const std::vector<std::string>& names,
                 const std::vector<std::string>& loopbackNames)
    : dir_(dir) {
  // build sets a specific message where it can; the generic one only fills an empty error_.
  if (!build(names, loopbackNames) && error_.empty()) error_ = "the peer lab could not be set up";
}

// The servers stop first, then the world holder, which drops the namespace; MNT_DETACH unmounts
// even while a file under it is still open.
PeerLab::~PeerLab() {
  web_.stop();
  world_.stop();
  if (hostsMounted_) ::umount2("/etc/hosts", MNT_DETACH);
}

bool PeerLab::build(const std::vector<std::string>& names, const std::vector<std::string>& loopbackNames) {
  // Nothing outside the lab folder is touched until isolation is confirmed.
  if (!isolated(error_)) return false;
  // The peers drop privileges and still write here.
  std::filesystem::permissions(dir_, std::filesystem::perms(0755));

  // The namespace must exist before the veth pair, whose peer end is moved into it by the holder's
  // pid.
  if (!holdNewNetworkNamespace(world_, "the world namespace", error_)) return false;
  const std::string pid = std::to_string(world_.pid());
  const std::string ip = which("ip");
  const std::string nsenter = which("nsenter");
  const std::string inWorld = "--net=/proc/" + pid + "/ns/net";
  // Order matters: the pair exists before addresses are added, and world-side commands run only
  // once the peer end is inside. The host end carries three addresses, so the origin's log can
  // tell which address a request left from.
  const std::vector<std::vector<std::string>> steps = {
      {ip, "link", "add", "vwhost0", "type", "veth", "peer", "name", "vwworld0", "netns", pid},
      {ip, "addr", "add", std::string(kHostAddress) + "/24", "dev", "vwhost0"},
      {ip, "addr", "add", std::string(kTinyproxyAddress) + "/24", "dev", "vwhost0"},
      {ip, "addr", "add", std::string(kDantedAddress) + "/24", "dev", "vwhost0"},
      {ip, "link", "set", "vwhost0", "up"},
      {nsenter, inWorld, "--", ip, "link", "set", "lo", "up"},
      {nsenter, inWorld, "--", ip, "addr", "add", std::string(kWebAddress) + "/24", "dev", "vwworld0"},
      {nsenter, inWorld, "--", ip, "link", "set", "vwworld0", "up"},
  };
  // The first failing step ends the build, with its full command line, status and stderr in
  // error_.
  for (const auto& step : steps) {
    const ToolRun run = runTool(step, 30s);
    if (run.status != 0) {
      error_ = "`";
      for (const auto& a : step) error_ += a + " ";
      error_ += "` failed (" + std::to_string(run.status) + "): " + run.err;
      return false;
    }
  }

  const std::string d = dir_.string();
  // nginx runs in the foreground, so the guard owns it, and answers every path with the caller's
  // address, host and URI; CurlReply::from reads the "from=" field. The access log holds the same
  // fields as "address host uri".
  writeText(dir_ / "web.conf",
            "worker_processes 1;\n"
            "daemon off;\n"
            "user root;\n"
            "pid " +
                d +
                "/web.pid;\n"
                "error_log " +
                d +
                "/web-error.log;\n"
                "events { worker_connections 4096; }\n"
                "http {\n"
                "  log_format peers '$remote_addr $host $request_uri';\n"
                "  access_log " +
                d +
                "/web.log peers;\n"
                "  server {\n"
                "    listen 80 default_server;\n"
                "    location / {\n"
                "      default_type text/plain;\n"
                "      return 200 \"from=$remote_addr host=$host uri=$request_uri\\n\";\n"
                "    }\n"
                "  }\n"
                "}\n");
  // nsenter joins the world namespace through the holder's /proc path, so nginx listens only
  // there.
  web_ = vw::test::ChildGuard::start(
      {nsenter, inWorld, "--", which("nginx"), "-p", d, "-e", d + "/web-error.log", "-c", d + "/web.conf"},
      {}, d + "/web.out");
  // The wait also ends if nginx exits, so a bad config fails at once; running() is checked again
  // because an exit ends the wait too.
  if (!vw::test::waitUntil([&] { return acceptsConnections(kWebAddress, 80) || !web_.running(); }, 30s) ||
      !web_.running()) {
    error_ = "the world's web server did not start: " + readText(dir_ / "web.out") +
             readText(dir_ / "web-error.log");
    return false;
  }

  std::string hosts = "127.0.0.1 localhost\n::1 localhost ip6-localhost\n";
  for (const auto& name : names) hosts += std::string(kWebAddress) + " " + name + "\n";
  for (const auto& name : loopbackNames) hosts += "127.0.0.1 " + name + "\n";
  writeText(dir_ / "hosts", hosts);
  // A bind mount over /etc/hosts instead of a write: the file on disk stays as it was, and
  // unmounting brings it back.
  if (!bindMount(dir_ / "hosts", "/etc/hosts", error_)) return false;
  hostsMounted_ = true;
  return true;
}

// Read fresh on each call, so it holds every request logged so far.
std::string PeerLab::webLog() const { return readText(dir_ / "web.log"); }

// Tinyproxy

Tinyproxy::Tinyproxy(const std::filesystem::path& dir) : dir_(dir / "tinyproxy") {
  std::filesystem::create_directories(dir_);
  std::filesystem::permissions(dir_, std::filesystem::perms(0755));
  // Listen and Bind are both the tinyproxy address: it accepts there and its outgoing requests
  // leave from it, which is how the origin's log tells them apart.
  writeText(dir_ / "tinyproxy.conf", "Port " + std::to_string(kPort) +
                                         "\n"
                                         "Listen " +
                                         std::string(PeerLab::kTinyproxyAddress) +
                                         "\n"
                                         "Bind " +
                                         std::string(PeerLab::kTinyproxyAddress) +
                                         "\n"
                                         "Timeout 120\n"
                                         "MaxClients 2000\n"
                                         "LogFile \"" +
                                         (dir_ / "tinyproxy.log").string() +
                                         "\"\n"
                                         "LogLevel Connect\n"
                                         "User root\n"
                                         "Group root\n");
}

// Ready once it accepts on its address; an exit ends the wait early and makes the result false.
bool Tinyproxy::start() {
  child_ = vw::test::ChildGuard::start({which("tinyproxy"), "-d", "-c", (dir_ / "tinyproxy.conf").string()},
                                       {}, (dir_ / "tinyproxy.out").string());
  return vw::test::waitUntil(
             [&] { return acceptsConnections(PeerLab::kTinyproxyAddress, kPort) || !child_.running(); },
             30s) &&
         child_.running();
}

void Tinyproxy::stop() { child_.stop(); }

// Given as host:port with no scheme.
std::string Tinyproxy::proxy() const {
  return std::string(PeerLab::kTinyproxyAddress) + ":" + std::to_string(kPort);
}

std::string Tinyproxy::log() const {
  return readText(dir_ / "tinyproxy.log") + readText(dir_ / "tinyproxy.out");
}

// Danted

Danted::Danted(const std::filesystem::path& dir, std::optional<Login> login, std::uint16_t port)
    : dir_(dir / ("danted-" + std::to_string(port))), login_(std::move(login)), port_(port) {
  // The folder is named after the port, so several instances can share one scratch folder.
  std::filesystem::create_directories(dir_);
  std::filesystem::permissions(dir_, std::filesystem::perms(0755));
  // Listens on loopback at port_ and connects out from the Danted address; username logins are
  // required only when a login was given.
  writeText(dir_ / "danted.conf", "logoutput: " + (dir_ / "danted.log").string() +
                                      "\n"
                                      "internal: 127.0.0.1 port = " +
                                      std::to_string(port_) +
                                      "\n"
                                      "external: " +
                                      std::string(PeerLab::kDantedAddress) +
                                      "\n"
                                      "socksmethod: " +
                                      std::string(login_ ? "username" : "none") +
                                      "\n"
                                      "clientmethod: none\n"
                                      "user.privileged: root\n"
                                      "user.unprivileged: nobody\n"
                                      "client pass {\n"
                                      "  from: 0.0.0.0/0 to: 0.0.0.0/0\n"
                                      "}\n"
                                      "socks pass {\n"
                                      "  from: 0.0.0.0/0 to: 0.0.0.0/0\n"
                                      "  command: connect\n"
                                      "  log: error connect disconnect\n"
                                      "}\n");
}

// The server stops before the account files it checks logins against are unmounted.
Danted::~Danted() {
  stop();
  if (accountsMounted_) {
    ::umount2("/etc/shadow", MNT_DETACH);
    ::umount2("/etc/passwd", MNT_DETACH);
  }
}

bool Danted::start() {
  // The account files are mounted once per object; a later start reuses them.
  if (login_ && !accountsMounted_) {
    // danted checks RFC 1929 logins against the system's accounts: give it
    // one of the test's own, in this mount namespace only.
    std::string error;
    if (!isolated(error)) return false;
    // openssl reads the password from stdin and prints its -6 hash; only the first line of that
    // output is used below.
    const ToolRun hash = runTool({"openssl", "passwd", "-6", "-stdin"}, 30s, login_->password + "\n");
    if (hash.status != 0 || hash.out.empty()) return false;
    // The test's user is appended to copies of the machine's files, so existing accounts still
    // resolve.
    writeText(dir_ / "passwd",
              readText("/etc/passwd") + login_->user + ":x:64123:64123::/nonexistent:/usr/sbin/nologin\n");
    writeText(dir_ / "shadow", readText("/etc/shadow") + login_->user + ":" +
                                   hash.out.substr(0, hash.out.find('\n')) + ":19000:0:99999:7:::\n");
    ::chmod((dir_ / "shadow").c_str(), 0600);
    if (!bindMount(dir_ / "passwd", "/etc/passwd", error)) return false;
    // If shadow cannot be mounted, passwd is unmounted again, so neither file is left
    // half-replaced.
    if (!bindMount(dir_ / "shadow", "/etc/shadow", error)) {
      ::umount2("/etc/passwd", MNT_DETACH);
      return false;
    }
    accountsMounted_ = true;
  }
  child_ = vw::test::ChildGuard::start({which("danted"), "-N", "1", "-f", (dir_ / "danted.conf").string(),
                                        "-p", (dir_ / "danted.pid").string()},
                                       {}, (dir_ / "danted.out").string());
  // Ready once the loopback port accepts, as with the other servers.
  return vw::test::waitUntil([&] { return acceptsConnections("127.0.0.1", port_) || !child_.running(); },
                             30s) &&
         child_.running();
}

void Danted::stop() { child_.stop(); }

std::string Danted::proxy() const {
  std::string credentials;
  if (login_) credentials = login_->user + ":" + login_->password + "@";
  return "socks5://" + credentials + "127.0.0.1:" + std::to_string(port_);
}

std::string Danted::log() const { return readText(dir_ / "danted.log") + readText(dir_ / "danted.out"); }

// SshServer

SshServer::SshServer(const std::filesystem::path& dir, pid_t worldPid) : dir_(dir / "sshd") {
  std::filesystem::create_directories(dir_);
  // Setup stops at the first failure, with the reason left in error_.
  if (!isolated(error_)) return;
  if (!holdNewNetworkNamespace(machine_, "the SSH server's namespace", error_)) return;
  const std::string pid = std::to_string(machine_.pid());
  const std::string world = std::to_string(worldPid);
  const std::string ip = which("ip");
  const std::string nsenter = which("nsenter");
  const std::string inServer = "--net=/proc/" + pid + "/ns/net";
  const std::string inWorld = "--net=/proc/" + world + "/ns/net";
  const std::string hostKey = (dir_ / "host_key").string();
  // The server's namespace gets one veth pair to the test's side and a second to the world
  // namespace, plus a route through the world's end; the last steps make two host keys with no
  // passphrase, so a test can switch keys between starts.
  const std::vector<std::vector<std::string>> steps = {
      {ip, "link", "add", "vwssh0", "type", "veth", "peer", "name", "vwsshd0", "netns", pid},
      {ip, "addr", "add", "10.201.0.1/24", "dev", "vwssh0"},
      {ip, "link", "set", "vwssh0", "up"},
      {nsenter, inServer, "--", ip, "link", "set", "lo", "up"},
      {nsenter, inServer, "--", ip, "addr", "add", std::string(kAddress) + "/24", "dev", "vwsshd0"},
      {nsenter, inServer, "--", ip, "link", "set", "vwsshd0", "up"},
      {nsenter, inServer, "--", ip, "link", "add", "vwsshw0", "type", "veth", "peer", "name", "vwworld1",
       "netns", world},
      {nsenter, inServer, "--", ip, "addr", "add", std::string(kOutAddress) + "/24", "dev", "vwsshw0"},
      {nsenter, inServer, "--", ip, "link", "set", "vwsshw0", "up"},
      {nsenter, inWorld, "--", ip, "addr", "add", "10.202.0.2/24", "dev", "vwworld1"},
      {nsenter, inWorld, "--", ip, "link", "set", "vwworld1", "up"},
      {nsenter, inServer, "--", ip, "route", "add", "10.200.0.0/24", "via", "10.202.0.2"},
      {which("ssh-keygen"), "-q", "-t", "ed25519", "-N", "", "-C", "", "-f", hostKey},
      {which("ssh-keygen"), "-q", "-t", "ed25519", "-N", "", "-C", "", "-f", hostKey + "2"},
  };
  for (const auto& step : steps) {
    const ToolRun run = runTool(step, 30s);
    if (run.status != 0) {
      error_ = "`";
      for (const auto& a : step) error_ += a + " ";
      error_ += "` failed (" + std::to_string(run.status) + "): " + run.err;
      return;
    }
  }
}

// sshd stops before the holder of its namespace.
SshServer::~SshServer() {
  stop();
  machine_.stop();
}

// Any running sshd is stopped first, so start can be called again with other keys; secondHostKey
// picks host_key2.
bool SshServer::start(const std::filesystem::path& authorizedKeys, bool secondHostKey) {
  stop();
  const std::string d = dir_.string();
  // sshd wants its privilege separation folder; a package that was never
  // started as a service may not have made it.
  std::error_code ec;
  // When /run/sshd is missing, a tmpfs is mounted over /run, hiding whatever /run held in this
  // mount namespace.
  if (!std::filesystem::exists("/run/sshd", ec)) {
    if (::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) return false;
    std::filesystem::create_directories("/run/sshd", ec);
  }
  writeText(dir_ / "sshd_config",
            "Port 22\n"
            "ListenAddress " +
                std::string(kAddress) +
                "\n"
                "HostKey " +
                d + "/host_key" + (secondHostKey ? "2" : "") +
                "\n"
                "PidFile none\n"
                "AuthorizedKeysFile " +
                authorizedKeys.string() +
                "\n"
                "StrictModes no\n"
                "UsePAM no\n"
                "PubkeyAuthentication yes\n"
                "PasswordAuthentication no\n"
                "KbdInteractiveAuthentication no\n"
                "PermitRootLogin prohibit-password\n"
                "AllowTcpForwarding yes\n"
                "LogLevel VERBOSE\n");
  // -D keeps sshd in the foreground and -e sends its log to stderr, which the guard writes to
  // sshd.log.
  sshd_ = vw::test::ChildGuard::start(
      {which("nsenter"), "--net=/proc/" + std::to_string(machine_.pid()) + "/ns/net", "--", which("sshd"),
       "-D", "-e", "-f", d + "/sshd_config"},
      {}, d + "/sshd.log");
  return vw::test::waitUntil([&] { return acceptsConnections(kAddress, 22) || !sshd_.running(); }, 30s) &&
         sshd_.running();
}

void SshServer::stop() { sshd_.stop(); }

// ssh-keygen -l prints the size, then the fingerprint, then the comment; the second word is kept,
// or empty if the tool failed.
std::string SshServer::fingerprint(bool secondHostKey) const {
  const ToolRun run = runTool({which("ssh-keygen"), "-l", "-f",
                               (dir_ / (secondHostKey ? "host_key2.pub" : "host_key.pub")).string()});
  std::stringstream words(run.out);
  std::string bits, print;
  words >> bits >> print;
  return print;
}

// Trailing newlines and spaces are stripped before the server address is put in front, giving one
// known_hosts line.
std::string SshServer::knownHostsLine(bool secondHostKey) const {
  std::string key = readText(dir_ / (secondHostKey ? "host_key2.pub" : "host_key.pub"));
  while (!key.empty() && (key.back() == '\n' || key.back() == ' ')) key.pop_back();
  return std::string(kAddress) + " " + key + "\n";
}

// Breadth-first: each pass scans /proc for children of the current entry and queues them, so
// grandchildren are found too; the listener itself is only the starting point. Returns how many
// kills succeeded.
int SshServer::dropConnections() {
  // sshd's own descendants, found through /proc: one or two per connection.
  std::vector<pid_t> parents{sshd_.pid()};
  std::vector<pid_t> found;
  for (size_t i = 0; i < parents.size(); ++i) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      const std::string name = entry.path().filename();
      // Only all-digit names in /proc are processes.
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const std::string stat = readText(entry.path() / "stat");
      // The command name in stat sits in parentheses and may itself hold spaces or ')', so parsing
      // starts after the last ')', where state and parent pid follow.
      const size_t close = stat.rfind(')');
      if (close == std::string::npos) continue;
      std::stringstream rest(stat.substr(close + 2));
      std::string state;
      pid_t ppid = 0;
      rest >> state >> ppid;
      if (ppid == parents[i]) {
        parents.push_back(std::stoi(name));
        found.push_back(std::stoi(name));
      }
    }
  }
  // nsenter became sshd, the listener, which stays.
  int dropped = 0;
  for (const pid_t pid : found) dropped += ::kill(pid, SIGKILL) == 0 ? 1 : 0;
  return dropped;
}

std::string SshServer::log() const { return readText(dir_ / "sshd.log"); }

// Clients

std::string CurlReply::from() const {
  // Same prefix as the origin's reply: a body "from=A host=B uri=/" gives "A"; a body from anyone
  // else gives empty.
  constexpr std::string_view kFrom = "from=";
  if (!body.starts_with(kFrom)) return {};
  return body.substr(kFrom.size(), body.find(' ') - kFrom.size());
}

// asUser 0 runs as the test's own user; any other uid runs curl through setpriv. -w appends a
// newline and the HTTP code, so the last line is the status and the rest the body; without a
// newline, the status keeps its default.
CurlReply curl(const std::string& proxy, const std::string& url, bool tunnel, uid_t asUser) {
  std::vector<std::string> argv;
  if (asUser != 0) {
    const std::string id = std::to_string(asUser);
    argv = {which("setpriv"), "--reuid=" + id, "--regid=" + id, "--clear-groups", "--"};
  }
  argv.insert(argv.end(), {which("curl"), "-sS", "--max-time", "30", "-w", "\n%{http_code}"});
  // An empty proxy means none: --noproxy * bypasses any proxy from the environment. With a proxy,
  // --noproxy "" clears any no_proxy list, so even loopback goes through it.
  if (proxy.empty()) {
    argv.insert(argv.end(), {"--noproxy", "*"});
  } else {
    argv.insert(argv.end(), {"--noproxy", "", "-x", proxy});
    // --proxytunnel makes curl use CONNECT even for http URLs.
    if (tunnel) argv.push_back("--proxytunnel");
  }
  argv.push_back(url);
  // The 60 s deadline is twice curl's own --max-time, so curl normally finishes on its own.
  const ToolRun run = runTool(argv, std::chrono::seconds(60));
  CurlReply reply;
  reply.exitCode = run.status;
  reply.err = run.err;
  const size_t cut = run.out.rfind('\n');
  if (cut != std::string::npos) {
    reply.body = run.out.substr(0, cut);
    reply.status = std::atoi(run.out.c_str() + cut + 1);
  }
  return reply;
}

std::map<std::string, std::string> evaluatePac(const std::string& script,
                                               const std::vector<std::string>& hosts) {
  // VW_SOURCE_DIR in the environment overrides the compiled-in path.
  const std::string runner =
      vw::test::envOr("VW_SOURCE_DIR", VW_SOURCE_DIR) + "/tests/integration/routing/pac_eval.js";
  // node gets the script and hosts as one JSON object on stdin and is read back as a JSON object
  // mapping each host to its answer.
  const ToolRun run = runTool({which("node"), runner}, std::chrono::seconds(60),
                              nlohmann::json{{"script", script}, {"hosts", hosts}}.dump());
  std::map<std::string, std::string> answers;
  // Parsed without exceptions: any output that is not an object becomes one "(pac runner)" entry
  // with the exit status and output, which tests print when a host is unanswered.
  const auto json = nlohmann::json::parse(run.out, nullptr, false);
  if (!json.is_object()) {
    answers["(pac runner)"] = "exit " + std::to_string(run.status) + ": " + run.out + run.err;
    return answers;
  }
  for (auto& [host, answer] : json.items())
    answers[host] = answer.is_string() ? answer.get<std::string>() : answer.dump();
  return answers;
}

}  // namespace vw::helperd::test
