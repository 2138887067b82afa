// Stopping containers and clearing what dead ones left: DOWN for a request, the stop routine
// `down` that every container's own clean-up ends with, and RuntimeCleanup before each request.
// `down` opens its own pidfd for a pid read from a file and checks IsContainerInit before it
// signals, so a recycled pid never gets the signal.
#pragma once

#include <string>

#include "util/error.h"

namespace vesk::container {

struct ContainerDown {
  std::string Hash;  // a full container ID
  std::string Name;  // never filled
};

/// How long a container gets to end after SIGTERM before it is killed.
inline constexpr int kStopGraceSeconds = 10;

/// The DOWN request: by hash or name, else every container started from cmdPath.
Status Down(const std::string& hash, const std::string& containerName, const std::string& cmdPath);
/// Stops one container and removes everything it holds but its volumes.
Status down(const ContainerDown& target);
/// Releases everything containers whose init is gone still hold.
void RuntimeCleanup();

}  // namespace vesk::container
