#include "linux/net/socket_owner.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vw::net {
namespace {

std::string errnoText(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

void fail(std::string* error, std::string text) {
  if (error) *error = std::move(text);
}

// One netlink socket per thread, kept: a look-up per accepted connection
// then costs a send and a receive, not also a socket's making and closing.
class DiagSocket {
 public:
  ~DiagSocket() { reset(); }
  int get(std::string* error) {
    if (fd_ >= 0) return fd_;
    fd_ = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd_ < 0) {
      fail(error, errnoText("netlink socket"));
      return -1;
    }
    // The kernel answers within the request; the bound only guards against a lost reply.
    timeval bound{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    return fd_;
  }
  // After a failure the socket may hold a late reply: start afresh.
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  std::uint32_t nextSequence() { return ++sequence_; }

 private:
  int fd_ = -1;
  std::uint32_t sequence_ = 0;
};

thread_local DiagSocket diagSocket;

// A socket-diagnostics question about TCP sockets of `family` in `states`.
struct DiagRequest {
  nlmsghdr header;
  inet_diag_req_v2 request;
};
DiagRequest diagRequest(int family, std::uint16_t flags, std::uint32_t states) {
  DiagRequest message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = flags;
  message.request.sdiag_family = static_cast<__u8>(family);
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = states;
  return message;
}

// Sends one whole netlink request to the kernel.
bool sendToKernel(int diag, const void* message, std::size_t size, std::string* error) {
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t sent;
  do {
    sent = ::sendto(diag, message, size, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
  } while (sent < 0 && errno == EINTR);
  if (sent == static_cast<ssize_t>(size)) return true;
  fail(error, errnoText("netlink send"));
  return false;
}

// Fills one end of an inet_diag socket id from a socket address; the port
// stays in network order, as the kernel wants it.
bool fillEnd(const sockaddr& address, __be16& port, __be32 (&addr)[4]) {
  std::memset(addr, 0, sizeof addr);
  if (address.sa_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(address);
    port = in.sin_port;
    std::memcpy(addr, &in.sin_addr, sizeof in.sin_addr);
    return true;
  }
  if (address.sa_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
    port = in6.sin6_port;
    std::memcpy(addr, &in6.sin6_addr, sizeof in6.sin6_addr);
    return true;
  }
  return false;
}

}  // namespace

std::optional<uid_t> peerUid(int connectedFd, std::string* error) {
  sockaddr_storage local{};
  sockaddr_storage remote{};
  socklen_t localLength = sizeof local;
  socklen_t remoteLength = sizeof remote;
  if (::getsockname(connectedFd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0) {
    fail(error, errnoText("getsockname"));
    return std::nullopt;
  }
  if (::getpeername(connectedFd, reinterpret_cast<sockaddr*>(&remote), &remoteLength) != 0) {
    fail(error, errnoText("getpeername"));
    return std::nullopt;
  }
  return peerUid(reinterpret_cast<const sockaddr&>(local), reinterpret_cast<const sockaddr&>(remote), error);
}

std::optional<uid_t> peerUid(const sockaddr& local, const sockaddr& remote, std::string* error) {
  if (local.sa_family != remote.sa_family) {
    fail(error, "mixed address families");
    return std::nullopt;
  }

  // One exact socket, not a dump.
  DiagRequest message = diagRequest(local.sa_family, NLM_F_REQUEST, ~0U);
  message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  // The peer's socket: its source is our remote end, its destination our local one.
  if (!fillEnd(remote, message.request.id.idiag_sport, message.request.id.idiag_src) ||
      !fillEnd(local, message.request.id.idiag_dport, message.request.id.idiag_dst)) {
    fail(error, "not an internet socket");
    return std::nullopt;
  }

  const int diag = diagSocket.get(error);
  if (diag < 0) return std::nullopt;
  const std::uint32_t sequence = diagSocket.nextSequence();
  message.header.nlmsg_seq = sequence;
  if (!sendToKernel(diag, &message, sizeof message, error)) {
    diagSocket.reset();
    return std::nullopt;
  }

  alignas(nlmsghdr) char reply[8192];
  while (true) {
    ssize_t received;
    do {
      received = ::recv(diag, reply, sizeof reply, 0);
    } while (received < 0 && errno == EINTR);
    if (received < 0) {
      fail(error, errnoText("netlink receive"));
      diagSocket.reset();
      return std::nullopt;
    }
    int length = static_cast<int>(received);
    bool onlyStale = true;
    for (auto* h = reinterpret_cast<nlmsghdr*>(reply); NLMSG_OK(h, length); h = NLMSG_NEXT(h, length)) {
      if (h->nlmsg_seq != sequence) continue;  // a reply to an earlier, abandoned question
      onlyStale = false;
      if (h->nlmsg_type == NLMSG_ERROR) {
        const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
        if (h->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr)) && e->error != 0) {
          fail(error, std::string("peer socket not found: ") + std::strerror(-e->error));
        } else {
          fail(error, "peer socket not found");
        }
        return std::nullopt;
      }
      if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY && h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
        // No inode: no process holds the socket any more (closed, or a
        // time-wait remnant, which the kernel reports as uid 0).
        if (found->idiag_inode == 0) {
          fail(error, "peer socket already closed");
          return std::nullopt;
        }
        return static_cast<uid_t>(found->idiag_uid);
      }
    }
    if (!onlyStale) break;
  }
  diagSocket.reset();
  fail(error, "no answer from the kernel's socket diagnostics");
  return std::nullopt;
}

namespace {

bool isOwnUser(const std::optional<uid_t>& uid, std::optional<uid_t>* peer) {
  if (peer) *peer = uid;
  // The process never changes its user: asked once, not once per connection.
  static const uid_t self = ::geteuid();
  return uid && *uid == self;
}

}  // namespace

bool peerIsOwnUser(int connectedFd, std::optional<uid_t>* peer, std::string* error) {
  return isOwnUser(peerUid(connectedFd, error), peer);
}

bool peerIsOwnUser(const sockaddr& local, const sockaddr& remote, std::optional<uid_t>* peer,
                   std::string* error) {
  return isOwnUser(peerUid(local, remote, error), peer);
}

namespace {

// Whether a listener of `family` bound to `address` takes connections to
// 127.0.0.1 (see LoopbackListener).
bool takesLoopbackConnections(int family, const __be32 (&address)[4], bool v6only) {
  if (family == AF_INET) return address[0] == htonl(INADDR_LOOPBACK) || address[0] == htonl(INADDR_ANY);
  in6_addr a{};
  std::memcpy(&a, address, sizeof a);
  if (IN6_IS_ADDR_UNSPECIFIED(&a)) return !v6only;
  return IN6_IS_ADDR_V4MAPPED(&a) && (a.s6_addr32[3] == htonl(INADDR_LOOPBACK) || a.s6_addr32[3] == 0);
}

// Adds the listening TCP sockets of one address family to `out`.
bool dumpListeners(int family, std::vector<LoopbackListener>& out, std::string* error) {
  // A socket of its own: a dump comes in several parts, and nothing of one
  // may be left behind for the next question.
  const int diag = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (diag < 0) {
    fail(error, errnoText("netlink socket"));
    return false;
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{diag};
  timeval bound{1, 0};
  ::setsockopt(diag, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);

  DiagRequest message = diagRequest(family, NLM_F_REQUEST | NLM_F_DUMP, 1U << TCP_LISTEN);
  message.header.nlmsg_seq = 1;
  if (!sendToKernel(diag, &message, sizeof message, error)) return false;

  alignas(nlmsghdr) char reply[32768];
  while (true) {
    ssize_t received;
    do {
      received = ::recv(diag, reply, sizeof reply, 0);
    } while (received < 0 && errno == EINTR);
    if (received <= 0) {
      fail(error, received < 0 ? errnoText("netlink receive") : "netlink closed");
      return false;
    }
    int length = static_cast<int>(received);
    for (auto* h = reinterpret_cast<nlmsghdr*>(reply); NLMSG_OK(h, length); h = NLMSG_NEXT(h, length)) {
      if (h->nlmsg_seq != 1) continue;
      if (h->nlmsg_type == NLMSG_DONE) return true;
      if (h->nlmsg_type == NLMSG_ERROR) {
        const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
        const int code = h->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr)) ? -e->error : 0;
        // A kernel without IPv6 has no IPv6 listeners to report.
        if (family == AF_INET6 && code == ENOENT) return true;
        fail(error, std::string("socket diagnostics: ") + std::strerror(code));
        return false;
      }
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
        continue;
      const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      // The kernel adds whether an IPv6 socket is IPv6-only to every answer.
      bool v6only = false;
      int attributesLength = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof(inet_diag_msg)));
      for (auto* a = reinterpret_cast<rtattr*>(const_cast<inet_diag_msg*>(found) + 1);
           RTA_OK(a, attributesLength); a = RTA_NEXT(a, attributesLength)) {
        if (a->rta_type == INET_DIAG_SKV6ONLY && RTA_PAYLOAD(a) >= 1) {
          v6only = *static_cast<const std::uint8_t*>(RTA_DATA(a)) != 0;
        }
      }
      if (!takesLoopbackConnections(found->idiag_family, found->id.idiag_src, v6only)) continue;
      out.push_back(LoopbackListener{ntohs(found->id.idiag_sport), static_cast<uid_t>(found->idiag_uid)});
    }
  }
}

}  // namespace

std::optional<std::vector<LoopbackListener>> loopbackListeners(std::string* error) {
  std::vector<LoopbackListener> out;
  if (!dumpListeners(AF_INET, out, error) || !dumpListeners(AF_INET6, out, error)) return std::nullopt;
  return out;
}

PortOwner loopbackPortOwner(std::uint16_t port) {
  PortOwner owner;
  const auto listeners = loopbackListeners(&owner.error);
  if (!listeners) return owner;
  owner.kind = PortOwner::Kind::Nobody;
  const uid_t self = ::geteuid();
  for (const auto& l : *listeners) {
    if (l.port != port) continue;
    // Two listeners on one port share one owner (SO_REUSEPORT insists on
    // it), but should they ever differ, a stranger among them decides.
    if (l.uid != self) return PortOwner{PortOwner::Kind::AnotherUser, l.uid, {}};
    owner.kind = PortOwner::Kind::ThisUser;
    owner.uid = self;
  }
  return owner;
}

std::string heldByAnotherUser(std::uint16_t port, uid_t uid) {
  return "port " + std::to_string(port) + " is held by another user (uid " + std::to_string(uid) + ")";
}

std::string distrustReason(const PortOwner& owner, std::uint16_t port) {
  switch (owner.kind) {
    case PortOwner::Kind::ThisUser:
      return {};
    case PortOwner::Kind::AnotherUser:
      return heldByAnotherUser(port, owner.uid);
    case PortOwner::Kind::Nobody:
      return "nothing listens on port " + std::to_string(port) + " any more";
    case PortOwner::Kind::Unknown:
      break;
  }
  return "the owner of port " + std::to_string(port) + " is unknown (" + owner.error + ")";
}

}  // namespace vw::net
