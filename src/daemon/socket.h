// The control socket file: created fresh on every start and restricted to root and group vesk;
// and the connection to it that veskd status and the health checks make. Server::Start removes
// whatever is at the path and listens; the file is made under umask 0177, so it is never open to
// others before owner root, group vesk (root when the group is missing, after three warning lines)
// and mode 0660 are set.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "util/error.h"
#include "util/fd.h"
#include "util/stream.h"

namespace vesk::daemon {

inline constexpr const char* kSocketGroup = "vesk";

/// Removes whatever is at path (a running daemon's socket included) and listens there.
Result<Fd> sockCreate(const std::string& path);

/// Connects to the socket at path; with `within`, a connection the listener does not take in
/// that time fails (a full backlog), without it the wait has no limit.
Result<Fd> sockDial(const std::string& path,
                    std::optional<std::chrono::milliseconds> within = std::nullopt);

/// root:vesk (root:root without the group, after a warning on log) and mode 0660.
Status restrictSocket(const std::string& path, Stream& log);

}  // namespace vesk::daemon
