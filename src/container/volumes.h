// The container runtime's side of volumes: making sure a volume exists before a start, asking
// whether a live container mounts a directory, and the VOLUME_LIST and VOLUME_DELETE requests. The
// daemon's own volume store (/var/lib/vesk/volumes) is 0700; a host bind's folder is never
// changed. A find followed by a later change (ensureVolume, VolumeDelete) is not atomic as a
// whole; the duplicate checks inside the registry's locked changes keep the file consistent, and
// the loser of a race gets "already exists".
#pragma once

#include <string>

#include "util/error.h"
#include "util/stream.h"

namespace vesk::container {

/// Where named and anonymous volumes keep their data; host binds live wherever the user chose.
inline constexpr const char* kVolumesDir = "/var/lib/vesk/volumes";

/// Creates the volume's directory and registers it unless an entry with the name or path exists.
Status ensureVolume(const std::string& name, const std::string& host);

/// Whether a live container (its init still running) mounts hostPath.
bool isVolumeInUse(const std::string& hostPath);

/// The VOLUME_LIST reply: the registry as a table.
Status VolumeList(Stream& out);

/// The VOLUME_DELETE request: drops the registry entry, then the data of a named or anonymous
/// volume. A host bind's directory belongs to the user and is never removed.
Status VolumeDelete(Stream& out, const std::string& name, const std::string& path);

}  // namespace vesk::container
