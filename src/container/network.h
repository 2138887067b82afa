// A container's place on its network: the address and hosts line, the veth pair with its host end
// on the bridge, the published ports (SetupNetwork, before the process exists), the container end
// moved into the process's namespace and configured there (AttachNetwork), and the release of
// address and forwards (CleanupNetwork). The container end's hardware address follows from its
// IPv4 address and is announced once the end is up (network/link_address.h), so neighbours reach
// a container started again on the same address at once.
#pragma once

#include <string>
#include <vector>

#include "container/container.h"
#include "util/error.h"

namespace vesk::container {

/// "v" and "e" followed by the last eight characters of the ID.
std::pair<std::string, std::string> vethNames(const std::string& id);

Status SetupNetwork(Container& c, const NetworkConfig& config);
Status AttachNetwork(Container& c);
/// Gives back the address, the hosts line, the forwards and the host link; never fails.
Status CleanupNetwork(Container& c);
/// The pieces of CleanupNetwork, for a clean-up that must leave the forwards alone: the record's
/// forwards, and its address with its hosts line. Each does nothing for a record without address.
void RemoveForwards(Container& c);
void ReleaseAddress(Container& c);
/// Releases the container's address in every network whose record lists it (with the hosts line),
/// for a container whose record is gone.
void ReleaseAddressEverywhere(const network::NetManager& manager, const std::string& id);

}  // namespace vesk::container
