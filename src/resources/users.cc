/*
 * Queues User and Group records in call order and appends them as lines to the passwd and group
 * files of a container root. AddDefaultRoot and AddUsersFromMetadata only fill the two vectors.
 * WriteFiles then creates etc if needed and locates each file with rootfs::Join. It formats every
 * queued record into one string per file and writes passwd before group.
 */
#include "resources/users.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "rootfs/join.h"
#include "util/fd.h"
#include "util/files.h"
#include "util/io.h"

namespace vesk::resources {
namespace {

// io::WriteAll reports an errno value, 0 on success, which this turns into a Status naming the
// path.
Status WriteAll(int fd, const std::string& path, std::string_view data) {
  if (const int err = io::WriteAll(fd, data); err != 0) return Fail(SysError("write", path, err));
  return {};
}

Result<Fd> OpenAppend(const std::string& path) {
  // O_APPEND keeps the image's own lines ahead of the new ones. O_NOFOLLOW makes open fail if the
  // last component is a link; Join has already resolved links inside the root.
  Fd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!fd.valid()) return Fail(SysError("open", path, errno));
  return fd;
}

}  // namespace

void UserManager::AddDefaultRoot() {
  // Group root lists root as its member, and the user's password field is "x".
  AddGroup({"root", 0, {"root"}});
  AddUser({"root", 0, 0, "/root", "/bin/sh", "x"});
}

void UserManager::AddUsersFromMetadata(const ImageMetadata& meta) {
  for (const auto& g : meta.Groups)
    AddGroup(g);
  if (meta.DefaultUser) AddUser(*meta.DefaultUser);
}

Status UserManager::WriteFiles() {
  auto etc = rootfs::Join(rootfs_, "etc");
  if (!etc) return Fail(etc.error());
  if (auto made = files::MkdirAll(*etc); !made) {
    return Fail(Errorf("failed to create etc dir: {}", made.error().message()));
  }
  // An image may ship either file as a link (to /usr/lib/..., say): Join follows it inside the
  // root, so the lines land in the file the container reads.
  auto located_passwd = rootfs::Join(rootfs_, "etc/passwd");
  if (!located_passwd) return Fail(located_passwd.error());
  const std::string passwd_path = *located_passwd;
  auto passwd = OpenAppend(passwd_path);
  if (!passwd) return Fail(Errorf("failed to open passwd: {}", passwd.error().message()));
  std::string lines;
  for (const auto& u : users_) {
    // The name also fills the fifth field. For example,
    // {"app","x",1000,1000,"/home/app","/bin/sh"} gives "app:x:1000:1000:app:/home/app:/bin/sh".
    lines += fmt::format("{}:{}:{}:{}:{}:{}:{}\n", u.Name, u.Password, u.UID, u.GID, u.Name, u.Home,
                         u.Shell);
  }
  // A failed passwd write returns before group is opened, so passwd may gain lines that group does
  // not.
  if (auto w = WriteAll(passwd->get(), passwd_path, lines); !w) return w;

  auto located_group = rootfs::Join(rootfs_, "etc/group");
  if (!located_group) return Fail(located_group.error());
  const std::string group_path = *located_group;
  auto group = OpenAppend(group_path);
  if (!group) return Fail(Errorf("failed to open group: {}", group.error().message()));
  lines.clear();
  for (const auto& g : groups_) {
    std::string members;
    for (const auto& m : g.Users)
      members += (members.empty() ? "" : ",") + m;
    lines += fmt::format("{}:x:{}:{}\n", g.Name, g.GID, members);
  }
  return WriteAll(group->get(), group_path, lines);
}

}  // namespace vesk::resources
