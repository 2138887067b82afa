// The cgroup tree containers' limits need: its version, and the controllers the daemon's part of
// it lacks. A host without them still runs containers, without limits.
#include <string>

#include "cgroup/cgroup.h"
#include "doctor/checks.h"
#include "util/files.h"

namespace vesk::doctor {
namespace {

std::string Joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& i : items)
    out += (out.empty() ? "" : ", ") + i;
  return out;
}

}  // namespace

Check CheckCgroups(const Context& c) {
  // The daemon's own membership tells where its containers' groups go; without a daemon, this
  // process stands in for it.
  const std::string self = c.daemon_pid
                               ? fmt::format("{}/{}/cgroup", c.settings.proc, *c.daemon_pid)
                               : c.settings.proc + "/self/cgroup";
  const cgroup::Layout l =
      cgroup::Detect(c.settings.cgroup_root, files::Read(self).value_or(std::string()));
  if (l.version == cgroup::Version::kNone) {
    return Warn("cgroups", "no cgroup v1 or v2 controllers: containers run without limits",
                fmt::format("mount the cgroup file system at {}", c.settings.cgroup_root));
  }
  const std::string version = l.version == cgroup::Version::kV2 ? "v2" : "v1";
  if (!l.missing.empty()) {
    const std::string fix =
        l.version == cgroup::Version::kV2
            ? "enable them in the parents' cgroup.subtree_control (systemd: Delegate=yes)"
            : fmt::format("mount the missing hierarchies under {}", c.settings.cgroup_root);
    return Warn("cgroups",
                fmt::format("{} without {}: limits that need them cannot be set", version,
                            Joined(l.missing)),
                fix);
  }
  std::vector<std::string> controllers;
  for (const auto& b : l.bases)
    controllers.push_back(b.controller);
  return Ok("cgroups", l.version == cgroup::Version::kV2 ? "v2: memory, cpu, pids, io"
                                                         : "v1: " + Joined(controllers));
}

}  // namespace vesk::doctor
