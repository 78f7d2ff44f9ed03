#include "upstream_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "veldwayd_process.h"

namespace vw::helperd::test {

namespace {

// Whether something accepts connections on 127.0.0.1:port now.
bool accepts(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // A socket that cannot be made counts as "not accepting", so the caller keeps polling until its
  // timeout.
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A completed loopback connect proves a listener exists; nothing is sent and the connection is
  // closed at once.
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

UpstreamPeer::UpstreamPeer(Kind kind, std::filesystem::path dir, std::uint16_t port, bool withPassword)
    : kind_(kind), dir_(std::move(dir)), port_(port), withPassword_(withPassword) {}

UpstreamPeer::~UpstreamPeer() { stop(); }

bool UpstreamPeer::start() {
  std::filesystem::create_directories(dir_);
  const std::string logPath = (dir_ / "peer.log").string();
  std::vector<std::string> argv;
  if (kind_ == Kind::Tinyproxy) {
    const auto conf = dir_ / "tinyproxy.conf";
    // The BasicAuth line is written only when requireLogin gave a non-empty user. Listen and Allow
    // keep the proxy on loopback for both serving and clients.
    writeFileText(
        conf,
        "Port " + std::to_string(port_) +
            "\nListen 127.0.0.1\nTimeout 30\nLogLevel Connect\nMaxClients 64\nAllow 127.0.0.1\n"
            "LogFile \"" +
            logPath + "\"\n" +
            (loginUser_.empty() ? std::string() : "BasicAuth " + loginUser_ + " " + loginPassword_ + "\n"));
    // -d keeps tinyproxy in the foreground, so the process started here is the one that listens
    // and the one stop() ends.
    argv = {"/usr/bin/tinyproxy", "-d", "-c", conf.string()};
  } else {
    const auto conf = dir_ / "danted.conf";
    // withPassword_ only switches danted's socksmethod between username and none; tinyproxy
    // ignores it, just as danted ignores the login from requireLogin.
    writeFileText(conf, "logoutput: " + logPath + "\ninternal: 127.0.0.1 port = " + std::to_string(port_) +
                            "\nexternal: 10.77.0.1\n" + "clientmethod: none\n" +
                            (withPassword_ ? "socksmethod: username\n" : "socksmethod: none\n") +
                            "user.privileged: root\nuser.unprivileged: nobody\n"
                            "client pass {\n  from: 127.0.0.0/8 to: 0.0.0.0/0\n  log: connect error\n}\n"
                            "socks pass {\n  from: 127.0.0.0/8 to: 0.0.0.0/0\n  command: connect\n"
                            "  log: connect error\n}\n");
    argv = {"/usr/sbin/danted", "-f", conf.string(), "-N", "1"};
  }
  // The child's stderr goes to stderr.log, which log() appends after the proxy's own log.
  child_ = vw::test::ChildGuard::start(argv, {}, (dir_ / "stderr.log").string());
  // The wait also ends early when the child exits, and the trailing running() turns that case into
  // false. For example, a rejected config makes the child exit, the predicate turns true at once,
  // and start() returns false well before the 10 seconds.
  return vw::test::waitUntil([&] { return !child_.running() || accepts(port_); }, std::chrono::seconds(10)) &&
         child_.running();
}

void UpstreamPeer::stop() { child_.stop(); }

std::string UpstreamPeer::log() const {
  // A log file not yet written adds nothing to the result.
  return readFileText(dir_ / "peer.log") + readFileText(dir_ / "stderr.log");
}

}  // namespace vw::helperd::test
