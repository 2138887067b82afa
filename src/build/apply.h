// A RUN step's changes, as the overlay's upper directory holds them, applied to the stage's
// tree: new and changed entries moved in (a file always as a new inode, so hard-linked copies of
// the tree elsewhere stay as they were), directories merged with their owner and mode, whiteouts
// deleting, opaque directories emptied first. What the runtime itself put into the root for the
// step (device nodes, the pivot directory) is left out.
#pragma once

#include <set>
#include <string>

#include "util/error.h"

namespace vesk::build {

/// Moves the changes of upper into tree; `skip` names entries (relative paths) to leave out.
Status ApplyUpper(const std::string& upper, const std::string& tree,
                  const std::set<std::string>& skip);

}  // namespace vesk::build
