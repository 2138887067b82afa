// What the executor hands the steps that touch a stage's tree, and the RUN step itself (run.cc).
#pragma once

#include <string>
#include <vector>

#include "build/config.h"
#include "util/error.h"
#include "util/stream.h"

namespace vesk::build {

/// Runs argv in a container whose root is an overlay over tree (which it leaves untouched), with
/// the configuration's environment, user and working directory, its output into out. Then the
/// changes the command made (additions, changes, deletions, owners and modes) are applied to
/// tree. A failure ends with the command's last output lines and its exit status.
Status RunStep(const std::string& tree, const std::string& scratch, const Config& config,
               const std::vector<std::string>& argv, Stream& out);

/// Makes the store image name from tree and config: the start script written, the tree renamed
/// into the store under the image's lock (an image of that name is replaced in one step unless a
/// container uses it), the configuration kept beside it.
Status Publish(const std::string& name, const std::string& tree, const Config& config,
               const std::string& key);

}  // namespace vesk::build
