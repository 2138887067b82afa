/*
 * Builds Mount descriptions for common container mounts and performs them with mount(2) at targets
 * located under the root by rootfs::Join. MountManager keeps added entries in order. MountAll
 * applies them front to back and UnmountAll detaches them back to front, so a mount made on top of
 * another is removed first.
 */
#include "resources/mounts.h"

#include <sys/mount.h>

#include <cerrno>

#include "rootfs/join.h"
#include "util/files.h"

namespace vesk::resources {

Mount SysMount() {
  return {"", "/sys", "sysfs", 0, "", true};
}

Mount TmpfsMount(const std::string& target, const std::string& size) {
  return {"", target, "tmpfs", 0, "size=" + size, true};
}

Mount BindMount(const std::string& source, const std::string& target) {
  return {source, target, "", MS_BIND | MS_REC, "", true};
}

Mount ReadOnlyRemount(const std::string& target) {
  // Create is false: the bind this remounts must already be at the target, so its BindMount has to
  // be added before this entry.
  return {"none", target, "", MS_BIND | MS_REMOUNT | MS_RDONLY, "", false};
}

Mount FreshTmpfs(const std::string& target) {
  return {"", target, "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777", true};
}

Status MountManager::Mount(const resources::Mount& m) {
  auto target = rootfs::Join(Rootfs, m.Target);
  if (!target) return Fail(target.error());
  if (m.Create) {
    if (auto made = files::MkdirAll(*target); !made) {
      return Fail(Wrap(made.error(), fmt::format("create {}", *target)));
    }
  }
  // An empty Source falls back to the filesystem type as the mount source, for example "sysfs" for
  // SysMount.
  const std::string& source = m.Source.empty() ? m.FSType : m.Source;
  if (::mount(source.c_str(), target->c_str(), m.FSType.empty() ? nullptr : m.FSType.c_str(),
              m.Flags, m.Data.empty() ? nullptr : m.Data.c_str()) != 0) {
    return Fail(Errorf("mount {} -> {} failed: {}", source, *target, ErrnoText(errno)));
  }
  return {};
}

Status MountManager::MountAll() {
  for (const auto& m : mounts_) {
    if (auto done = Mount(*m); !done) return done;
  }
  return {};
}

Status MountManager::UnmountAll() {
  for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it) {
    // Join failures and umount2 errors are both skipped, so the returned status is always success.
    if (auto target = rootfs::Join(Rootfs, (*it)->Target)) ::umount2(target->c_str(), 0);
  }
  return {};
}

}  // namespace vesk::resources
