#include "veldwayd_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/fsuid.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "http_exchange.h"

namespace vw::helperd::test {

ScratchDir::ScratchDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/vw-helperd-it-XXXXXX";
  if (::mkdtemp(pattern.data())) path_ = pattern;
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string readFileText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeFileText(const std::filesystem::path& path, const std::string& text) {
  namespace fs = std::filesystem;
  // As the application makes them: the helper reports a folder or a
  // providers file that others may read.
  const bool madeFolder = !fs::exists(path.parent_path());
  fs::create_directories(path.parent_path());
  if (madeFolder) fs::permissions(path.parent_path(), fs::perms::owner_all);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
}

Veldwayd::Veldwayd(std::filesystem::path home, std::map<std::string, std::string> env)
    : home_(std::move(home)), env_(std::move(env)) {
  env_["HOME"] = home_.string();
  // Not the agent unless a test says so; an empty value counts as unset.
  env_.try_emplace("XPC_SERVICE_NAME", "");
  // Several engine threads, whatever the machine's cores: sessions of one
  // test then meet on different threads, as they do on a bigger machine.
  env_.try_emplace("VELDWAYD_ENGINE_THREADS", "3");
}

Veldwayd::~Veldwayd() {
  if (!child_.running()) return;
  // Every test ends with a clean stop: a crash, a hang or a sanitizer report
  // (which turns the exit status non-zero) fails the test that caused it.
  const auto status = stop();
  if (status != 0) {
    ADD_FAILURE() << "veldwayd did not stop cleanly (status " << (status ? std::to_string(*status) : "none")
                  << "):\n"
                  << log();
  }
}

std::string Veldwayd::log() const {
  const std::string all = readFileText(home_ / "helperd.log");
  return logOffset_ <= all.size() ? all.substr(logOffset_) : all;
}

bool Veldwayd::start() {
  logOffset_ = readFileText(home_ / "helperd.log").size();
  port_ = 0;
  std::vector<std::string> argv = launcher_;
  argv.push_back(VW_VELDWAYD_PATH);
  child_ = vw::test::ChildGuard::start(argv, env_, (home_ / "helperd.log").string());
  constexpr std::string_view kListening = "veldwayd: listening on 127.0.0.1:";
  const bool up = vw::test::waitUntil(
      [&] {
        const std::string text = log();
        const size_t at = text.find(kListening);
        if (at != std::string::npos && text.find('\n', at) != std::string::npos) {
          port_ = static_cast<std::uint16_t>(std::stoi(text.substr(at + kListening.size())));
          return true;
        }
        return !child_.running();
      },
      std::chrono::seconds(20));
  return up && port_ != 0;
}

std::optional<int> Veldwayd::stop(int signal) {
  if (!child_.running()) return child_.waitForExit(std::chrono::milliseconds(0));
  ::kill(child_.pid(), signal);
  return child_.waitForExit(std::chrono::seconds(10));
}

std::optional<int> Veldwayd::waitForExit(std::chrono::milliseconds timeout) {
  return child_.waitForExit(timeout);
}

nlohmann::json Veldwayd::status() {
  const HttpReply reply = get(port_, "/status");
  const auto json = nlohmann::json::parse(reply.body, nullptr, false);
  return json.is_object() ? json : nlohmann::json();
}

std::uint16_t Veldwayd::proxyPort() {
  const auto s = status();
  return s.is_object() && s["proxyPort"].is_number_integer() ? s["proxyPort"].get<std::uint16_t>() : 0;
}

}  // namespace vw::helperd::test

namespace vw::helperd::test {

struct PortBlocker::Impl {
  boost::asio::io_context io;
  std::vector<std::unique_ptr<boost::asio::ip::tcp::acceptor>> acceptors;
};

PortBlocker::PortBlocker() : impl_(std::make_unique<Impl>()) {}
PortBlocker::~PortBlocker() = default;

bool PortBlocker::take(std::uint16_t port, int owner) {
  namespace asio = boost::asio;
  auto acceptor = std::make_unique<asio::ip::tcp::acceptor>(impl_->io);
  boost::system::error_code ec;
  // A socket belongs to the filesystem uid it was made with.
  if (owner >= 0) ::setfsuid(static_cast<uid_t>(owner));
  acceptor->open(asio::ip::tcp::v4(), ec);
  if (owner >= 0) ::setfsuid(::geteuid());
  // As the helper binds: a port whose last connections linger in TIME_WAIT
  // is free, one with a listener is not.
  if (!ec) acceptor->set_option(asio::ip::tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor->bind({asio::ip::make_address_v4("127.0.0.1"), port}, ec);
  if (!ec) acceptor->listen(16, ec);
  if (ec) return false;
  // A daemon started while the port is held must not inherit the hold.
  ::fcntl(acceptor->native_handle(), F_SETFD, FD_CLOEXEC);
  impl_->acceptors.push_back(std::move(acceptor));
  return true;
}

void PortBlocker::releaseAll() { impl_->acceptors.clear(); }

bool portIsFree(std::uint16_t port) {
  PortBlocker probe;
  return probe.take(port);
}

}  // namespace vw::helperd::test
