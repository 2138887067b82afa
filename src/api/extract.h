// Unpacking one layer archive into the staging directory of a pull or an import: entries in
// archive order, whiteouts deleting what earlier layers left, and every name and link checked so
// that nothing lands outside the directory.
#pragma once

#include <string>

#include "api/layer.h"
#include "util/error.h"

namespace vesk::api {

/// Reads layer as a tar archive (decompressed as its compression says) into destination.
Status extractLayer(LayerStream& layer, const std::string& destination);

/// The same for an image being imported, with the layer format's full rules: an entry replaces
/// what is at its path, opaque directories hide what earlier layers put in them, owners and all
/// mode bits are kept, and every absolute or climbing link target is rewritten to the relative
/// link that names the same place inside the image (climbing stops at the image root).
Status convertLayer(LayerStream& layer, const std::string& destination);

}  // namespace vesk::api
