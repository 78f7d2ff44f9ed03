#pragma once

// The helper asks the kernel who its peers are with the same look-up its
// clients use for the helper's own ports.
#include "linux/net/socket_owner.h"

namespace vw::helperd {

using net::peerIsOwnUser;
using net::peerUid;

}  // namespace vw::helperd
