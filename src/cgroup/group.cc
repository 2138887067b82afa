/*
 * Makes, joins and removes a container's cgroups. Create makes `vesk` and `vesk/<ID>` under every
 * base of the Layout, then writes the limits through ApplyV1 or ApplyV2, each going through Limit
 * and WriteControl; if either step fails, Remove takes away what was made. OpenEntries opens the
 * same groups' cgroup.procs for the init to write itself into. Remove walks GroupDirs through
 * RemoveDir, which kills what is left and retries rmdir while the group is busy, and ListGroups
 * gathers the IDs found under all bases.
 */
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <thread>

#include "cgroup/cgroup.h"
#include "cgroup/control.h"
#include "util/dir.h"
#include "util/files.h"
#include "util/io.h"

namespace vesk::cgroup {
namespace {

// The CFS period in microseconds (100 ms), written as cpu.cfs_period_us on v1 and as the second
// field of cpu.max on v2; Quota scales cores by it.
constexpr std::int64_t kCpuPeriodUs = 100000;
// How long processes that are ending may keep a group busy before its removal gives up.
constexpr auto kEmptyWait = std::chrono::seconds(3);

// An existing directory counts as made, so the shared `vesk` folder and a group left from before
// are reused rather than failing.
Status MakeDir(const std::string& dir) {
  if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return Fail(SysError("mkdir", dir, errno));
  return {};
}

// Prefixes the write's error with the limit's kind, giving for example "set memory limit: write
// <path>: <cause>".
Status Limit(const std::string& dir, std::string_view file, const std::string& value,
             std::string_view what) {
  if (auto set = WriteControl(dir + "/" + std::string(file), value); !set)
    return Fail(Wrap(set.error(), fmt::format("set {} limit", what)));
  return {};
}

std::string Quota(double cpus) {
  return std::to_string(std::max<std::int64_t>(
      1000, static_cast<std::int64_t>(std::llround(cpus * static_cast<double>(kCpuPeriodUs)))));
}

// Each limit goes to its own hierarchy's group, in the order memory, cpu, pids, stopping at the
// first failure; an empty GroupDir fails only when that limit was asked for.
Status ApplyV1(const Layout& layout, const std::string& id, const Limits& l) {
  if (l.memory) {
    const std::string dir = layout.GroupDir("memory", id);
    if (dir.empty()) return Fail(Error("set memory limit: no memory controller"));
    const std::string bytes = std::to_string(*l.memory);
    if (auto set = Limit(dir, "memory.limit_in_bytes", bytes, "memory"); !set) return set;
    // Memory and swap together stay within the limit: swap never adds to it. Without swap
    // accounting in the kernel the file is missing and there is nothing to add anyway.
    if (files::Exists(dir + "/memory.memsw.limit_in_bytes")) {
      if (auto set = Limit(dir, "memory.memsw.limit_in_bytes", bytes, "memory"); !set) return set;
    }
  }
  if (l.cpus) {
    const std::string dir = layout.GroupDir("cpu", id);
    if (dir.empty()) return Fail(Error("set cpu limit: no cpu controller"));
    // The period is written before the quota, which the kernel reads as a share of it.
    if (auto set = Limit(dir, "cpu.cfs_period_us", std::to_string(kCpuPeriodUs), "cpu"); !set)
      return set;
    if (auto set = Limit(dir, "cpu.cfs_quota_us", Quota(*l.cpus), "cpu"); !set) return set;
  }
  if (l.pids) {
    const std::string dir = layout.GroupDir("pids", id);
    if (dir.empty()) return Fail(Error("set pids limit: no pids controller"));
    if (auto set = Limit(dir, "pids.max", std::to_string(*l.pids), "pids"); !set) return set;
  }
  return {};
}

// On v2 one group directory holds every controller's files, so GroupDir ignores the controller
// name.
Status ApplyV2(const Layout& layout, const std::string& id, const Limits& l) {
  const std::string dir = layout.GroupDir("", id);
  if (l.memory) {
    if (auto set = Limit(dir, "memory.max", std::to_string(*l.memory), "memory"); !set) return set;
    if (files::Exists(dir + "/memory.swap.max")) {
      // Swap has its own limit here rather than a combined one, so 0 keeps the container from
      // swapping at all.
      if (auto set = Limit(dir, "memory.swap.max", "0", "memory"); !set) return set;
    }
  }
  if (l.cpus) {
    // cpu.max takes quota and period in one write: 2 cpus gives "200000 100000".
    if (auto set =
            Limit(dir, "cpu.max", Quota(*l.cpus) + " " + std::to_string(kCpuPeriodUs), "cpu");
        !set)
      return set;
  }
  if (l.pids) {
    if (auto set = Limit(dir, "pids.max", std::to_string(*l.pids), "pids"); !set) return set;
  }
  return {};
}

// One path per base whether it exists or not: one entry on v2, one per controller hierarchy on v1.
std::vector<std::string> GroupDirs(const Layout& layout, const std::string& id) {
  std::vector<std::string> dirs;
  for (const Base& b : layout.bases)
    dirs.push_back(b.dir + "/" + kContainersDir + "/" + id);
  return dirs;
}

// Depth first: a group with children cannot go.
Status RemoveDir(const std::string& dir) {
  // Children are removed first; their failures are ignored because the parent's rmdir then fails
  // and reports it.
  if (auto entries = files::ListDir(dir)) {
    for (const files::DirEntry& e : *entries) {
      if (e.type == DT_DIR)
        IgnoreError(RemoveDir(dir + "/" + e.name), "the parent's removal tells");
    }
  }
  // The deadline is set once, so every retry for this directory shares the same three seconds.
  const auto until = std::chrono::steady_clock::now() + kEmptyWait;
  for (;;) {
    // A container's processes end with its init (its PID namespace goes); what is left, as a
    // process that joined from outside, is ended here.
    if (!files::Exists(dir + "/cgroup.kill") ||
        !WriteControl(dir + "/cgroup.kill", "1").has_value()) {
      // Fallback when cgroup.kill is missing or its write fails: each PID listed in cgroup.procs,
      // one per line, gets SIGKILL.
      const std::string procs = files::Read(dir + "/cgroup.procs").value_or("");
      std::size_t start = 0;
      while (start < procs.size()) {
        const std::size_t end = procs.find('\n', start);
        // A blank or non-numeric line parses as 0 and is skipped.
        const long pid = std::strtol(procs.c_str() + start, nullptr, 10);
        if (pid > 0) kill(static_cast<pid_t>(pid), SIGKILL);
        if (end == std::string::npos) break;
        start = end + 1;
      }
    }
    // ENOENT counts as success: the group is already gone.
    if (rmdir(dir.c_str()) == 0 || errno == ENOENT) return {};
    // A plain directory (a fake tree, or a group's leftover control files) is not a cgroup.
    if (errno == ENOTEMPTY) return files::RemoveAll(dir);
    // Only EBUSY is retried, every 10 ms until the deadline, while killed processes leave the
    // group.
    if (errno != EBUSY || std::chrono::steady_clock::now() >= until)
      return Fail(SysError("remove", dir, errno));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

// Opened without O_CREAT, so a missing control file fails instead of being created; a value the
// kernel rejects comes back as the errno of the one write call.
Status WriteControl(const std::string& path, std::string_view value) {
  Fd fd(open(path.c_str(), O_WRONLY | O_CLOEXEC));
  if (!fd.valid()) return Fail(SysError("write", path, errno));
  const ssize_t n = write(fd.get(), value.data(), value.size());
  if (n < 0) return Fail(SysError("write", path, errno));
  return {};
}

Status Create(const Layout& layout, const std::string& id, const Limits& limits) {
  // Without any cgroup tree a container may still run, but only when it asks for no limit.
  if (layout.version == Version::kNone) {
    if (limits.memory || limits.cpus || limits.pids)
      return Fail(Error("no cgroup controllers on this host for the container's limits"));
    return {};
  }
  for (const Base& b : layout.bases) {
    // `vesk` is made here on every creation because SettleDaemon makes it only on v2.
    if (auto made = MakeDir(b.dir + "/" + kContainersDir); !made) return made;
    if (auto made = MakeDir(b.dir + "/" + kContainersDir + "/" + id); !made) {
      // Removes the groups already made under earlier bases.
      IgnoreError(Remove(layout, id), "the failure is the creation's");
      return made;
    }
  }
  Limits l = limits;
  // The default pids limit is added only where the pids controller exists, so such a host still
  // creates containers; an explicit pids limit there fails in ApplyV1 or ApplyV2.
  if (!l.pids && layout.has("pids")) l.pids = DefaultPidsLimit();
  const Status applied =
      layout.version == Version::kV2 ? ApplyV2(layout, id, l) : ApplyV1(layout, id, l);
  if (!applied) {
    IgnoreError(Remove(layout, id), "the failure is the creation's");
    return applied;
  }
  return {};
}

// The daemon opens these descriptors and the init writes "0" into each, which the kernel takes as
// the writing process.
Result<std::vector<Fd>> OpenEntries(const Layout& layout, const std::string& id) {
  std::vector<Fd> out;
  for (const std::string& dir : GroupDirs(layout, id)) {
    const std::string path = dir + "/cgroup.procs";
    Fd fd(open(path.c_str(), O_WRONLY | O_CLOEXEC));
    if (!fd.valid()) return Fail(SysError("open", path, errno));
    out.push_back(std::move(fd));
  }
  return out;
}

// Every base is tried; the first failure is kept and returned.
Status Remove(const Layout& layout, const std::string& id) {
  // An ID that is not one plain name (a damaged record) would name another group.
  if (id.empty() || id == "." || id == ".." || id.find('/') != std::string::npos) return {};
  Status result;
  for (const std::string& dir : GroupDirs(layout, id)) {
    // A base without this group (creation stopped part way) is skipped.
    if (!files::Exists(dir)) continue;
    if (auto removed = RemoveDir(dir); !removed && result) result = removed;
  }
  return result;
}

// On v1 the same ID appears under every hierarchy, so duplicates are dropped, keeping the
// first-seen order.
std::vector<std::string> ListGroups(const Layout& layout) {
  std::vector<std::string> ids;
  for (const Base& b : layout.bases) {
    auto entries = files::ListDir(b.dir + "/" + kContainersDir);
    if (!entries) continue;
    for (const files::DirEntry& e : *entries) {
      if (e.type == DT_DIR && std::find(ids.begin(), ids.end(), e.name) == ids.end())
        ids.push_back(e.name);
    }
  }
  return ids;
}

}  // namespace vesk::cgroup
