// Read-only views of the containers on disk: the listing, the PS table and the choice of one
// container for a request. Liveness plays no part; a record is listed while its file exists.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "container/container.h"
#include "util/error.h"
#include "util/stream.h"

namespace vesk::container {

/// Every readable record under the state directory, in ascending order of ID. Never fails.
std::vector<Container> ListContainers();

/// Who uses an image: the IDs of the records naming it (byte for byte, as the projects give it),
/// in listing order, then those of the roots whose mount names its tree, which a container
/// being started has before its record (any other mount naming it by its mount point).
std::vector<std::string> ImageUsers(const std::string& image);

/// Writes the PS table (or "No live containers.") into out.
Status Ps(Stream& out);

/// One container by ID prefix, else by the project path, else by the daemon's directory.
Result<Container> findContainer(const std::string& cmdPath, const std::string& hash);

/// Looks a container name up in the name registry and yields its ID.
using NameLookup = std::function<Result<std::string>(const std::string& name)>;

/// findContainer, with a name translated to its ID first when no hash is given. The name
/// registry answers unless another lookup is given.
Result<Container> resolveContainer(const std::string& cmdPath, const std::string& hash,
                                   const std::string& containerName, const NameLookup& lookup = {});

}  // namespace vesk::container
