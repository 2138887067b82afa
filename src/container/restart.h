// RESTART: a stop and a start of the same project. The project's directory comes from the
// record (`cmd_path`), and the start reads that project's VeskFile again, so the container comes
// back with the same name, volumes and ports under a new ID.
#pragma once

#include <cstdint>
#include <string>

#include "util/error.h"
#include "util/stream.h"

namespace vesk::container {

/// Stops the container named by hash or name (else every container started from cmdPath) with
/// the given grace period, writes "Container stopped", then starts its project as UP does. An
/// ended container (one whose logs are retained) has its project started again without a stop.
Status Restart(Stream& out, const std::string& hash, const std::string& containerName,
               const std::string& cmdPath, std::int64_t graceSeconds);

}  // namespace vesk::container
