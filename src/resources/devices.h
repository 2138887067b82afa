// Device nodes and the standard /dev links of a container root. Every path is located with
// rootfs::Join, so a link in the image cannot send a node or a link outside the root.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "util/error.h"

namespace vesk::resources {

struct Device {
  std::string Path;
  std::uint32_t Mode;
  int Major;
  int Minor;
};

/// The nodes every container gets: null, zero, random, urandom, tty, console, ptmx, full.
const std::vector<Device>& DefaultDevices();

/// The device number of a (major, minor) pair in the kernel's old 16-bit-compatible layout.
dev_t makedev(int major, int minor);

class DeviceManager {
 public:
  explicit DeviceManager(std::string rootfs);

  /// Creates /dev, each missing node (owned by root), sets every node's mode, and the fd,
  /// stdin, stdout and stderr links.
  Status CreateAll();
  Status create(const Device& device);

 private:
  std::string rootfs_;
  std::vector<Device> devices_;
};

}  // namespace vesk::resources
