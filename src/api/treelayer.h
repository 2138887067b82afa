// A layer made from a directory tree: the way out of the flattened image store, whose images
// keep no layers of their own. The same tree always gives the same bytes: entries in byte order
// of their paths, each with the tree's own mode, owner and modification time, hard links as
// links to the first path in that order, and nothing taken from the moment of writing. Sockets,
// FIFOs and device nodes, which the store never holds, are left out. The walk opens every
// directory and file beneath the root without following a symbolic link.
#pragma once

#include <cstdint>
#include <string>

#include "util/error.h"

namespace vesk::api {

struct LayerBlob {
  std::string digest;  // "sha256:<hex>" of the uncompressed tar, also its diff ID
  std::int64_t size = 0;
};

struct TreeLayerOptions {
  /// Where the tree's content goes inside the layer ("" for the layer's root); its parents are
  /// written as directories of mode 0755, owned by root, with time 0.
  std::string under{};
  /// Every entry owned by root: for a project folder whose owner is a user of this machine.
  bool root_owned = false;
};

/// Writes the tree at root as an uncompressed layer to fd.
Result<LayerBlob> WriteTreeLayer(const std::string& root, int fd,
                                 const TreeLayerOptions& opts = {});

}  // namespace vesk::api
