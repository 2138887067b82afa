#include <sys/stat.h>

#include <algorithm>

#include "api/image.h"
#include "util/quote.h"

namespace vesk::api {

std::string Sanitize(std::string_view name) {
  std::string out(name);
  std::replace(out.begin(), out.end(), ':', '_');
  std::replace(out.begin(), out.end(), '/', '_');
  return out;
}

std::shared_mutex& ImageTreesLock() {
  static std::shared_mutex trees;
  return trees;
}

bool IsStoreEntry(std::string_view entry) {
  return entry.ends_with(kStagingSuffix) || entry.ends_with(kLockSuffix);
}

Status CheckStoreName(std::string_view name) {
  // "web.tmp" would be the staging directory of web, "web.lock" its lock file: a pull of one
  // would delete or take over what belongs to the other.
  if (IsStoreEntry(Sanitize(name))) {
    return Fail(
        Errorf("image name {} is not allowed (names ending in {} or {} are the store's own)",
               Quote(name), kStagingSuffix, kLockSuffix));
  }
  return {};
}

Result<std::string> StorePath(std::string_view name) {
  if (auto ok = CheckStoreName(name); !ok) return Fail(ok.error());
  const std::string store = Sanitize(name);
  // A NUL would cut the path short at the system call and name another image.
  if (store.empty() || store == "." || store == ".." || store.find('\0') != std::string::npos) {
    return Fail(Errorf("invalid image name {}", Quote(name)));
  }
  return std::string(kImagesDir) + "/" + store;
}

bool ImageExists(std::string_view name) {
  auto path = StorePath(name);
  if (!path) return false;
  struct stat st {};
  return stat(path->c_str(), &st) == 0;
}

}  // namespace vesk::api
