#include "container/stop.h"

#include <signal.h>
#include <sys/mount.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "container/list.h"
#include "container/network.h"
#include "container/record.h"
#include "name/registry.h"
#include "system/process.h"
#include "util/files.h"
#include "volume/registry.h"

namespace vesk::container {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Sends SIGTERM, waits up to the grace period, then SIGKILL. The pid comes from a file, so it is
// signalled only while it still is a container's init: a recycled pid is never touched.
void Terminate(pid_t pid) {
  if (!system::IsContainerInit(pid)) return;
  kill(pid, SIGTERM);
  const auto deadline = steady_clock::now() + std::chrono::seconds(kStopGraceSeconds);
  while (steady_clock::now() < deadline && system::IsContainerInit(pid)) {
    std::this_thread::sleep_for(milliseconds(100));
  }
  if (system::IsContainerInit(pid)) {
    kill(pid, SIGKILL);
    std::this_thread::sleep_for(milliseconds(200));
  }
}

void ReleaseVolumes(const Container& c) {
  for (const auto& v : c.Volumes) {
    (void)volume::MarkVolumeUnused(v.Name, v.Name.empty() ? v.HostPath : "", c.ID);
  }
}

}  // namespace

Status down(const ContainerDown& target) {
  if (target.Hash.empty()) return Fail(Error("hash is required"));
  const std::string dir = fmt::format("{}/{}", kStateDir, target.Hash);
  const std::string file = dir + "/container.json";
  if (!files::Exists(file)) return {};
  auto text = files::Read(file);
  if (!text) return Fail(Wrap(text.error(), "read container state"));
  auto record = DecodeRecord(*text);
  if (!record) return Fail(Errorf("failed to parse container.json: {}", record.error().message()));
  Container& c = *record;

  if (c.Pid != 0) Terminate(static_cast<pid_t>(c.Pid));
  ReleaseVolumes(c);
  (void)CleanupNetwork(c);
  if (!c.Name.empty()) {
    if (auto un = name::UnregisterName(c.ID); !un) {
      fmt::print("\u26a0Warning: failed to unregister name {}: {}\n", c.Name, un.error().message());
      std::fflush(stdout);
    }
  }
  if (!c.Rootfs.empty()) umount2((c.Rootfs + "/merged").c_str(), MNT_DETACH);
  if (auto removed = files::RemoveAll(dir); !removed) {
    return Fail(Errorf("failed to remove container dir: {}", removed.error().message()));
  }
  if (!c.Rootfs.empty()) {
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
      const std::string dir = fmt::format("{}/{}", base, id);
      auto text = files::Read(dir + "/container.json");
      if (!text) continue;
      auto record = DecodeRecord(*text);
      if (!record) continue;
      if (record->Pid != 0 && system::IsContainerInit(static_cast<pid_t>(record->Pid))) continue;
      (void)CleanupNetwork(*record);
      (void)files::RemoveAll(dir);
    }
  }
}

}  // namespace vesk::container
