// A container's place on its network: the address and hosts line, the veth pair with its host end
// on the bridge, the published ports (SetupNetwork, before the process exists), the container end
// moved into the process's namespace and configured there (AttachNetwork), and the release of
// address and forwards (CleanupNetwork). The container end's hardware address follows from its
// IPv4 address and is announced once the end is up (network/link_address.h), so neighbours reach
// a container started again on the same address at once.
//
// Every step that has a netlink form is made through the netlink client: the pair, its host end's
// joining of the bridge and up state, the move of the container end (only when it was not made
// inside, below) and, from a thread inside the container's namespace (ipcmd::RunInNetns), the
// address (exclusive, as `ip addr add`), the container end's and lo's up state, the default route
// (main table, protocol boot, as `ip route add` makes it) and the check that the link shows. The
// steps inside run one after the other on one thread that joined the namespace once, up to the
// first that fails, followed by the first look at the link table; from a failed step on, each
// goes its own way (a direct attempt, then its command). Only when the netlink form fails does the
// step's command run, so a failure's answer and text are still the command's; VESK_IP_COMMANDS=1
// (tests only) makes every step run its command, so that a stand-in `ip` can fail it. With every
// step made that way, a start with one published port runs one program: `iptables` for the
// forward.
//
// The container's end is made directly inside the network namespace its init will have
// (ipcmd::NewNetns on a thread of its own, netlink::AddVethInto), and the init joins it in the
// clone instead of making its own; the record's Netns is let go right after the start, so the
// namespace ends with the container. Moving a link between namespaces holds the kernel's link
// lock while it waits for every pending RCU callback (here a pair made and moved costs ~35 ms, a
// pair made with its end inside ~9 ms, both with `ip`), and every other start's link change, new
// namespace and address queue behind it. When no namespace can be made or the pair not into it,
// and with VESK_IP_COMMANDS=1, both ends are made in the daemon's namespace and the container's
// end moves in after the start, with every step's text and failure unchanged.
//
// Left-over links of an earlier container with the same ID suffix are deleted first, and only when
// one was removed does the start pause 50 ms so the kernel lets go of the names. A neighbour entry
// left for the new address by its previous holder is deleted (ipcmd::NeighDel).
//
// AttachNetworkAhead is AttachNetwork for a process that must find its network ready when it
// starts (a build's RUN step): the same address, up states and route, made through the netlink
// client from a thread that joined c.Netns, before any process is in it.
//
// A published port is a DNAT rule limited to its host address (none for 0.0.0.0) and protocol
// and, for TCP, a listener of the daemon on that address and port (relay/relay.h), which stays
// until Leftovers releases the container and is taken again by a daemon adopting it at start-up.
#pragma once

#include <string>
#include <vector>

#include "container/container.h"
#include "network/iptables.h"
#include "util/error.h"
#include "veskfile/file.h"

namespace vesk::container {

/// "v" and "e" followed by the last eight characters of the ID.
std::pair<std::string, std::string> vethNames(const std::string& id);

Status SetupNetwork(Container& c, const NetworkConfig& config);
Status AttachNetwork(Container& c);
/// For a process not started yet: configures the container's end inside the namespace that
/// SetupNetwork made for it (c.Netns, the end already inside), so that its first instruction
/// already has its address and route. An error when SetupNetwork made the end outside.
Status AttachNetworkAhead(const Container& c);
/// Gives back the address, the hosts line, the forwards and the host link; never fails.
Status CleanupNetwork(Container& c);
/// The pieces of CleanupNetwork, for a clean-up that must leave the forwards alone: the record's
/// forwards, and its address with its hosts line. Each does nothing for a record without address.
void RemoveForwards(Container& c);
void ReleaseAddress(Container& c);
/// The rule form of a published port.
network::Forward ForwardOf(const veskfile::PortMapping& m);
/// The listener of a published TCP port (relay/relay.h), held until the container's release;
/// nothing for UDP.
Status HoldListener(const Container& c, const veskfile::PortMapping& m);
/// For a daemon starting while containers run: the listeners of every running container's
/// published TCP ports. A port that cannot be listened on is reported, one line each, and the
/// others are still held.
std::vector<std::string> AdoptListeners();
/// Releases the container's address in every network whose record lists it (with the hosts line),
/// for a container whose record is gone.
void ReleaseAddressEverywhere(const network::NetManager& manager, const std::string& id);

}  // namespace vesk::container
