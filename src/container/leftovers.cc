#include "container/leftovers.h"

#include <map>

#include "cgroup/cgroup.h"
#include "container/ended.h"
#include "container/mount_table.h"
#include "container/network.h"
#include "name/registry.h"
#include "network/ip_command.h"
#include "relay/relay.h"
#include "util/files.h"
#include "volume/registry.h"

namespace vesk::container {
namespace {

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

// Every path of a container is its ID below a fixed directory: an ID that is not one plain name
// (from a damaged record) would name something else, which is never removed.
bool PlainName(const std::string& id) {
  return !id.empty() && id != "." && id != ".." && id.find('/') == std::string::npos;
}

}  // namespace

StopClaim StopClaim::Take(const std::string& id) {
  StopClaim claim(StopLock(id));
  claim.held_.lock();
  return claim;
}

std::optional<StopClaim> StopClaim::TryTake(const std::string& id) {
  StopClaim claim(StopLock(id));
  if (!claim.held_.try_lock()) return std::nullopt;
  return claim;
}

Leftovers Leftovers::ByID(const std::string& id, std::shared_ptr<network::NetManager> manager) {
  Container c;
  c.ID = id;
  c.NetworkManager = std::move(manager);
  std::tie(c.HostVeth, c.PeerName) = vethNames(id);
  Leftovers held(std::move(c));
  held.byID_ = true;
  return held;
}

Status Leftovers::Release(const StopClaim&) {
  if (std::exchange(released_, true)) return {};
  const std::string& id = c_.ID;
  if (!PlainName(id)) return {};
  const std::string state = fmt::format("{}/{}", kStateDir, id);
  const std::string root = fmt::format("{}/{}", kRootsDir, id);
  const bool ours = !recorded_ || files::Exists(state + "/container.json");

  // The listeners are this daemon's own and keyed by the ID, whatever became of the address.
  relay::Release(id);
  if (byID_) {
    auto registry = volume::LoadRegistry();
    if (registry && registry->Volumes) {
      for (const auto& v : *registry->Volumes)
        IgnoreError(volume::MarkVolumeUnused(v.Name, v.Path, id), "clean-up is best effort");
    }
    if (c_.NetworkManager) ReleaseAddressEverywhere(*c_.NetworkManager, id);
    network::ipcmd::LinkDel(c_.HostVeth);
    network::ipcmd::LinkDel(c_.PeerName);
  } else {
    for (const auto& v : c_.Volumes)
      IgnoreError(volume::MarkVolumeUnused(v.Name, v.Name.empty() ? v.HostPath : "", id),
                  "clean-up is best effort");
    // The forwards go before the address: once released, the address may be given to a starting
    // container whose forwards must not be the ones removed here.
    if (ours) RemoveForwards(c_);
    ReleaseAddress(c_);
    // Only a pair that never moved into the container's namespace; one that did ends with it.
    if (!c_.HostVeth.empty()) network::ipcmd::LinkDel(c_.HostVeth);
  }
  // After the address and its hosts line: a container given the name from here on keeps the
  // hosts line it gets.
  if (auto un = name::UnregisterName(id); !un && onNameFailure_) onNameFailure_(un.error());
  // The lazy detach takes every mount below the root along; removal then stays on the
  // container's own file system.
  DetachAll(root);
  // The container's processes have ended with its init; anything that joined its groups from
  // outside ends here, and the groups go.
  IgnoreError(cgroup::Remove(cgroup::Host(), id), "clean-up is best effort");
  if (!byID_ && ours) RetainLogs(c_);
  if (auto removed = files::RemoveAll(state); !removed) {
    return Fail(Errorf("failed to remove container dir: {}", removed.error().message()));
  }
  if (auto removed = files::RemoveAll(root); !removed) {
    return Fail(Errorf("failed to remove rootfs: {}", removed.error().message()));
  }
  return {};
}

}  // namespace vesk::container
