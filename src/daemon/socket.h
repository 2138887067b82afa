// The control socket file: created fresh on every start and restricted to root and group vesk.
#pragma once

#include <string>

#include "util/error.h"
#include "util/fd.h"
#include "util/stream.h"

namespace vesk::daemon {

inline constexpr const char* kSocketGroup = "vesk";

/// Removes whatever is at path (a running daemon's socket included) and listens there.
Result<Fd> sockCreate(const std::string& path);

/// root:vesk (root:root without the group, after a warning on log) and mode 0660.
Status restrictSocket(const std::string& path, Stream& log);

}  // namespace vesk::daemon
