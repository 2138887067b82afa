/*
 * Loads the configuration the store keeps for an image and decodes it, giving empty defaults when
 * none is kept.
 */
#include "api/image_defaults.h"

#include "api/configstore.h"

namespace vesk::api {

Result<ImageConfig> LoadImageDefaults(const std::string& name) {
  auto kept = LoadImageConfig(name);
  if (!kept) return Fail(kept.error());
  if (!*kept) return ImageConfig{};
  return ParseImageConfig(**kept);
}

}  // namespace vesk::api
