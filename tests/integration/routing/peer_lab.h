#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/e2e.h"

namespace vw::helperd::test {

// A small internet of the test's own, for routing tests against peers that no
// one here wrote. It needs the isolated run (fresh network, PID and mount
// namespaces): it adds a second network namespace, "the world", joined to the
// test's own by a veth pair, and bind-mounts its own /etc/hosts so that the
// test's site names resolve to the world's web server.
//
//   test namespace (veldwayd, curl, the providers)      world namespace
//   10.200.0.1  direct traffic leaves from here  ----   10.200.0.2  web server
//   10.200.0.11 what tinyproxy connects from
//   10.200.0.12 what danted connects from
//
// The world's web server answers every request with the address it saw the
// connection come from, so a reply proves which way a request left. Everything
// the lab starts is stopped by its destructor, passed or failed.
class PeerLab {
 public:
  static constexpr const char* kHostAddress = "10.200.0.1";
  static constexpr const char* kWebAddress = "10.200.0.2";
  static constexpr const char* kTinyproxyAddress = "10.200.0.11";
  static constexpr const char* kDantedAddress = "10.200.0.12";

  // `names`: host names that resolve to the world's web server; `loopbackNames`
  // resolve to 127.0.0.1 instead.
  PeerLab(const std::filesystem::path& dir, const std::vector<std::string>& names,
          const std::vector<std::string>& loopbackNames = {});
  ~PeerLab();
  PeerLab(const PeerLab&) = delete;
  PeerLab& operator=(const PeerLab&) = delete;

  // Empty when the lab stands; else what went wrong setting it up.
  const std::string& error() const { return error_; }
  const std::filesystem::path& dir() const { return dir_; }
  pid_t worldPid() { return world_.pid(); }

  // The web server's log, one line per request: "<from> <host> <uri>".
  std::string webLog() const;

 private:
  bool build(const std::vector<std::string>& names, const std::vector<std::string>& loopbackNames);

  std::filesystem::path dir_;
  std::string error_;
  vw::test::ChildGuard world_;  // holds the world namespace open
  vw::test::ChildGuard web_;
  bool hostsMounted_ = false;
};

// Debian's tinyproxy as an HTTP upstream, listening on and connecting out
// from PeerLab::kTinyproxyAddress, logging every connection.
class Tinyproxy {
 public:
  static constexpr std::uint16_t kPort = 3128;
  explicit Tinyproxy(const std::filesystem::path& dir);
  ~Tinyproxy() { stop(); }
  // Starts it and waits until it accepts connections.
  bool start();
  void stop();
  std::string proxy() const;  // "10.200.0.11:3128"
  std::string log() const;

 private:
  std::filesystem::path dir_;
  vw::test::ChildGuard child_;
};

// dante-server (danted) as a SOCKS5 upstream on 127.0.0.1 (a provider on this
// machine, like `ssh -D`), connecting out from PeerLab::kDantedAddress.
// With a user, it asks for RFC 1929 user/password, checked against a private
// passwd/shadow pair bind-mounted for the test.
class Danted {
 public:
  static constexpr std::uint16_t kPort = 1080;
  struct Login {
    std::string user;
    std::string password;
  };
  Danted(const std::filesystem::path& dir, std::optional<Login> login = std::nullopt,
         std::uint16_t port = kPort);
  ~Danted();
  bool start();
  void stop();
  // "socks5://[user:password@]127.0.0.1:<port>" as a providers file names it.
  std::string proxy() const;
  std::string log() const;

 private:
  std::filesystem::path dir_;
  std::optional<Login> login_;
  std::uint16_t port_;
  vw::test::ChildGuard child_;
  bool accountsMounted_ = false;
};

// OpenSSH's sshd as an SSH server abroad, on a machine of its own: a network
// namespace joined to the test's by one veth pair (the test reaches it at
// kAddress) and to the world by another, so that what it connects to sees it
// come from kOutAddress. Root logs in with the one key given to start(), and
// only with a key. Stopped, and its namespace gone, with the object.
class SshServer {
 public:
  static constexpr const char* kAddress = "10.201.0.2";
  static constexpr const char* kOutAddress = "10.202.0.1";
  SshServer(const std::filesystem::path& dir, pid_t worldPid);
  ~SshServer();
  SshServer(const SshServer&) = delete;
  SshServer& operator=(const SshServer&) = delete;
  // Empty when the machine stands; else what went wrong setting it up.
  const std::string& error() const { return error_; }
  // Starts sshd with its first host key, or its second (a changed key), and
  // waits until it accepts connections.
  bool start(const std::filesystem::path& authorizedKeys, bool secondHostKey = false);
  void stop();
  // "SHA256:..." of the first or second host key.
  std::string fingerprint(bool secondHostKey = false) const;
  // The known_hosts line of the first or second host key.
  std::string knownHostsLine(bool secondHostKey = false) const;
  // Ends every connection sshd holds (its processes for them), leaving it listening.
  int dropConnections();
  std::string log() const;

 private:
  std::filesystem::path dir_;
  std::string error_;
  vw::test::ChildGuard machine_;  // holds the server's namespace open
  vw::test::ChildGuard sshd_;
};

// A tool run to completion: its exit status (128+signal; -1 when it could not
// start or outlived its deadline and was killed) and what it wrote.
struct ToolRun {
  int status = -1;
  std::string out;
  std::string err;
};
ToolRun runTool(const std::vector<std::string>& argv,
                std::chrono::seconds deadline = std::chrono::seconds(60), const std::string& input = {});

// One curl request: curl's exit code, the HTTP status (0 for none) and body.
struct CurlReply {
  int exitCode = -1;
  int status = 0;
  std::string body;
  std::string err;
  // The web server's view of where the request came from ("10.200.0.11"), or
  // empty when the body is not the web server's.
  std::string from() const;
};
// `proxy` is a curl proxy URL ("http://127.0.0.1:8790", "socks5h://..."), or
// empty for a direct request. `tunnel`: through CONNECT even for http://.
// `asUser`: run curl with this uid (via setpriv), 0 for the test's own.
CurlReply curl(const std::string& proxy, const std::string& url, bool tunnel = false, uid_t asUser = 0);

// Evaluates a proxy auto-config script with node for each host (as
// FindProxyForURL("http://<host>/", host)); host → the script's answer.
std::map<std::string, std::string> evaluatePac(const std::string& script,
                                               const std::vector<std::string>& hosts);

// True when a TCP connection to address:port succeeds.
bool acceptsConnections(const std::string& address, std::uint16_t port);

}  // namespace vw::helperd::test
