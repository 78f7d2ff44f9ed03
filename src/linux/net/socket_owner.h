#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vw::net {

// Who owns a TCP socket of this machine, as the kernel's socket diagnostics
// (netlink NETLINK_SOCK_DIAG, inet_diag) report it. Any local account can
// listen on a free loopback port, so a port number alone says nothing about
// who answers there: the helper asks this of the peers it accepts, and every
// client of the helper asks it of the port before it trusts what comes back.

// Who is at the other end of an accepted TCP connection from this machine.
// For a loopback connection the peer's socket lives in this host's table
// too, so looking up the socket whose local end is our remote end gives the
// uid of whoever connected. SO_PEERCRED only works for Unix sockets; this
// is its TCP counterpart.
//
// One netlink round trip per call, a few microseconds; safe to call from
// any thread (each thread keeps a netlink socket of its own). A peer that closed
// before the look-up, or a kernel without inet_diag, gives nothing: callers
// refuse such a connection rather than guess.
std::optional<uid_t> peerUid(int connectedFd, std::string* error = nullptr);
// The same for a connection whose two ends are known already (an accept
// gives the peer's address, and a listener knows its own): no look-up of them.
std::optional<uid_t> peerUid(const sockaddr& local, const sockaddr& remote, std::string* error = nullptr);

// True when the peer of `connectedFd` runs as this process's effective uid.
// False when it is another user or could not be found out; `peer` then
// holds the uid when known, and `error` says why it was not.
bool peerIsOwnUser(int connectedFd, std::optional<uid_t>* peer = nullptr, std::string* error = nullptr);
bool peerIsOwnUser(const sockaddr& local, const sockaddr& remote, std::optional<uid_t>* peer = nullptr,
                   std::string* error = nullptr);

// A TCP socket that takes connections made to 127.0.0.1:port: one listening
// on 127.0.0.1 or on the IPv4 wildcard, or an IPv6 one on :: (unless it is
// IPv6-only) or on ::ffff:127.0.0.1.
struct LoopbackListener {
  std::uint16_t port = 0;
  uid_t uid = 0;
};

// Every such listener of this network namespace (one netlink dump per
// address family). Nothing, with `error` saying why, when the kernel could
// not be asked.
std::optional<std::vector<LoopbackListener>> loopbackListeners(std::string* error = nullptr);

// Whether 127.0.0.1:port is this user's to trust.
struct PortOwner {
  enum class Kind {
    ThisUser,     // listened on by this process's effective uid
    AnotherUser,  // `uid` listens there
    Nobody,       // nothing listens there
    Unknown,      // the kernel could not be asked; `error` says why
  };
  Kind kind = Kind::Unknown;
  uid_t uid = 0;
  std::string error;
};
PortOwner loopbackPortOwner(std::uint16_t port);

// "port N is held by another user (uid M)": the same words from the helper
// and from each of its clients.
std::string heldByAnotherUser(std::uint16_t port, uid_t uid);

// Why `owner` of `port` is not to be trusted, in words a log or a problem
// line can carry; empty for ThisUser.
std::string distrustReason(const PortOwner& owner, std::uint16_t port);

}  // namespace vw::net
