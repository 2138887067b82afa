// The configurations of the store's images, the one place they are kept, beside the store because
// a tree alone loses them: /var/lib/vesk/image-configs/<store name>.json (the directory 0700, as
// the store: an Env may hold what only root should read). An import writes the configuration it
// converted, a build the one its steps made; `vesk up` takes the image's user, stop signal and
// health check from it (api/image_defaults.h), a build FROM the image starts from it, and a push
// or a save gives it back with its layer list rewritten and the store's own keys left out. Images
// pulled from the system's own registry have none: their trees carry their own start scripts.
// A configuration may name the store directory it belongs to (kTreeKey, its inode): one left
// beside a tree that replaced it by other means is then not taken for the new tree's.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace vesk::api {

inline constexpr const char* kImageConfigsDir = "/var/lib/vesk/image-configs";
/// Top-level keys of a kept configuration that are the store's own, never given out with it.
inline constexpr const char* kTreeKey = "vesk_tree";
inline constexpr const char* kOwnKeyPrefix = "vesk_";

/// Writes the configuration JSON of image name, replacing an earlier one.
Status SaveImageConfig(std::string_view name, std::string_view config);
/// The configuration JSON of image name; nothing when none was kept or the kept one names a
/// store directory that is no longer the image's.
Result<std::optional<std::string>> LoadImageConfig(std::string_view name);
/// Removes what SaveImageConfig wrote; best effort, as the delete of the image it belongs to.
void ForgetImageConfig(std::string_view name);

}  // namespace vesk::api
