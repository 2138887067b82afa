// What a project must satisfy before anything of it starts, and the order its services start
// in: each after the services it depends on. The stop runs the order backwards.
#pragma once

#include <string>
#include <vector>

#include "compose/model.h"
#include "util/error.h"

namespace vesk::compose {

/// Every dependency names a service, every network and named volume a service uses is defined,
/// every service has an image or a build, and no two services take one container name.
Status Check(const Project& project);

/// The services to start for `wanted` (all when empty) and what they depend on, dependencies
/// first; a cycle is refused with its path ("a -> b -> a").
Result<std::vector<std::string>> StartOrder(const Project& project,
                                            const std::vector<std::string>& wanted = {});

}  // namespace vesk::compose
