// An HTTPS proxy as a provider's way out: stunnel (TLS) in front of
// tinyproxy (with a login), certificates from a CA the test makes with the
// openssl tool. Routed when the helper trusts the CA and the name fits;
// refused with a reason a person can act on when the certificate does not
// verify.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "echo_origin.h"
#include "http_exchange.h"
#include "support/e2e.h"
#include "upstream_peer.h"
#include "veldwayd_process.h"

namespace vw::helperd::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr std::uint16_t kTinyproxyPort = 18080;

bool acceptsOn(const char* address, std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  ::inet_pton(AF_INET, address, &to.sin_addr);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  ::close(fd);
  return ok;
}

bool run(const std::string& command) {
  return std::system(("{ " + command + "; } >/dev/null 2>&1").c_str()) == 0;
}

// A certificate authority of the test's own, and server certificates it signs.
class TestCa {
 public:
  TestCa(fs::path dir, const std::string& name) : dir_(std::move(dir)), name_(name) {
    fs::create_directories(dir_);
    ok_ =
        run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj '/CN=" +
            name + "' -keyout " + key() + " -out " + cert());
  }
  bool ok() const { return ok_; }
  std::string cert() const { return (dir_ / (name_ + ".pem")).string(); }
  std::string key() const { return (dir_ / (name_ + ".key")).string(); }

  // Key and certificate (in one file) for `host`, issued by this CA.
  std::string issue(const std::string& host) const {
    const std::string base = (dir_ / (name_ + "-" + host)).string();
    writeFileText(base + ".ext", "subjectAltName=DNS:" + host + "\n");
    const bool made =
        run("openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj '/CN=" + host +
            "' -keyout " + base + ".key -out " + base + ".csr") &&
        run("openssl x509 -req -days 2 -in " + base + ".csr -CA " + cert() + " -CAkey " + key() +
            " -CAcreateserial -extfile " + base + ".ext -out " + base + ".crt") &&
        run("cat " + base + ".crt " + base + ".key > " + base + ".pem");
    return made ? base + ".pem" : std::string();
  }

 private:
  fs::path dir_;
  std::string name_;
  bool ok_ = false;
};

// stunnel4 taking TLS on originAddress():port and passing it on to tinyproxy.
class Stunnel {
 public:
  Stunnel(fs::path dir, std::uint16_t port, std::string pem) : dir_(std::move(dir)), port_(port) {
    fs::create_directories(dir_);
    const fs::path conf = dir_ / "stunnel.conf";
    writeFileText(conf, "foreground = yes\npid =\n[proxy]\naccept = " + std::string(originAddress()) + ":" +
                            std::to_string(port) + "\nconnect = 127.0.0.1:" + std::to_string(kTinyproxyPort) +
                            "\ncert = " + pem + "\n");
    child_ = vw::test::ChildGuard::start({"/usr/bin/stunnel4", conf.string()}, {}, (dir_ / "log").string());
  }
  ~Stunnel() { child_.stop(); }
  bool ready() {
    return vw::test::waitUntil([&] { return !child_.running() || acceptsOn(originAddress(), port_); }, 10s) &&
           child_.running();
  }
  std::string log() const { return readFileText(dir_ / "log"); }

 private:
  fs::path dir_;
  std::uint16_t port_;
  vw::test::ChildGuard child_;
};

class HelperdHttpsProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    resolveInThisNamespace({"proxy.test", "wrong.test", "good.test", "stranger.test", "misnamed.test"},
                           originAddress());
  }
  HttpReply post(const std::string& path, const std::string& body) {
    return postJson(daemon_.port(), path, body);
  }
  HttpReply getVia(const std::string& authority, const std::string& path) {
    return sendOnce(daemon_.proxyPort(),
                    rawRequest("GET", "http://" + authority + path, {{"Host", authority}}));
  }

  ScratchDir home_;
  ScratchDir pki_;
  fs::path emptyCertDir_ = [this] {
    fs::create_directories(pki_.path() / "no-system-store");
    return pki_.path() / "no-system-store";
  }();
  TestCa trusted_{pki_.path(), "trusted-ca"};
  TestCa stranger_{pki_.path(), "stranger-ca"};
  // Only the test's own CA is trusted, whatever the machine's store holds.
  Veldwayd daemon_{home_.path(),
                   {{"SSL_CERT_FILE", trusted_.cert()}, {"SSL_CERT_DIR", emptyCertDir_.string()}}};
  EchoOrigin origin_{80};
};

TEST_F(HelperdHttpsProxyTest, RoutedWhenTheCertificateVerifiesAndRefusedWithTheReasonOtherwise) {
  ASSERT_TRUE(trusted_.ok() && stranger_.ok());
  UpstreamPeer tinyproxy(UpstreamPeer::Kind::Tinyproxy, home_.path() / "tinyproxy", kTinyproxyPort);
  tinyproxy.requireLogin("walker", "s3cret");
  ASSERT_TRUE(tinyproxy.start()) << tinyproxy.log();
  const std::string goodPem = trusted_.issue("proxy.test");
  const std::string strangerPem = stranger_.issue("proxy.test");
  ASSERT_FALSE(goodPem.empty() || strangerPem.empty());
  Stunnel good(pki_.path() / "good", 8443, goodPem);
  Stunnel unknownCa(pki_.path() / "stranger", 8444, strangerPem);
  ASSERT_TRUE(good.ready()) << good.log();
  ASSERT_TRUE(unknownCa.ready()) << unknownCa.log();
  ASSERT_TRUE(daemon_.start()) << daemon_.log();

  struct Case {
    const char* what;
    std::string id;
    std::string proxy;
    std::string site;
    std::string error;  // empty: routed; else a part of the check's reason
    std::string hint;   // a part of the hint for a person
  };
  const Case cases[] = {
      {"trusted CA, right name", "nl-tls", "https://walker:s3cret@proxy.test:8443", "good.test", "", "Works"},
      {"CA not trusted", "de-tls", "https://walker:s3cret@proxy.test:8444", "stranger.test",
       "the proxy's certificate is not trusted: unable to get local issuer certificate",
       "could not be verified"},
      {"certificate for another name", "ch-tls", "https://walker:s3cret@wrong.test:8443", "misnamed.test",
       "the proxy's certificate is not for wrong.test", "issued for another name"},
  };
  for (const auto& c : cases) {
    const std::string cc = c.id.substr(0, 2);
    ASSERT_EQ(post("/providers/add", json{{"id", c.id}, {"cc", cc}, {"proxy", c.proxy}}.dump()).status, 200);
    ASSERT_EQ(post("/add", json{{"domain", c.site}, {"cc", cc}, {"provider", c.id}}.dump()).status, 200);
  }
  ASSERT_EQ(post("/up", "{}").status, 200) << daemon_.log();

  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const HttpReply check = post("/providers/check", json{{"id", c.id}}.dump());
    ASSERT_EQ(check.status, 200) << check.body;
    const json reply = json::parse(check.body);
    EXPECT_EQ(reply["working"], c.error.empty()) << check.body << daemon_.log();
    EXPECT_EQ(reply["provider"]["kind"], "https") << check.body;
    EXPECT_NE(reply["provider"]["hint"].get<std::string>().find(c.hint), std::string::npos) << check.body;
    if (!c.error.empty()) {
      EXPECT_NE(reply.value("error", "").find(c.error), std::string::npos) << check.body;
    }

    // A chosen site: plain and tunnelled through the proxy, or held back.
    const std::string authority = c.site + ":" + std::to_string(origin_.port());
    const HttpReply plain = getVia(authority, "/plain");
    HttpConnection tunnel(daemon_.proxyPort());
    const int tunnelStatus =
        tunnel.send(rawRequest("CONNECT", authority, {{"Host", authority}}), true).status;
    if (c.error.empty()) {
      ASSERT_EQ(plain.status, 200) << plain.body << daemon_.log();
      EXPECT_EQ(json::parse(plain.body)["target"], "/plain");
      EXPECT_FALSE(json::parse(plain.body)["headers"].contains("proxy-authorization")) << plain.body;
      ASSERT_EQ(tunnelStatus, 200) << daemon_.log();
      const HttpReply inside = tunnel.send(rawRequest("GET", "/inside", {{"Host", authority}}));
      EXPECT_EQ(inside.status, 200);
      EXPECT_EQ(json::parse(inside.body)["target"], "/inside");
      EXPECT_NE(tinyproxy.log().find("CONNECT " + c.site), std::string::npos) << tinyproxy.log();
    } else {
      EXPECT_EQ(plain.status, 502) << plain.body;
      EXPECT_EQ(tunnelStatus, 502);
    }
  }
  // What the proxy never saw, it cannot have passed on.
  EXPECT_EQ(tinyproxy.log().find("stranger.test"), std::string::npos) << tinyproxy.log();
  EXPECT_EQ(tinyproxy.log().find("misnamed.test"), std::string::npos) << tinyproxy.log();
  EXPECT_EQ(daemon_.log().find("s3cret"), std::string::npos);
}

}  // namespace
}  // namespace vw::helperd::test
