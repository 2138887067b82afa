#include "container/stop.h"

#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

#include "container/ended.h"
#include "container/list.h"
#include "container/network.h"
#include "container/record.h"
#include "name/registry.h"
#include "system/process.h"
#include "util/fd.h"
#include "util/files.h"
#include "volume/registry.h"

namespace vesk::container {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Whether the process behind pidfd ended within the wait (0: just look).
bool Ended(const Fd& pidfd, milliseconds wait) {
  pollfd p{pidfd.get(), POLLIN, 0};
  int ready;
  do {
    ready = poll(&p, 1, static_cast<int>(wait.count()));
  } while (ready < 0 && errno == EINTR);
  return ready != 0;
}

// Sends SIGTERM, waits up to the grace period, then SIGKILL. The pid comes from a file: the
// process is held by a pidfd opened before the container-init test, so every signal reaches the
// process that passed the test and never a recycled pid. Waiting on the pidfd ends the wait as
// soon as the process is gone instead of at the next 100 ms tick.
void Terminate(pid_t pid) {
  Fd pidfd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  if (!pidfd.valid() || !system::IsContainerInit(pid)) return;
  auto signal = [&pidfd](int sig) {
    (void)syscall(SYS_pidfd_send_signal, pidfd.get(), sig, nullptr, 0);
  };
  signal(SIGTERM);
  const auto deadline = steady_clock::now() + std::chrono::seconds(kStopGraceSeconds);
  for (auto now = steady_clock::now(); now < deadline; now = steady_clock::now()) {
    const auto left = std::chrono::ceil<milliseconds>(deadline - now);
    if (Ended(pidfd, std::min(left, milliseconds(100)))) return;
  }
  if (Ended(pidfd, milliseconds(0))) return;
  signal(SIGKILL);
  (void)Ended(pidfd, milliseconds(200));
}

// One stop at a time per container: DOWN, the supervision's clean-up and RuntimeCleanup may meet
// on the same container, and the later one then finds its record gone instead of racing the
// removal of the same files.
std::shared_ptr<std::mutex> StopLock(const std::string& id) {
  static std::mutex mu;
  static std::map<std::string, std::weak_ptr<std::mutex>> locks;
  std::lock_guard guard(mu);
  std::erase_if(locks, [](const auto& entry) { return entry.second.expired(); });
  auto& slot = locks[id];
  auto lock = slot.lock();
  if (!lock) {
    lock = std::make_shared<std::mutex>();
    slot = lock;
  }
  return lock;
}

void ReleaseVolumes(const Container& c) {
  for (const auto& v : c.Volumes) {
    IgnoreError(volume::MarkVolumeUnused(v.Name, v.Name.empty() ? v.HostPath : "", c.ID),
                "clean-up is best effort");
  }
}

}  // namespace

Status down(const ContainerDown& target) {
  return stopContainer(target, true);
}

Status stopContainer(const ContainerDown& target, bool signal) {
  if (target.Hash.empty()) return Fail(Error("hash is required"));
  const auto lock = StopLock(target.Hash);
  std::lock_guard held(*lock);
  const std::string dir = fmt::format("{}/{}", kStateDir, target.Hash);
  const std::string file = dir + "/container.json";
  auto text = files::Read(file);
  // Gone, also when it went while we looked: there is nothing to stop.
  if (!text && !files::Exists(file)) return {};
  if (!text) return Fail(Wrap(text.error(), "read container state"));
  auto record = DecodeRecord(*text);
  if (!record) return Fail(Errorf("failed to parse container.json: {}", record.error().message()));
  Container& c = *record;

  if (signal && c.Pid != 0) Terminate(static_cast<pid_t>(c.Pid));
  ReleaseVolumes(c);
  IgnoreError(CleanupNetwork(c), "clean-up is best effort");
  if (!c.Name.empty()) {
    if (auto un = name::UnregisterName(c.ID); !un) {
      fmt::print("\u26a0Warning: failed to unregister name {}: {}\n", c.Name, un.error().message());
      std::fflush(stdout);
    }
  }
  // The root is always made at this place; a record naming another folder (damaged or edited)
  // must not make the daemon detach or delete it.
  const bool ownRoot = c.Rootfs == fmt::format("{}/{}", kRootsDir, target.Hash);
  if (ownRoot) umount2((c.Rootfs + "/merged").c_str(), MNT_DETACH);
  RetainLogs(c);
  if (auto removed = files::RemoveAll(dir); !removed) {
    return Fail(Errorf("failed to remove container dir: {}", removed.error().message()));
  }
  if (ownRoot) {
    if (auto removed = files::RemoveAll(c.Rootfs); !removed) {
      return Fail(Errorf("failed to remove rootfs: {}", removed.error().message()));
    }
  }
  return {};
}

Status Down(const std::string& hash, const std::string& containerName, const std::string& cmdPath) {
  if (!hash.empty() || !containerName.empty()) {
    auto c = resolveContainer("", hash, containerName);
    if (!c) return Fail(c.error());
    return down({c->ID, ""});
  }
  std::vector<std::string> failures;
  bool any = false;
  for (const auto& c : ListContainers()) {
    if (c.CmdPath != cmdPath) continue;
    any = true;
    if (auto done = down({c.ID, ""}); !done) {
      failures.push_back(fmt::format("{}: {}", shortID(c.ID), done.error().message()));
    }
  }
  if (!any) return Fail(Error("no containers started from this directory"));
  if (failures.empty()) return {};
  std::string joined;
  for (const auto& f : failures)
    joined += (joined.empty() ? "" : "; ") + f;
  return Fail(Error(joined));
}

void RuntimeCleanup() {
  for (const char* base : {kStateDir, kRootsDir}) {
    std::error_code ec;
    std::vector<std::string> ids;
    for (const auto& entry : std::filesystem::directory_iterator(base, ec)) {
      ids.push_back(entry.path().filename().string());
    }
    std::sort(ids.begin(), ids.end());
    for (const auto& id : ids) {
      // A container being stopped right now is left to whoever stops it.
      const auto lock = StopLock(id);
      std::unique_lock held(*lock, std::try_to_lock);
      if (!held) continue;
      const std::string dir = fmt::format("{}/{}", base, id);
      auto text = files::Read(dir + "/container.json");
      if (!text) continue;
      auto record = DecodeRecord(*text);
      if (!record) continue;
      if (record->Pid != 0 && system::IsContainerInit(static_cast<pid_t>(record->Pid))) continue;
      IgnoreError(CleanupNetwork(*record), "clean-up is best effort");
      // Ended while no daemon watched it: its logs are all that tells why.
      if (std::string_view(base) == kStateDir) RetainLogs(*record);
      IgnoreError(files::RemoveAll(dir), "clean-up is best effort");
    }
  }
}

}  // namespace vesk::container
