#include <sys/stat.h>

#include "api/configstore.h"
#include "api/image.h"
#include "container/list.h"
#include "image/image.h"
#include "util/files.h"

namespace vesk::image {

Status Delete(Stream& out, const std::string& name) {
  if (name.empty()) return Fail(Error("image name required"));
  if (auto ok = api::CheckStoreName(name); !ok) return ok;
  auto path = api::StorePath(name);
  if (!path && name.find('\0') != std::string::npos) return Fail(path.error());
  struct stat st {};
  if (!path || stat(path->c_str(), &st) != 0) return Fail(Errorf("image {} not found", name));

  // By the name as the projects give it: "alpine" and "alpine:edge" are different images even
  // where their store names could meet.
  std::vector<std::string> users;
  for (const auto& c : container::ListContainers()) {
    if (c.Image == name) users.push_back(c.ID);
  }
  if (!users.empty()) {
    return Fail(Errorf("image {} is used by [{}]", name, fmt::join(users, " ")));
  }
  if (auto removed = files::RemoveAll(*path); !removed) {
    return Fail(Wrap(removed.error(), "delete image"));
  }
  api::ForgetImageConfig(name);
  out.Print("Image {} deleted\n", name);
  return {};
}

}  // namespace vesk::image
