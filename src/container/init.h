// The first process of every container: veskd started again with _VESK_INIT=1 in new
// namespaces. It makes the prepared root its own, mounts /proc and becomes the project's start
// script; on any failure it prints the error and exits with status 2.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "util/error.h"

namespace vesk::container {

inline constexpr const char* kInitMarker = "_VESK_INIT";

/// The search path the project's first process gets after the project's own entries.
inline constexpr const char* kInitPath =
    "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

/// True when this process was started as a container's init.
bool IsInitProcess();

/// Runs the init steps with the process's arguments (argv[0] is "./container_init.sh", the rest
/// the project command). Returns only to fail: the caller exits with status 2.
[[noreturn]] void ContainerInit(int argc, char** argv);

}  // namespace vesk::container
