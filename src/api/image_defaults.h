// What an image's configuration asks of the containers started on it, beyond its start script:
// the user its process runs as, the signal that stops it and its health check. They are read from
// the configuration the store keeps for the image (api/configstore.h), whichever of an import or
// a build wrote it; the preparation of a start applies each one the VeskFile leaves unsaid. An
// image without a kept configuration (pulled from the project's registry) asks for nothing. The
// image's tree holds none of this: it stays what the image's layers hold.
#pragma once

#include <string>

#include "api/startscript.h"
#include "util/error.h"

namespace vesk::api {

/// The defaults of the store's image name; none when no configuration is kept for it; an error
/// when the kept one cannot be read or decoded.
Result<ImageConfig> LoadImageDefaults(const std::string& name);

}  // namespace vesk::api
