// What an imported image's configuration asks of the containers started on it, beyond its start
// script: the user its process runs as, the signal that stops it and its health check. The
// import keeps these three in /.image-config.json at the image root (written over whatever a
// layer put there), in the configuration's own form ({"config": {"User", "StopSignal",
// "Healthcheck"}}); the preparation of a start reads them back and applies each one the VeskFile
// leaves unsaid. An image without the file (pulled from the project's registry, imported before
// the file existed) asks for nothing.
#pragma once

#include <string>

#include "api/startscript.h"
#include "util/error.h"

namespace vesk::api {

/// The file's path relative to the image root.
inline constexpr const char* kImageDefaultsFile = ".image-config.json";

/// The file's text for the configuration: only the three fields, each left out when unset.
std::string EncodeImageDefaults(const ImageConfig& config);

/// The image's defaults from its store directory; none when the file is missing, not a regular
/// file or unreadable; an error when it cannot be decoded.
Result<ImageConfig> LoadImageDefaults(const std::string& imageDir);

}  // namespace vesk::api
