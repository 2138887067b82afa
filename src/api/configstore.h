// The configurations of the store's images, kept beside the store because a tree alone loses
// them: /var/lib/vesk/image-configs/<store name>.json (the directory 0700, as the store: an Env
// may hold what only root should read). An import writes the configuration it converted; a push
// or a save gives it back with its layer list rewritten. Images pulled from the system's own
// registry have none: their trees carry their own start scripts.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace vesk::api {

inline constexpr const char* kImageConfigsDir = "/var/lib/vesk/image-configs";

/// Writes the configuration JSON of image name, replacing an earlier one.
Status SaveImageConfig(std::string_view name, std::string_view config);
/// The configuration JSON of image name; nothing when none was kept.
Result<std::optional<std::string>> LoadImageConfig(std::string_view name);
/// Removes what SaveImageConfig wrote; best effort, as the delete of the image it belongs to.
void ForgetImageConfig(std::string_view name);

}  // namespace vesk::api
