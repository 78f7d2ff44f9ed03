#pragma once

#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <string>
#include <vector>

#include "helperd/engine/upstream/ssh_tunnel.h"
#include "platform/executor.h"

namespace vw::helperd {

class BlockingWork;

// The executor contract on the helper's event loop: every queue is the one
// event thread, delays are Asio timers. No semaphores: nothing on that
// thread may block.
class AsioExecutor final : public Executor {
 public:
  explicit AsioExecutor(boost::asio::io_context& io) : io_(io) {}
  void post(Queue queue, Task task) override;
  void postAfter(Queue queue, Duration delay, Task task) override;
  TimerPtr scheduleRepeating(Queue queue, Duration interval, Task tick) override;
  SemaphorePtr createSemaphore() override { return nullptr; }
  bool onMainThread() const override;

 private:
  boost::asio::io_context& io_;
};

// OpenSSH's own tools, run for the tunnels. Each ssh is started from the
// event thread and ends with the helper, even a killed one: the kernel sends
// it SIGTERM when the helper goes (PR_SET_PDEATHSIG), and a child that finds
// its parent already gone never starts ssh at all.
class LinuxSshSystem final : public SshSystem {
 public:
  // `work` runs the short tool runs of accepting a key (ssh -G, ssh-keyscan,
  // ssh-keygen), which wait on the network.
  LinuxSshSystem(boost::asio::io_context& io, BlockingWork& work) : io_(io), work_(work) {}

  std::unique_ptr<Process> start(const std::vector<std::string>& argv, std::function<void(std::string)> line,
                                 std::function<void()> exited) override;
  std::uint16_t freeLoopbackPort() override;
  void addKnownHostKey(const SshTarget& target, const std::string& keyType, const std::string& fingerprint,
                       std::function<void(std::string)> done) override;

 private:
  boost::asio::io_context& io_;
  BlockingWork& work_;
};

// The blocking part of accepting a key: asks ssh where it would connect for
// `target` and which known_hosts it reads, fetches the server's keys, and
// appends the one with `fingerprint`. Empty on success, else why not.
std::string addKnownHostKeyNow(const SshTarget& target, const std::string& fingerprint);

}  // namespace vw::helperd
