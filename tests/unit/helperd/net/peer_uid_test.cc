// The owner of a loopback connection's far end, as the kernel reports it.

#include "helperd/net/peer_uid.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vw::helperd {
namespace {

class LoopbackPair {
 public:
  // The client socket is created while the thread's filesystem uid is
  // `clientOwner`, which is what the kernel records as the socket's owner.
  explicit LoopbackPair(int family, std::optional<uid_t> clientOwner = std::nullopt) {
    listener_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage address{};
    socklen_t length = 0;
    if (family == AF_INET) {
      auto& in = reinterpret_cast<sockaddr_in&>(address);
      in.sin_family = AF_INET;
      in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      length = sizeof in;
    } else {
      auto& in6 = reinterpret_cast<sockaddr_in6&>(address);
      in6.sin6_family = AF_INET6;
      in6.sin6_addr = in6addr_loopback;
      length = sizeof in6;
    }
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_, 4) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    if (clientOwner) ::setfsuid(*clientOwner);
    client_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (clientOwner) ::setfsuid(::geteuid());
    if (::connect(client_, reinterpret_cast<sockaddr*>(&address), length) != 0) return;
    accepted_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  }
  ~LoopbackPair() {
    for (int fd : {accepted_, client_, listener_}) {
      if (fd >= 0) ::close(fd);
    }
  }
  bool ok() const { return accepted_ >= 0; }
  int accepted() const { return accepted_; }
  void closeClient() {
    ::close(client_);
    client_ = -1;
  }

 private:
  int listener_ = -1;
  int client_ = -1;
  int accepted_ = -1;
};

TEST(PeerUidTest, FindsThisProcessAsThePeerOverIpv4AndIpv6) {
  for (int family : {AF_INET, AF_INET6}) {
    LoopbackPair pair(family);
    if (family == AF_INET6 && !pair.ok()) continue;  // no IPv6 loopback here
    ASSERT_TRUE(pair.ok()) << family;
    std::string error;
    EXPECT_EQ(peerUid(pair.accepted(), &error), ::geteuid()) << family << ": " << error;
    EXPECT_TRUE(peerIsOwnUser(pair.accepted())) << family;
  }
}

TEST(PeerUidTest, ReportsAnotherUsersSocketAsTheirs) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to create a socket owned by another uid";
  LoopbackPair pair(AF_INET, 65534);
  ASSERT_TRUE(pair.ok());
  std::optional<uid_t> peer;
  EXPECT_FALSE(peerIsOwnUser(pair.accepted(), &peer));
  EXPECT_EQ(peer, 65534u);
}

TEST(PeerUidTest, AClosedPeerIsNeitherFoundNorTakenForOurs) {
  LoopbackPair pair(AF_INET);
  ASSERT_TRUE(pair.ok());
  pair.closeClient();
  std::string error;
  std::optional<uid_t> peer;
  EXPECT_FALSE(peerIsOwnUser(pair.accepted(), &peer, &error));
  EXPECT_FALSE(peer.has_value());
  EXPECT_FALSE(error.empty());
}

TEST(PeerUidTest, ASocketThatIsNotConnectedHasNoPeer) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  std::string error;
  EXPECT_FALSE(peerUid(fd, &error).has_value());
  EXPECT_NE(error.find("getpeername"), std::string::npos) << error;
  ::close(fd);
  EXPECT_FALSE(peerUid(-1).has_value());
}

}  // namespace
}  // namespace vw::helperd
