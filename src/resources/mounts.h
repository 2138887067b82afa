// Extra mounts inside a container root (sysfs, /dev/shm, volume binds), made in order and
// undone in reverse. Targets are located with rootfs::Join.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "util/error.h"

namespace vesk::resources {

struct Mount {
  std::string Source;
  std::string Target;  // inside the container
  std::string FSType;
  unsigned long Flags = 0;
  std::string Data;
  bool Create = false;  // make the target directory first
};

Mount SysMount();
Mount TmpfsMount(const std::string& target, const std::string& size);
Mount BindMount(const std::string& source, const std::string& target);
/// Makes the bind mount already at target read-only; a bind's flags only change by a remount.
Mount ReadOnlyRemount(const std::string& target);
/// A tmpfs everyone may write to, as /tmp is, with no size of its own beyond the kernel's.
Mount FreshTmpfs(const std::string& target);

class MountManager {
 public:
  explicit MountManager(std::string rootfs) : Rootfs(std::move(rootfs)) {}

  void Add(resources::Mount m) {
    mounts_.push_back(std::make_shared<resources::Mount>(std::move(m)));
  }
  Status Mount(const resources::Mount& m);
  /// Mounts each entry in order; stops at the first failure, leaving earlier mounts in place.
  Status MountAll();
  /// Unmounts in reverse order, ignoring failures.
  Status UnmountAll();

  std::string Rootfs;

 private:
  std::vector<std::shared_ptr<resources::Mount>> mounts_;
};

}  // namespace vesk::resources
