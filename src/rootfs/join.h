// Locating paths inside a container root. Every file the daemon creates, writes or mounts inside
// a root goes through Join, which resolves symbolic links with the root as "/" so that nothing an
// image ships (an absolute /etc link, a chain of ".." links) can point it at the host.
#pragma once

#include <string>
#include <string_view>

#include "util/error.h"

namespace vesk::rootfs {

/// Links followed in one Join before it gives up; a loop of links fails instead of hanging.
inline constexpr int kMaxSymlinks = 255;

/// The host path of containerPath (backslashes taken as "/") inside root.
Result<std::string> Join(std::string_view root, std::string_view containerPath);

}  // namespace vesk::rootfs
