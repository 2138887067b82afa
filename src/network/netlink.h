// The kernel's link and address tables through rtnetlink (libnl-route-3): the bridges, their
// addresses and the veth pairs that join networks. Every call opens and closes its own netlink
// socket, so any thread may call any function; nothing is cached between calls.
#pragma once

#include <string>
#include <vector>

#include "util/error.h"

namespace vesk::network::netlink {

struct Link {
  std::string name;
  int index = 0;
  unsigned flags = 0;  // IFF_* bits; up is bit 0

  bool up() const { return (flags & 1U) != 0; }
};

/// The link of that name; fails when there is none.
[[nodiscard]] Result<Link> LinkByName(const std::string& name);
/// A new bridge link with the given MTU (left down).
[[nodiscard]] Status AddBridge(const std::string& name, unsigned mtu);
/// A new veth pair `name` <-> `peer`, both in this namespace and down. With `peer_mac`
/// ("02:42:…") the peer gets that hardware address, as `ip link add … peer name PEER address
/// MAC`; without, the kernel picks one at random.
[[nodiscard]] Status AddVeth(const std::string& name, const std::string& peer,
                             const std::string& peer_mac = "");
/// A new veth pair with `name` in this namespace and `peer` made directly in the network
/// namespace `peer_netns` (a descriptor of it), both down: as `ip link add NAME type veth peer
/// name PEER netns …`. The peer is never moved, which costs the kernel far more. `peer_mac` as
/// for AddVeth.
[[nodiscard]] Status AddVethInto(const std::string& name, const std::string& peer, int peer_netns,
                                 const std::string& peer_mac = "");
/// The link's IPv4 addresses as "a.b.c.d/len".
[[nodiscard]] Result<std::vector<std::string>> IPv4Addrs(const Link& link);
/// Adds "a.b.c.d/len" to the link; fails when the link has that address already.
[[nodiscard]] Status AddAddr(const Link& link, const std::string& cidr);
[[nodiscard]] Status SetUp(const Link& link);
/// Makes `link` a port of `bridge`.
[[nodiscard]] Status SetMaster(const Link& link, const Link& bridge);
/// Moves the link into the network namespace of process `pid`, as `ip link set NAME netns PID`.
[[nodiscard]] Status SetNetnsPid(const Link& link, int pid);
[[nodiscard]] Status DeleteLink(const Link& link);
/// The default route through the gateway, as `ip route add default via GATEWAY` makes it; fails
/// when there is one already.
[[nodiscard]] Status AddDefaultRoute(const std::string& gateway);
/// Every address of every link, IPv4 and IPv6, as "address/len" (for example "::1/128").
[[nodiscard]] Result<std::vector<std::string>> AllAddrs();

}  // namespace vesk::network::netlink
