// Unpacking one layer archive into the staging directory of a pull: entries in archive order,
// whiteouts deleting what earlier layers left, and every name and link checked so that nothing
// lands outside the directory.
#pragma once

#include <string>

#include "api/layer.h"
#include "util/error.h"

namespace vesk::api {

/// Reads layer as a tar archive (decompressed as its compression says) into destination.
Status extractLayer(LayerStream& layer, const std::string& destination);

}  // namespace vesk::api
