// The daemon's view of the mount table, for detaching what a container's root carries.
#pragma once

#include <string>
#include <vector>

namespace vesk::container {

/// Mount points of the mounts whose entry in the mount table (source, mount point, type, options)
/// names text as a path or the start of one, in reverse text order (deepest first).
std::vector<std::string> MountPointsMentioning(const std::string& text);

/// The same, over a mount table given as text (the contents of /proc/self/mountinfo).
std::vector<std::string> MountPointsIn(const std::string& table, const std::string& text);

/// Lazily detaches every mount whose mount-table line mentions path, deepest first, then path.
/// Nothing happens for a path that does not exist.
void DetachAll(const std::string& path);

}  // namespace vesk::container
