// The running DNS servers, one per network name, in a process-wide registry guarded by its own
// lock (held across a whole start, including its wait for the server to listen, and a stop).
#pragma once

#include <string>

namespace vesk::network {

/// Stops the network's server, if one is registered, and forgets it.
void StopDNS(const std::string& name);

}  // namespace vesk::network
