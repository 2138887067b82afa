// Images made ready to leave the machine, for a push or a save: each layer in an unnamed
// temporary file of the store (gone with its descriptor), the configuration and the OCI
// manifest. A store image is one layer, its tree, read under ImageTreesLock, shared, so that an
// import's replace cannot swap it away half-way through; a project's image is its base image's
// tree with the project's folder as a second layer.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/treelayer.h"
#include "util/error.h"
#include "util/fd.h"

namespace vesk::api {

struct ExportedImage {
  std::vector<Fd> layer_files;  // each layer's bytes from offset 0
  std::vector<LayerBlob> layers;
  std::string config;
  LayerBlob config_blob;
  std::string manifest;
};

/// A layer to make: a directory tree and where it goes in the layer.
struct LayerTree {
  std::string root;
  TreeLayerOptions options{};
};

/// The store image name, exported; "image %s not found" when it is not local. extra layers go
/// on top of its tree; edit_config may change the configuration document before it is written.
Result<ExportedImage> ExportImage(std::string_view name, const std::vector<LayerTree>& extra = {},
                                  const std::function<Status(std::string&)>& edit_config = {});

}  // namespace vesk::api
