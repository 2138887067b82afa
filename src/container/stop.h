// Stopping containers and clearing what dead ones left: DOWN for a request, the stop routine
// `down` that every container's own clean-up ends with, and RuntimeCleanup before each request.
// `down` opens its own pidfd for a pid read from a file and checks IsContainerInit before it
// signals, so a recycled pid never gets the signal.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "container/container.h"
#include "util/error.h"

namespace vesk::container {

/// How long a container gets to end after its stop signal (SIGTERM unless its VeskFile names
/// another in STOP_SIGNAL, kept in its record) before it is killed.
inline constexpr int kStopGraceSeconds = 10;

struct ContainerDown {
  std::string Hash;                               // a full container ID
  std::string Name;                               // never filled
  std::int64_t GraceSeconds = kStopGraceSeconds;  // 0: killed at once
};

/// The grace period a request asks for: negative (not given) means the default.
inline std::int64_t GraceOf(std::int64_t requested) {
  return requested < 0 ? kStopGraceSeconds : requested;
}

/// The signal every stop of the container sends first: its STOP_SIGNAL, else SIGTERM.
int StopSignalOf(const Container& c);
/// Sends the stop signal to the container's init, waits up to the grace period for its end,
/// then kills it; nothing when pid is no container init (any more).
void StopProcess(pid_t pid, std::int64_t graceSeconds, int stopSignal);

/// The DOWN request: by hash or name, else every container started from cmdPath.
Status Down(const std::string& hash, const std::string& containerName, const std::string& cmdPath,
            std::int64_t graceSeconds = kStopGraceSeconds);
/// Stops one container and removes everything it holds but its volumes.
Status down(const ContainerDown& target);
/// Releases everything containers whose init is gone still hold.
void RuntimeCleanup();

}  // namespace vesk::container
