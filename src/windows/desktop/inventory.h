// The inventory reader: containers, images, volumes and networks of the distribution, read from
// the daemon's own state files by one shell script run as root (no daemon request). Owns the
// script vesk-inventory.sh in the temporary folder (rewritten on every reading). The files are
// read without locks; a file caught half-written ends its section and is right at the next reading.
// The health.json states of the running containers and the retained copies of ended containers
// (with the last line of each copy's daemon.log that tells the end) come from a second script,
// vesk-inventory-state.sh beside the first and run after it in the same reading, so that the
// first script and its four sections stay exactly as they are; when the second one cannot be
// written or run, the inventory simply has no health states and no ended containers.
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
  std::string Health;  // "starting", "healthy", "unhealthy"; empty without a health check
  // An ended container (its retained copy under /var/run/vesk/ended): how its daemon.log words
  // the end ("exit status 1", "signal: killed", "stopped (exit status 143)", an error's text,
  // "" when not known) and when its copy was made, in seconds since the epoch.
  bool Ended = false;
  std::string How;
  std::int64_t EndedAt = 0;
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

/// Four lists, each in the order the script printed it; the ended containers follow the running
/// ones, newest first; the running containers' use by ID.
struct Inventory {
  std::vector<ContainerInfo> Containers;
  std::vector<ImageInfo> Images;
  std::vector<VolumeInfo> Volumes;
  std::vector<NetworkInfo> Networks;
  std::map<std::string, ContainerUsage> Usage;
};

/// Runs both scripts inside "Vesk"; never fails, a failure gives an empty or partial inventory.
Inventory ReadInventory(Host& host);
/// Reads the first script's output: sections "@@CONTAINERS", "@@IMAGES", "@@VOLUMES",
/// "@@NETWORKS".
Inventory ParseInventory(std::string_view output);
/// Adds the second script's output to an inventory read from the first: "@@HEALTH" (a line
/// "ID<TAB>status" per running container with a check) sets the health of running containers,
/// and "@@ENDED" (per retained container a line "<seconds><TAB><its daemon.log's last line about
/// the end>", then its container.json) appends the ended containers after the running ones;
/// "@@USAGE" ("ID<TAB>file<TAB>first line" of the running containers' cgroup counters) fills Usage.
void AddInventoryState(Inventory& inv, std::string_view output);

/// How a daemon.log line words a container's end ("[time] [INFO] container finished: exit
/// status 1" gives "exit status 1"); "" for a line that says nothing about it.
std::string EndOfLogLine(std::string_view line);

/// The script vesk-inventory.sh.
extern const std::string_view kInventoryScript;
/// The script vesk-inventory-state.sh.
extern const std::string_view kInventoryStateScript;

}  // namespace vesk::desktop
