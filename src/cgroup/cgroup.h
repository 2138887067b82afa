// Control groups of containers: which cgroup hierarchy the host has (v2, v1 or none), found once
// at the daemon's start from the mount root and the daemon's own membership, and for each
// container a group `vesk/<ID>` beside the daemon, never the daemon's own: below the daemon's
// cgroup on v1 (one per controller hierarchy), below the cgroup the daemon moved out of into its
// leaf `veskd` on v2 (a cgroup with processes cannot hand controllers on). Limits are written at
// creation, the init enters through the descriptors OpenEntries gives (it writes itself into
// them before anything else), and Remove ends what is left and removes the groups.
// The mount root is a parameter everywhere, so a directory laid out as /sys/fs/cgroup would be
// stands in for the host's tree in tests. No state besides the detected Layout.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/fd.h"

namespace vesk::cgroup {

inline constexpr const char* kMountRoot = "/sys/fs/cgroup";
inline constexpr const char* kSelfCgroup = "/proc/self/cgroup";
/// The leaf the daemon moves into on v2, beside the containers' `vesk`.
inline constexpr const char* kDaemonLeaf = "veskd";
/// The folder below the base that holds one group per container.
inline constexpr const char* kContainersDir = "vesk";
/// Without LIMIT_PIDS, a container gets this many tasks (VESK_PIDS_LIMIT changes it).
inline constexpr std::int64_t kDefaultPidsLimit = 4096;

enum class Version { kNone, kV1, kV2 };

/// A directory containers' groups are made under: `<base>/vesk/<ID>`.
struct Base {
  std::string controller;  // v1: the hierarchy's controller; v2: empty (one tree for all)
  std::string dir;         // the daemon's own cgroup (v1), or the one it moved out of (v2)
};

struct Layout {
  Version version = Version::kNone;
  std::string mount_root;
  std::vector<Base> bases;
  /// The controllers vesk uses that this tree lacks ("memory", "cpu", "pids", "io"/"blkio").
  std::vector<std::string> missing;
  /// v2: the base is the cgroup the daemon started in, which it must leave for its leaf (a
  /// cgroup that hands controllers on holds no processes). Not so below a parent given apart.
  bool daemon_in_base = false;

  bool has(std::string_view controller) const;
  /// `<base>/vesk/<id>` of that controller (v1) or of the one tree (v2); empty when not there.
  std::string GroupDir(std::string_view controller, const std::string& id) const;
};

/// The tree below mount_root as seen by a process whose /proc/self/cgroup reads self_cgroup.
/// A parent ("/a/b", as /proc/self/cgroup names paths) puts the bases there instead of at the
/// process's own cgroup.
Layout Detect(const std::string& mount_root, std::string_view self_cgroup,
              std::string_view parent = {});

/// The host's layout, detected at the first call (the daemon makes it at its start), below
/// VESK_CGROUP_PARENT when that is set.
const Layout& Host();

/// v2 only: moves the calling process into `<base>/veskd` (when it started in the base) and
/// hands the controllers it has on to `<base>` and `<base>/vesk`, so that containers' groups get
/// them; a parent given apart is made first. Nothing on v1 or none.
/// Under systemd before version 254 a service's own cgroup must stay without controllers handed
/// on: a restart puts the new main process there, which the kernel refuses in such a cgroup
/// (status 219/CGROUP). The package's unit therefore names a parent outside the service's cgroup.
Status SettleDaemon(const Layout& layout);

struct Limits {
  std::optional<std::int64_t> memory{};  // bytes; swap never adds to it
  std::optional<double> cpus{};          // cores, as a CFS quota per 100 ms period
  std::optional<std::int64_t> pids{};    // tasks
};

/// The default pids limit: VESK_PIDS_LIMIT when it is a positive number, else 4096.
std::int64_t DefaultPidsLimit();

/// Makes the container's groups and writes its limits. A limit that cannot be set fails the
/// creation ("set memory limit: …"), except the default pids limit on a tree without the
/// pids controller. What was made is removed again on failure.
Status Create(const Layout& layout, const std::string& id, const Limits& limits);

/// The groups' cgroup.procs files, opened for writing; the init writes "0" into each.
Result<std::vector<Fd>> OpenEntries(const Layout& layout, const std::string& id);

/// Ends every process left in the container's groups and removes them; nothing when none.
Status Remove(const Layout& layout, const std::string& id);

/// IDs that have a group below the bases (for the start-up clean-up).
std::vector<std::string> ListGroups(const Layout& layout);

/// What a container's groups tell of its use.
struct Usage {
  std::optional<std::uint64_t> cpu_ns;        // CPU time used since the start
  std::optional<std::uint64_t> memory;        // bytes in use, the page cache that may go left out
  std::optional<std::uint64_t> memory_limit;  // none when unlimited
  std::optional<std::uint64_t> pids;
  std::optional<std::uint64_t> io_read, io_write;  // bytes
  std::uint64_t oom_kills = 0;                     // processes killed for the memory limit
};
Usage Read(const Layout& layout, const std::string& id);

/// "64 MiB", "1.5 GiB", "512 B": sizes in binary units, one decimal when not whole.
std::string FormatBytes(std::uint64_t bytes);

}  // namespace vesk::cgroup
