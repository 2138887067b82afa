// The requests that act on an existing container: LOGS prints one of its log files and EXEC runs
// a command inside its namespaces.
#pragma once

#include <string>
#include <vector>

#include "util/error.h"
#include "util/stream.h"

namespace vesk::container {

Status Logs(Stream& out, const std::string& cmdPath, const std::string& hash,
            const std::string& containerName, const std::string& kind);

/// Runs args in the container's namespaces with nsenter, streaming its output as produced.
Status Exec(Stream& out, const std::string& hash, const std::string& containerName,
            const std::vector<std::string>& args);

}  // namespace vesk::container
