#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "cgroup/cgroup.h"
#include "cgroup/control.h"
#include "util/files.h"
#include "util/utf8.h"

namespace vesk::cgroup {
namespace {

// The v1 hierarchies vesk uses; cpuset is left alone (a group there needs cpus and mems before
// a task may join it), devices and freezer are not limits of ours.
constexpr std::string_view kV1Controllers[] = {"memory", "cpu", "cpuacct", "pids", "blkio"};
// The v2 controllers, in the order they are handed on.
constexpr std::string_view kV2Controllers[] = {"memory", "cpu", "pids", "io"};

std::vector<std::string_view> Split(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  while (true) {
    const auto at = text.find(sep);
    out.push_back(text.substr(0, at));
    if (at == std::string_view::npos) break;
    text.remove_prefix(at + 1);
  }
  return out;
}

// A path from /proc/self/cgroup below the mount point; "/" adds nothing.
std::string Under(const std::string& mount, std::string_view path) {
  while (path.ends_with('/'))
    path.remove_suffix(1);
  return mount + std::string(path);
}

// The daemon's leaf is not a base: a daemon started again from inside it (or adopting the
// containers of the one before) makes its groups beside it, where the earlier one did.
std::string_view WithoutLeaf(std::string_view path) {
  const auto slash = path.rfind('/');
  if (slash != std::string_view::npos && path.substr(slash + 1) == kDaemonLeaf) {
    return slash == 0 ? std::string_view("/") : path.substr(0, slash);
  }
  return path;
}

}  // namespace

bool Layout::has(std::string_view controller) const {
  return std::find(missing.begin(), missing.end(), controller) == missing.end() &&
         version != Version::kNone;
}

std::string Layout::GroupDir(std::string_view controller, const std::string& id) const {
  for (const Base& b : bases) {
    if (version == Version::kV2 || b.controller == controller)
      return b.dir + "/" + kContainersDir + "/" + id;
  }
  return {};
}

Layout Detect(const std::string& mount_root, std::string_view self_cgroup,
              std::string_view parent) {
  Layout layout;
  layout.mount_root = mount_root;
  // controller list -> path, as /proc/self/cgroup names them ("4:memory:/a", "0::/b").
  std::vector<std::pair<std::vector<std::string_view>, std::string_view>> member;
  std::optional<std::string_view> unified;
  for (std::string_view line : Split(self_cgroup, '\n')) {
    line = utf8::TrimSpace(line);
    if (line.empty()) continue;
    const auto first = line.find(':');
    const auto second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const std::string_view list = line.substr(first + 1, second - first - 1);
    const std::string_view path = line.substr(second + 1);
    if (list.empty()) {
      unified = path;
    } else {
      member.emplace_back(Split(list, ','), path);
    }
  }

  if (files::Exists(mount_root + "/cgroup.controllers") && unified) {
    layout.version = Version::kV2;
    const std::string base = Under(mount_root, parent.empty() ? WithoutLeaf(*unified) : parent);
    layout.bases.push_back({"", base});
    layout.daemon_in_base = parent.empty();
    // What the daemon's part of the tree is given (its parent hands controllers on, as a
    // service manager does with delegation), else what the tree offers at all.
    std::string offered = files::Read(base + "/cgroup.controllers").value_or("");
    if (!files::Exists(base + "/cgroup.controllers"))
      offered = files::Read(mount_root + "/cgroup.controllers").value_or("");
    const auto names = Split(utf8::TrimSpace(offered), ' ');
    for (std::string_view c : kV2Controllers) {
      if (std::find(names.begin(), names.end(), c) == names.end()) layout.missing.emplace_back(c);
    }
    return layout;
  }

  for (std::string_view controller : kV1Controllers) {
    const std::string mount = mount_root + "/" + std::string(controller);
    std::optional<std::string_view> path;
    for (const auto& [list, p] : member) {
      if (std::find(list.begin(), list.end(), controller) != list.end()) path = p;
    }
    if (!path || !files::Exists(mount + "/cgroup.procs")) {
      layout.missing.emplace_back(controller);
      continue;
    }
    layout.bases.push_back(
        {std::string(controller), Under(mount, parent.empty() ? *path : parent)});
  }
  if (!layout.bases.empty()) layout.version = Version::kV1;
  return layout;
}

const Layout& Host() {
  static const Layout layout = [] {
    const char* parent = std::getenv("VESK_CGROUP_PARENT");
    return Detect(kMountRoot, files::Read(kSelfCgroup).value_or(std::string()),
                  parent != nullptr ? parent : "");
  }();
  return layout;
}

Status SettleDaemon(const Layout& layout) {
  if (layout.version != Version::kV2 || layout.bases.empty()) return {};
  const std::string& base = layout.bases.front().dir;
  if (!layout.daemon_in_base && mkdir(base.c_str(), 0755) != 0 && errno != EEXIST)
    return Fail(SysError("mkdir", base, errno));
  // The root cgroup may hold processes and hand controllers on at once.
  if (layout.daemon_in_base && base != layout.mount_root) {
    const std::string leaf = base + "/" + kDaemonLeaf;
    if (mkdir(leaf.c_str(), 0755) != 0 && errno != EEXIST)
      return Fail(SysError("mkdir", leaf, errno));
    if (auto moved = WriteControl(leaf + "/cgroup.procs", "0"); !moved)
      return Fail(Wrap(moved.error(), "move the daemon into its own cgroup"));
  }
  const std::string groups = base + "/" + kContainersDir;
  if (mkdir(groups.c_str(), 0755) != 0 && errno != EEXIST)
    return Fail(SysError("mkdir", groups, errno));
  for (const std::string& dir : {base, groups}) {
    for (std::string_view c : kV2Controllers) {
      if (!layout.has(c)) continue;
      // One at a time: a controller the parent does not hand on must not keep the others off.
      IgnoreError(WriteControl(dir + "/cgroup.subtree_control", "+" + std::string(c)),
                  "a controller not handed on is told by doctor and by the limit that needs it");
    }
  }
  return {};
}

std::int64_t DefaultPidsLimit() {
  if (const char* env = std::getenv("VESK_PIDS_LIMIT"); env != nullptr && *env != '\0') {
    char* end = nullptr;
    errno = 0;
    const long long v = std::strtoll(env, &end, 10);
    if (errno == 0 && *end == '\0' && v > 0) return v;
  }
  return kDefaultPidsLimit;
}

}  // namespace vesk::cgroup
