// The account a container's process runs as when its image names a `User`: a name or uid, with
// an optional ":group" (name or gid), looked up in the container root's own etc/passwd and
// etc/group (never the host's). A name must be found; a uid that passwd does not list stands for
// itself with group 0. The supplementary groups are those etc/group lists the user's name in.
#pragma once

#include <string>
#include <vector>

#include "util/error.h"

namespace vesk::resources {

struct ProcessUser {
  int UID = 0;
  int GID = 0;
  std::vector<int> Groups;  // supplementary, without GID
  std::string Home;         // from passwd; empty when the uid is not listed

  bool operator==(const ProcessUser&) const = default;
};

/// Resolves spec inside the mounted container root `rootfs`.
Result<ProcessUser> LookupUser(const std::string& rootfs, const std::string& spec);

}  // namespace vesk::resources
