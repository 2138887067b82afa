// The hosts files rebuilt from the network records, once at daemon start.
#pragma once

#include "network/manager.h"
#include "util/error.h"

namespace vesk::network {

/// Rewrites every network's hosts file from the containers its record lists; a network whose
/// record or hosts directory cannot be had is skipped, a failed write is printed as a warning.
[[nodiscard]] Status SyncAllHosts(const NetManager& manager);

}  // namespace vesk::network
