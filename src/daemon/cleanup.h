// The start-up clean-up: what an earlier run left behind is removed before the networks come up,
// in this order: dead containers and roots without state (the container module says whether an
// init still runs, container::InitAlive, and releases each through container::Leftovers::ByID),
// every port forward of chain VESK that no surviving record holds (protocol, host address, host
// port and destination all compared), mounts under /var/lib/vesk,
// and networks no container uses (with their bridge ports and their forwarding and masquerading
// rules). Live containers are left alone. It reports on standard output and never fails.
#pragma once

#include <string>
#include <vector>

#include "util/error.h"
#include "util/stream.h"

namespace vesk::daemon {

void InitCleanUp();

/// COMPOSE_DOWN: the project's networks (bridge names), each removed once no container uses it;
/// a network that is not this project's is never touched.
Status ComposeDownNetworks(Stream& out, const std::string& project,
                           const std::vector<std::string>& bridges);

void cleanRuntimeContainers();
void cleanLibContainers();
void cleanOrphanedMounts();
void cleanNetworks();
/// Removes every port forward of chain VESK that no surviving container record holds (its
/// address with host and container port): a daemon killed during a start leaves its forwards,
/// and a later container given that address or port must not be reached through them.
void cleanForwards();
/// Removes the forwarding and masquerading rules of a network's bridge and subnet, and the
/// isolation rules of a compose project's network.
void removeNetworkRules(const std::string& bridge, const std::string& subnet);
/// Removes a network no container uses: its DNS server, bridge ports, bridge, rules and file.
void removeNetwork(const std::string& bridge, const std::string& subnet);

/// Lazily detaches every mount whose mount-table line mentions path, deepest first, then path.
void unmountAll(const std::string& path);

/// Mount points of the mounts whose entry in the mount table (source, mount point, type, options)
/// names text as a path or the start of one, in reverse text order (deepest first).
std::vector<std::string> MountPointsMentioning(const std::string& text);
/// The same for a mount table in the text form of /proc/self/mountinfo.
std::vector<std::string> MountPointsIn(const std::string& table, const std::string& text);

}  // namespace vesk::daemon
