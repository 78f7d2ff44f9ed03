#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace vw::helperd {

// Who is at the other end of an accepted TCP connection from this machine.
//
// The kernel's socket diagnostics (netlink NETLINK_SOCK_DIAG, inet_diag)
// report the uid that owns a TCP socket. For a loopback connection the
// peer's socket lives in this host's table too, so looking up the socket
// whose local end is our remote end gives the uid of whoever connected.
// SO_PEERCRED only works for Unix sockets; this is its TCP counterpart.
//
// One netlink round trip per call, a few microseconds; safe to call from
// any thread (each thread keeps a netlink socket of its own). A peer that closed
// before the look-up, or a kernel without inet_diag, gives nothing: callers
// refuse such a connection rather than guess.
std::optional<uid_t> peerUid(int connectedFd, std::string* error = nullptr);

// True when the peer of `connectedFd` runs as this process's effective uid.
// False when it is another user or could not be found out; `peer` then
// holds the uid when known, and `error` says why it was not.
bool peerIsOwnUser(int connectedFd, std::optional<uid_t>* peer = nullptr, std::string* error = nullptr);

}  // namespace vw::helperd
