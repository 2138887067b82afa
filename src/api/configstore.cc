#include "api/configstore.h"

#include <unistd.h>

#include <cerrno>

#include "api/image.h"
#include "util/files.h"

namespace vesk::api {
namespace {

Result<std::string> ConfigPath(std::string_view name) {
  auto store = StorePath(name);
  if (!store) return Fail(store.error());
  return std::string(kImageConfigsDir) + "/" + Sanitize(name) + ".json";
}

}  // namespace

Status SaveImageConfig(std::string_view name, std::string_view config) {
  auto path = ConfigPath(name);
  if (!path) return Fail(path.error());
  if (auto made = files::MkdirPrivate(kImageConfigsDir); !made) return made;
  return files::WriteAtomic(*path, config, 0600);
}

Result<std::optional<std::string>> LoadImageConfig(std::string_view name) {
  auto path = ConfigPath(name);
  if (!path) return Fail(path.error());
  if (access(path->c_str(), F_OK) != 0 && errno == ENOENT) return std::optional<std::string>();
  auto text = files::Read(*path);
  if (!text) return Fail(text.error());
  return std::optional<std::string>(std::move(*text));
}

void ForgetImageConfig(std::string_view name) {
  if (auto path = ConfigPath(name)) {
    IgnoreError(files::RemoveAll(*path), "the image is gone; its configuration alone is no harm");
  }
}

}  // namespace vesk::api
