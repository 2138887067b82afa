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

Result<std::string> StorePath(std::string_view name) {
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
