// The inventory reader: containers, images, volumes and networks of the distribution, read from
// the daemon's own state files by one shell script run as root (no daemon request). Owns the
// script vesk-inventory.sh in the temporary folder (rewritten on every reading). The files are
// read without locks; a file caught half-written ends its section and is right at the next reading.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/host.h"

namespace vesk::desktop {

struct ContainerInfo {
  std::string ID;
  std::string Name;
  std::string Image;
  std::string Network;
  std::vector<std::string> Ports;
  std::string IP;
  int Pid = 0;
};

struct ImageInfo {
  std::string Name;        // the store name of the image folder
  std::int64_t Bytes = 0;  // disk usage, a multiple of 1024
};

struct VolumeInfo {
  std::string Name;
  std::string Path;
  std::vector<std::string> UsedBy;
};

struct NetworkInfo {
  std::string Name;
  std::string Subnet;
  std::string Gateway;
  int Containers = 0;
};

/// What a running container's cgroups tell: CPU time used since its start and memory in use.
struct ContainerUsage {
  std::optional<std::int64_t> CpuNs;
  std::optional<std::int64_t> Memory;
};

/// Four lists, each in the order the script printed it, and the containers' use by ID.
struct Inventory {
  std::vector<ContainerInfo> Containers;
  std::vector<ImageInfo> Images;
  std::vector<VolumeInfo> Volumes;
  std::vector<NetworkInfo> Networks;
  std::map<std::string, ContainerUsage> Usage;
};

/// Runs the script inside "Vesk"; never fails, a failure gives an empty or partial inventory.
Inventory ReadInventory(Host& host);
/// Reads the script's output: sections "@@CONTAINERS", "@@IMAGES", "@@VOLUMES", "@@NETWORKS",
/// and "@@USAGE" (the containers' cgroup counters).
Inventory ParseInventory(std::string_view output);

/// The script vesk-inventory.sh.
extern const std::string_view kInventoryScript;

}  // namespace vesk::desktop
