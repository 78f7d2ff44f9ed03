/*
 * Builds a disposable local TLS web server for tests. It creates a private temporary folder, uses
 * the openssl command line to make a CA, an unrelated second CA, and a "localhost" server
 * certificate signed by the first, and writes an nginx config that keeps every path nginx writes
 * inside that folder. It then starts nginx as a child process and polls with curl until something
 * answers. If nginx never comes up, its output is gathered, the process is stopped, the folder is
 * deleted, and the constructor throws.
 */
#include "support/https_server.h"

#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace vw::test {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void must(const std::string& command) {
  // Output is discarded, so a failing command is reported only by its command line in the
  // exception.
  if (std::system((command + " >/dev/null 2>&1").c_str()) != 0)
    throw std::runtime_error("failed: " + command);
}

}  // namespace

HttpsServer::HttpsServer() {
  std::string pattern = fs::temp_directory_path().string() + "/vw-https.XXXXXX";
  // mkdtemp replaces the XXXXXX in place, which is why a writable buffer from the string is
  // passed.
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  dir_ = pattern;
  const std::string& d = dir_;
  // www is the document root; tmp receives nginx's temporary files so nothing is written outside
  // the folder.
  fs::create_directories(d + "/www");
  fs::create_directories(d + "/tmp");
  // P-256 EC keys; -nodes leaves the keys unencrypted so nginx can load them without a passphrase.
  const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  must("openssl req -x509 " + ec + " -keyout " + d + "/ca.key -out " + d +
       "/ca.pem -days 2 -subj /CN=Test-CA");
  must("openssl req -x509 " + ec + " -keyout " + d + "/other-ca.key -out " + d +
       "/other-ca.pem -days 2 -subj /CN=Other-CA");
  must("openssl req -new " + ec + " -keyout " + d + "/server.key -out " + d +
       "/server.csr -subj /CN=localhost");
  // The subjectAltName extension is added because TLS clients check the DNS name there, not the
  // CN.
  std::ofstream(d + "/server.ext") << "subjectAltName=DNS:localhost\n";
  // -CAcreateserial writes a serial file next to ca.pem; the certificate is valid for 2 days.
  must("openssl x509 -req -in " + d + "/server.csr -CA " + d + "/ca.pem -CAkey " + d +
       "/ca.key -CAcreateserial -out " + d + "/server.pem -days 2 -extfile " + d + "/server.ext");
  const std::string https = std::to_string(kHttpsPort), http = std::to_string(kHttpPort);
  // "daemon off" keeps nginx in the foreground so ChildGuard owns the real server process; pid,
  // error and access logs all live under the folder.
  std::ofstream(d + "/nginx.conf")
      << "worker_processes 1;\ndaemon off;\nuser root;\npid " << d << "/nginx.pid;\nerror_log " << d
      << "/error.log;\n"
      << "events { worker_connections 64; }\n"
      << "http {\n"
      << "  log_format ranges '$request_uri $status $http_range';\n"
      << "  access_log " << d << "/access.log ranges;\n"
      << "  client_body_temp_path " << d << "/tmp/body; proxy_temp_path " << d << "/tmp/proxy;\n"
      << "  fastcgi_temp_path " << d << "/tmp/fcgi; uwsgi_temp_path " << d << "/tmp/uwsgi;\n"
      << "  scgi_temp_path " << d << "/tmp/scgi;\n"
      << "  default_type application/octet-stream;\n"
      << "  server {\n"
      << "    listen 127.0.0.1:" << https << " ssl;\n"
      << "    server_name localhost;\n"
      << "    ssl_certificate " << d << "/server.pem;\n"
      << "    ssl_certificate_key " << d << "/server.key;\n"
      << "    root " << d << "/www;\n"
      << "    location /to-http/ { rewrite ^/to-http/(.*)$ http://localhost:" << http
      << "/$1 redirect; }\n"
      // The same files without a length up front (chunked).
      << "    location /chunked/ { alias " << d
      << "/www/; sub_filter_types *; sub_filter_once off; sub_filter never-there x; }\n"
      // The same files at a pace a window showing the download can be seen at.
      << "    location /slow/ { alias " << d << "/www/; limit_rate 512k; }\n"
      << "  }\n"
      << "  server { listen 127.0.0.1:" << http << "; root " << d << "/www; }\n"
      << "}\n";
  // -p sets nginx's prefix to the folder; stdout and stderr go to nginx.out so they can be quoted
  // on failure.
  nginx_ = ChildGuard::start({"/usr/sbin/nginx", "-p", d, "-e", d + "/error.log", "-c", d + "/nginx.conf"},
                             {}, d + "/nginx.out");
  // curl's exit status 7: nothing listens yet.
  const bool up = waitUntil(
      [&] {
        // std::system returns a wait status with the exit code in the high byte, so exit code 7
        // appears as 7 * 256; any other result, including an HTTP or TLS error, counts as up.
        return !nginx_.running() || std::system(("curl -sf --noproxy '*' --cacert " + d +
                                                 "/ca.pem -o /dev/null https://localhost:" + https + "/")
                                                    .c_str()) != 7 * 256;
      },
      30s);
  // Both checks are needed: waitUntil also succeeds when nginx has exited.
  if (!up || !nginx_.running()) {
    // The logs are read before the folder is removed, since they live inside it.
    const std::string why = readFile(d + "/nginx.out") + readFile(d + "/error.log");
    nginx_.stop();
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
    throw std::runtime_error("nginx did not start: " + why);
  }
}

HttpsServer::~HttpsServer() {
  // Stops nginx before deleting its folder; removal errors are ignored so destruction never
  // throws.
  nginx_.stop();
  std::error_code ignored;
  fs::remove_all(dir_, ignored);
}

}  // namespace vw::test
