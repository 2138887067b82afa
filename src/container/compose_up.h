// COMPOSE_UP: one service of a compose project started through the same path as UP. The client
// reads the compose file and sends the service as a service file (compose/translate.h); the
// daemon keeps it as /var/lib/vesk/compose/<project>/<service>/service.json, and that directory
// is the container's project directory (`cmd_path`) from then on, so DOWN, LOGS, RESTART and the
// restart policy reach the container by it as they reach a VeskFile project's. A service whose
// file is unchanged and whose container runs is left alone; a changed one is stopped and started
// again from the new file.
#pragma once

#include <cstdint>
#include <string>

#include "util/error.h"
#include "util/stream.h"

namespace vesk::container {

/// The directory a service's file is kept in.
std::string ComposeServiceDir(const std::string& project, const std::string& service);

Status ComposeUp(Stream& out, const std::string& project, const std::string& service,
                 const std::string& file, bool waitHealthy, std::int64_t graceSeconds);

}  // namespace vesk::container
