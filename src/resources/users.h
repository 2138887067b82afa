// The passwd and group lines a container root gets appended: the image's default user and
// groups from its metadata, then root.
#pragma once

#include <string>
#include <vector>

#include "resources/metadata.h"
#include "util/error.h"

namespace vesk::resources {

class UserManager {
 public:
  explicit UserManager(std::string rootfs) : rootfs_(std::move(rootfs)) {}

  void AddUser(User u) { users_.push_back(std::move(u)); }
  void AddGroup(Group g) { groups_.push_back(std::move(g)); }
  void AddDefaultRoot();
  void AddUsersFromMetadata(const ImageMetadata& meta);
  /// Appends the lines to etc/passwd and etc/group of the root, after the image's own.
  Status WriteFiles();

 private:
  std::string rootfs_;
  std::vector<User> users_;
  std::vector<Group> groups_;
};

}  // namespace vesk::resources
