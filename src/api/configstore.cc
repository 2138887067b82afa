#include "api/configstore.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "api/image.h"
#include "util/files.h"
#include "util/jsondecode.h"

namespace vesk::api {
namespace {

Result<std::string> ConfigPath(std::string_view name) {
  auto store = StorePath(name);
  if (!store) return Fail(store.error());
  return std::string(kImageConfigsDir) + "/" + Sanitize(name) + ".json";
}

// Where builds kept their images' configurations before this store held them all: removed with
// the image, so that nothing of a deleted image stays behind.
constexpr const char* kOldBuildConfigsDir = "/var/lib/vesk/build/configs";

// Whether the configuration text belongs to the tree now at the image's store path.
bool OfCurrentTree(std::string_view name, const std::string& text) {
  auto value = json::Parse(text);
  if (!value || !value->is_object()) return true;  // the reader says what is wrong with it
  if (!value->contains(kTreeKey)) return true;
  auto store = StorePath(name);
  struct stat st {};
  return store && stat(store->c_str(), &st) == 0 && (*value)[kTreeKey].is_number_unsigned() &&
         (*value)[kTreeKey].get<std::uint64_t>() == st.st_ino;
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
  if (!OfCurrentTree(name, *text)) return std::optional<std::string>();
  return std::optional<std::string>(std::move(*text));
}

void ForgetImageConfig(std::string_view name) {
  if (auto path = ConfigPath(name)) {
    IgnoreError(files::RemoveAll(*path), "the image is gone; its configuration alone is no harm");
    IgnoreError(files::RemoveAll(fmt::format("{}/{}.json", kOldBuildConfigsDir, Sanitize(name))),
                "as above");
  }
}

}  // namespace vesk::api
