// Liveness of container processes as the host sees them.
#pragma once

#include <sys/types.h>

namespace vesk::system {

/// True when pid is alive and still the init of a container: process 1 of a PID namespace other
/// than ours. A pid read from a stale file may since have gone to an unrelated host process,
/// which a bare signal 0 would take for the container.
bool IsContainerInit(pid_t pid);

}  // namespace vesk::system
