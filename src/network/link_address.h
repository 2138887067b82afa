// A container interface's link-layer address and its announcement on the link. The address
// follows from the interface's IPv4 address (02:42 and the four address bytes: locally
// administered unicast, as the common container tools make it), so an address given again after
// a restart comes back with the same hardware address and the neighbours' ARP entries stay right.
// The announcement, a gratuitous ARP request sent from inside the container's network namespace
// when its interface comes up, puts right at once any entry that names another address (one made
// before addresses were derived, or left in a failed state while the container was away).
#pragma once

#include <string>

#include "util/error.h"

namespace vesk::network::lladdr {

/// "02:42:0a:14:01:03" for "10.20.1.3"; empty for a text that is no IPv4 address.
std::string ForIPv4(const std::string& ip);

/// Broadcasts an ARP request for `ip` from `ip` and the link's own hardware address on the link
/// `name` of the calling thread's network namespace (RFC 5227's announcement), so that every
/// neighbour holding an entry for `ip` takes that hardware address.
[[nodiscard]] Status Announce(const std::string& name, const std::string& ip);

}  // namespace vesk::network::lladdr
