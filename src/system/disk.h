// Host facts the runtime asks the kernel for.
#pragma once

#include <cstdint>
#include <string>

#include "util/error.h"

namespace vesk::system {

/// Bytes available to unprivileged users on the file system holding path.
Result<std::uint64_t> GetFreeDiskSpace(const std::string& path);

}  // namespace vesk::system
