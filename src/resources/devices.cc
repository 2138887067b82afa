/*
 * Builds a container root's /dev. Each default character node is made with mknod when its path
 * holds nothing, then chowned to root, and every node's mode is then set. The fd and
 * standard-stream links into /proc/self are then replaced. Every node path and /dev itself go
 * through rootfs::Join first. CreateAll stops at the first failure and names the node or link in
 * its error.
 */
#include "resources/devices.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "rootfs/join.h"
#include "util/files.h"

namespace vesk::resources {
namespace {

struct Link {
  const char* name;
  const char* target;
};
// Names are relative to the container's /dev; targets are written into the links verbatim and
// resolve against the container's own /proc when followed.
constexpr Link kLinks[] = {
    {"fd", "/proc/self/fd"},
    {"stdin", "/proc/self/fd/0"},
    {"stdout", "/proc/self/fd/1"},
    {"stderr", "/proc/self/fd/2"},
};

}  // namespace

const std::vector<Device>& DefaultDevices() {
  // Built once per process; each DeviceManager copies this list into devices_.
  static const std::vector<Device> devices = {
      {"/dev/null", 0666, 1, 3},    {"/dev/zero", 0666, 1, 5}, {"/dev/random", 0666, 1, 8},
      {"/dev/urandom", 0666, 1, 9}, {"/dev/tty", 0666, 5, 0},  {"/dev/console", 0620, 5, 1},
      {"/dev/ptmx", 0666, 5, 2},    {"/dev/full", 0666, 1, 7},
  };
  return devices;
}

// Low minor byte in bits 0-7, major from bit 8, the minor's second byte from bit 20: makedev(5, 1)
// gives 0x501, and a minor of 0x1234 puts 0x34 low and 0x12 at bit 20.
dev_t makedev(int major, int minor) {
  const auto ma = static_cast<dev_t>(major);
  const auto mi = static_cast<dev_t>(minor);
  return (ma << 8) | (mi & 0xff) | ((mi & 0xff00) << 12);
}

DeviceManager::DeviceManager(std::string rootfs)
    : rootfs_(std::move(rootfs)), devices_(DefaultDevices()) {}

Status DeviceManager::create(const Device& device) {
  auto path = rootfs::Join(rootfs_, device.Path);
  if (!path) return Fail(path.error());
  struct stat st {};
  // A path that exists, of any type, is not recreated; only its mode is set below.
  if (lstat(path->c_str(), &st) != 0) {
    if (mknod(path->c_str(), S_IFCHR | device.Mode, makedev(device.Major, device.Minor)) != 0) {
      return Fail(Error(ErrnoText(errno)));
    }
    int rc;
    do {
      rc = lchown(path->c_str(), 0, 0);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return Fail(SysError("chown", *path, errno));
  }
  // Also applied to new nodes, because mknod's mode is reduced by the process umask.
  if (chmod(path->c_str(), device.Mode) != 0) return Fail(SysError("chmod", *path, errno));
  return {};
}

Status DeviceManager::CreateAll() {
  auto dev = rootfs::Join(rootfs_, "/dev");
  if (!dev) return Fail(dev.error());
  if (auto made = files::MkdirAll(*dev); !made) return Fail(Wrap(made.error(), "create /dev"));
  for (const auto& d : devices_) {
    if (auto made = create(d); !made)
      return Fail(Wrap(made.error(), fmt::format("create {}", d.Path)));
  }
  for (const auto& link : kLinks) {
    const std::string at = *dev + "/" + link.name;
    // Whatever the image has there goes, an empty directory included (images made from a
    // running system's tree may hold /dev/fd as one); a directory with contents stays, and the
    // link then fails.
    if (unlink(at.c_str()) != 0 && (errno == EISDIR || errno == EPERM)) rmdir(at.c_str());
    int rc;
    do {
      rc = symlink(link.target, at.c_str());
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return Fail(Errorf("symlink {} {}: {}", link.target, at, ErrnoText(errno)));
  }
  return {};
}

}  // namespace vesk::resources
