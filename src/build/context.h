// The client's side of a build context: the directory as a tar stream (regular files,
// directories and symbolic links with their modes, owned by root as the builder sees them),
// without what .dockerignore leaves out. Entries come in name order, so the same tree always
// gives the same stream.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "build/ignore.h"
#include "util/error.h"

namespace vesk::build {

/// Where the stream goes, a block at a time.
using Sink = std::function<Status(std::string_view)>;

/// Writes the tar stream of dir to sink; the rules are read from dir/.dockerignore.
Status WriteContext(const std::string& dir, const Sink& sink);
/// The same with the rules given.
Status WriteContext(const std::string& dir, const IgnoreRules& rules, const Sink& sink);

}  // namespace vesk::build
