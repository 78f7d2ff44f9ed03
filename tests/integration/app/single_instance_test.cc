#include "app/single_instance.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace vw {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class SingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* home = std::getenv("HOME");
    ASSERT_NE(home, nullptr);
    folder_ = std::string(home) + "/.veldway-instance-test";
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(folder_, ec);
  }

  // Asks from another thread, running the main loop here meanwhile, as the
  // first instance's main thread would.
  std::optional<std::string> askWhileServing(
      SingleInstance& second, std::chrono::milliseconds limit,
      SingleInstance::Request request = SingleInstance::Request::Show) {
    auto answer = std::async(std::launch::async, [&] { return second.askPrimary(request, limit); });
    while (answer.wait_for(0ms) != std::future_status::ready) g_main_context_iteration(nullptr, FALSE);
    return answer.get();
  }

  std::string folder_;
};

// The folder (~/.veldway) also holds the helper's state and log.
TEST_F(SingleInstanceTest, TheFolderItMakesIsItsOwnersAlone) {
  const mode_t umaskBefore = ::umask(022);
  { SingleInstance first(folder_); }
  ::umask(umaskBefore);
  struct stat st {};
  ASSERT_EQ(::stat(folder_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST_F(SingleInstanceTest, ASecondInstanceHasTheFirstShowItsWindow) {
  SingleInstance first(folder_);
  ASSERT_EQ(first.role(), SingleInstance::Role::Primary) << first.error();
  int shown = 0;
  ASSERT_TRUE(first.listen([&] { ++shown; })) << first.error();

  for (int launch = 1; launch <= 2; ++launch) {
    SingleInstance second(folder_);
    ASSERT_EQ(second.role(), SingleInstance::Role::Secondary);
    EXPECT_EQ(askWhileServing(second, 5s), std::nullopt);
    EXPECT_EQ(shown, launch);
  }
  // Only the secondary role asks.
  EXPECT_TRUE(first.askPrimaryToShow(0ms).has_value());
}

// A launch from the desktop entry's "Check for Updates…" action asks the
// running instance to check rather than to show its window.
TEST_F(SingleInstanceTest, EachRequestReachesTheFirstInstanceAsItWasMade) {
  using Request = SingleInstance::Request;
  SingleInstance first(folder_);
  ASSERT_EQ(first.role(), SingleInstance::Role::Primary) << first.error();
  std::vector<Request> heard;
  ASSERT_TRUE(first.listen([&](Request r) { heard.push_back(r); })) << first.error();
  const std::vector<Request> asked = {Request::CheckForUpdates, Request::Show, Request::CheckForUpdates};
  for (Request request : asked) {
    SingleInstance second(folder_);
    ASSERT_EQ(second.role(), SingleInstance::Role::Secondary);
    EXPECT_EQ(askWhileServing(second, 5s, request), std::nullopt);
  }
  EXPECT_EQ(heard, asked);
}

TEST_F(SingleInstanceTest, TheLockEndsWithItsHolderAndALeftoverSocketIsReplaced) {
  {
    SingleInstance first(folder_);
    ASSERT_EQ(first.role(), SingleInstance::Role::Primary);
  }
  // What a crashed instance leaves behind: the lock file and a socket file
  // nobody listens on.
  {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = folder_ + "/" + SingleInstance::kSocketName;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
  }
  SingleInstance next(folder_);
  ASSERT_EQ(next.role(), SingleInstance::Role::Primary) << "a lock without a holder still counted";
  int shown = 0;
  ASSERT_TRUE(next.listen([&] { ++shown; })) << next.error();
  SingleInstance second(folder_);
  ASSERT_EQ(second.role(), SingleInstance::Role::Secondary);
  EXPECT_EQ(askWhileServing(second, 5s), std::nullopt);
  EXPECT_EQ(shown, 1);
}

// A first instance that holds the lock but never answers (still starting, or
// hung): the second launch gives up at its limit with a reason, and a caller
// that connects and says nothing does not hold up the first one's loop.
TEST_F(SingleInstanceTest, NoAnswerEndsTheSecondLaunchWithAReason) {
  SingleInstance first(folder_);
  ASSERT_EQ(first.role(), SingleInstance::Role::Primary);
  SingleInstance second(folder_);
  ASSERT_EQ(second.role(), SingleInstance::Role::Secondary);
  auto error = second.askPrimaryToShow(0ms);  // not listening yet
  ASSERT_TRUE(error.has_value());
  EXPECT_NE(error->find("cannot reach the running instance"), std::string::npos) << *error;

  int shown = 0;
  ASSERT_TRUE(first.listen([&] { ++shown; }));
  // Listening, but its loop is not run: the request is never answered.
  error = second.askPrimaryToShow(0ms);
  ASSERT_TRUE(error.has_value());
  EXPECT_NE(error->find("no answer"), std::string::npos) << *error;
  EXPECT_EQ(shown, 0);
  EXPECT_EQ(second.role(), SingleInstance::Role::Secondary) << "took the place of an instance that runs";
}

// A launch right after the running copy was told to quit (a relaunch, or a
// person reopening it at once) meets an instance that is ending: it closes
// the request unanswered, or has already stopped listening. The launch then
// starts in its place rather than ending with no window at all.
TEST_F(SingleInstanceTest, ALaunchTakesThePlaceOfAnInstanceThatIsEnding) {
  const std::string path = folder_ + "/" + SingleInstance::kSocketName;
  for (const bool answersByClosing : {true, false}) {
    SCOPED_TRACE(answersByClosing ? "closes the request" : "no longer listens");
    auto first = std::make_unique<SingleInstance>(folder_);
    ASSERT_EQ(first->role(), SingleInstance::Role::Primary);
    int listener = -1;
    if (answersByClosing) {
      listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
      ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
      ASSERT_EQ(::listen(listener, 1), 0);
    }
    SingleInstance second(folder_);
    ASSERT_EQ(second.role(), SingleInstance::Role::Secondary);
    auto answer = std::async(std::launch::async, [&] { return second.askPrimaryToShow(10s); });
    if (answersByClosing) {
      const int client = ::accept(listener, nullptr, nullptr);
      ASSERT_GE(client, 0);
      char request[16];
      (void)!::recv(client, request, sizeof request, 0);
      ::close(client);
      ::close(listener);
      ::unlink(path.c_str());
    }
    first.reset();  // the process ends: its lock goes

    EXPECT_TRUE(answer.get().has_value());
    EXPECT_EQ(second.role(), SingleInstance::Role::Primary);
    int shown = 0;
    ASSERT_TRUE(second.listen([&] { ++shown; })) << second.error();
    SingleInstance third(folder_);
    ASSERT_EQ(third.role(), SingleInstance::Role::Secondary);
    EXPECT_EQ(askWhileServing(third, 5s), std::nullopt);
    EXPECT_EQ(shown, 1);
  }
}

// A helper or relaunch shell that inherited the lock would keep every later
// launch a "second instance" of nothing.
TEST_F(SingleInstanceTest, ChildProcessesDoNotInheritTheLock) {
  SingleInstance first(folder_);
  ASSERT_EQ(first.role(), SingleInstance::Role::Primary);
  ASSERT_TRUE(first.listen([] {}));
  // Count what an exec'd program still has open in the instance folder.
  const std::string command = "ls -l /proc/self/fd 2>/dev/null | grep -c '" + folder_ + "' || true";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char buffer[32] = {};
  ASSERT_NE(std::fgets(buffer, sizeof buffer, pipe), nullptr);
  ::pclose(pipe);
  EXPECT_EQ(std::atoi(buffer), 0);
}

}  // namespace
}  // namespace vw
