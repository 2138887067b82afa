// The container record: the one description of a container that every request, the start-up
// clean-up and the Windows inventory read back from container.json. Nothing here is kept in
// memory between requests; the record file is written once and then only read or deleted.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cgroup/cgroup.h"
#include "network/manager.h"
#include "resources/devices.h"
#include "resources/mounts.h"
#include "resources/users.h"
#include "util/error.h"
#include "util/fd.h"
#include "veskfile/file.h"

namespace vesk::container {

/// Where the runtime keeps its state and roots.
inline constexpr const char* kStateDir = "/var/run/vesk/containers";  // <ID>/container.json
inline constexpr const char* kRootsDir = "/var/lib/vesk/containers";  // <ID>/{upper,work,merged}
inline constexpr const char* kDefaultNetwork = "vesk0";
inline constexpr const char* kImagesDir = "/var/lib/vesk/images";
inline constexpr const char* kHostsDir = "/var/run/vesk/hosts";

struct Volume {
  std::string Name;  // registry name; empty for a host bind
  std::string HostPath;
  std::string ContainerPath;
  // Only the mount at the start reads it; the record keeps what a stop must release.
  bool ReadOnly = false;

  bool operator==(const Volume&) const = default;
};

struct Container {
  // Persisted, in file order.
  std::string ID;
  std::string Name;
  std::string Rootfs;
  std::string Image;
  std::string CopyDir;
  std::string Workdir;
  std::vector<Volume> Volumes;
  std::string Network;
  std::map<std::string, std::string> Env;
  std::vector<std::string> Cmd;
  std::string CmdPath;
  std::vector<std::string> Ports;
  std::string IP;
  std::int64_t Pid = 0;
  // Written only when set, so a record of a project without them reads byte for byte as before.
  std::int64_t StopSignal = 0;  // what a stop sends first; 0 is SIGTERM
  bool Init = false;            // process 1 is the forwarding, reaping init (INIT on)
  // The restart policy (restart_policy.h) and how many times it has started the project again;
  // both left out of the file when unset, so a record without them reads and writes as before.
  std::string Restart;
  std::int64_t Restarts = 0;
  // The HEALTHCHECK, written only when set: a daemon that adopts the running container after a
  // restart runs its checks on.
  std::optional<veskfile::HealthCheck> Health;
  // The image's `User` and what it resolved to in the container root when it started; all left
  // out of the file without one (the process runs as root).
  std::string User;
  std::int64_t UID = 0;
  std::int64_t GID = 0;
  std::vector<std::int64_t> Groups;  // supplementary

  // Known only to the request that started the container.
  cgroup::Limits Limits;             // written into its groups at the start
  std::vector<std::string> Aliases;  // further names on its network (a compose service's)
  std::vector<std::string> Tmpfs;    // paths mounted as fresh tmpfs at the start, not recorded
  std::string HostVeth;
  std::string PeerName;
  std::string ContainerIP;
  // The network namespace made for the init before its start, with the container's end of the
  // pair already inside; released once the init has joined it, so that it ends with the
  // container. PeerInside tells AttachNetwork that the link needs no move.
  std::shared_ptr<const Fd> Netns;
  bool PeerInside = false;
  std::shared_ptr<resources::MountManager> MountMgr;
  std::shared_ptr<resources::DeviceManager> DeviceMgr;
  std::shared_ptr<resources::UserManager> UserMgr;
  std::shared_ptr<network::NetManager> NetworkManager;
};

struct NetworkConfig {
  std::string NetworkName;  // never filled
  std::vector<std::string> Ports;
};

/// The first 12 characters of an ID, or all of it when shorter.
std::string shortID(const std::string& id);
/// The container's network, the default one when it names none.
std::string networkName(const Container& c);
inline const std::string& GetIP(const Container& c) {
  return c.IP;
}

}  // namespace vesk::container
