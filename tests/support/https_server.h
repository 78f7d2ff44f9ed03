#pragma once

#include <string>

#include "support/e2e.h"

namespace vw::test {

// nginx on 127.0.0.1 with a server certificate for "localhost" from a CA made
// for it (and a second, unrelated CA): HTTPS on kHttpsPort, plain HTTP on
// kHttpPort, both serving www(). "/to-http/X" on HTTPS redirects to
// "http://localhost:kHttpPort/X"; "/chunked/X" serves www()/X without a
// length up front; "/slow/X" serves it at 512 KB/s. Meant for a test's own
// network namespace: the ports are fixed. Stopped, and its folder removed, on destruction.
class HttpsServer {
 public:
  static constexpr int kHttpsPort = 8443;
  static constexpr int kHttpPort = 8080;

  // Throws when nginx does not come up.
  HttpsServer();
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  std::string www() const { return dir_ + "/www"; }
  std::string caFile() const { return dir_ + "/ca.pem"; }
  std::string otherCaFile() const { return dir_ + "/other-ca.pem"; }
  // One line per request: "URI STATUS RANGE".
  std::string accessLog() const { return readFile(dir_ + "/access.log"); }
  std::string url(const std::string& path) const {
    return "https://localhost:" + std::to_string(kHttpsPort) + "/" + path;
  }

 private:
  std::string dir_;
  ChildGuard nginx_;
};

}  // namespace vw::test
