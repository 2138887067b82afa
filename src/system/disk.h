// Host facts the runtime asks the kernel for, and the free space each operation needs under the
// state directory. The operations that refuse for want of space (vesk up, image pull and import)
// and the host check (doctor) read the same thresholds, so the check never calls a host fine that
// an operation then refuses, and every refusal names the figures.
#pragma once

#include <cstdint>
#include <string>

#include "util/error.h"

namespace vesk::system {

/// Below this much free space a container does not start ("need at least 1GB free").
inline constexpr std::uint64_t kContainerMinFree = 1ULL << 30;
/// Below this much free space an image pull or import does not start.
inline constexpr std::uint64_t kImageMinFree = 512ULL << 20;

/// Bytes available to unprivileged users on the file system holding path.
Result<std::uint64_t> GetFreeDiskSpace(const std::string& path);

/// A size for people: "928 MiB" below one GiB (rounded down), else "1.5 GiB".
std::string FormatSize(std::uint64_t bytes);

}  // namespace vesk::system
