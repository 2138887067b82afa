// The runtime's view of an image's meta.json: the default user and extra groups.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "util/error.h"

namespace vesk::resources {

struct User {
  std::string Name;
  int UID = 0;
  int GID = 0;
  std::string Home;
  std::string Shell;
  std::string Password;
};

struct Group {
  std::string Name;
  int GID = 0;
  std::vector<std::string> Users;
};

struct ImageMetadata {
  std::optional<User> DefaultUser;
  std::vector<Group> Groups;
};

/// meta.json of the image directory; empty metadata when the file cannot be read.
Result<ImageMetadata> LoadImageMetadata(const std::string& imagePath);

}  // namespace vesk::resources
