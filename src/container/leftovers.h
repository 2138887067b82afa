// What a container holds besides its volumes' data (volume marks, published forwards and the
// listeners of its published ports, its address
// and hosts line, the host end of its veth pair, its name, the mounts of its root (mount_table.h),
// its cgroups (cgroup/cgroup.h), its state directory and its root) and the one way to give all of
// it back, from a record or, for the start-up clean-up, from the ID alone (ByID). The supervision's
// clean-up, `down`, RuntimeCleanup and the start-up clean-up all release through Leftovers; they
// differ only in what they know of the container and in how they report. A StopClaim lets only one
// of them release a container at a time. Once container.json is written, a supervisor that finds it
// gone (DOWN or RuntimeCleanup came first) leaves the forwards alone: the address they name may
// already serve another container.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "container/container.h"
#include "util/error.h"

namespace vesk::container {

/// The right to release one container. DOWN, the supervision's clean-up and RuntimeCleanup may
/// meet on the same container; one releases it at a time, and the later one then finds the record
/// gone instead of racing the removal of the same files.
class StopClaim {
 public:
  /// Waits for any other release of the container to end.
  static StopClaim Take(const std::string& id);
  /// Nothing while another release of the container is under way.
  static std::optional<StopClaim> TryTake(const std::string& id);

 private:
  explicit StopClaim(std::shared_ptr<std::mutex> mu)
      : mu_(std::move(mu)), held_(*mu_, std::defer_lock) {}
  std::shared_ptr<std::mutex> mu_;  // before the lock, which it outlives
  std::unique_lock<std::mutex> held_;
};

class Leftovers {
 public:
  /// What a record tells: its volumes, forwards, network and address, and for the supervision's
  /// own record the host end of a pair that has not moved into the container.
  explicit Leftovers(Container record) : c_(std::move(record)) {}
  /// What the ID alone tells, for a container whose record is gone or not trusted: the address is
  /// looked for in every network (only with a manager), both link names of the ID go, and the ID
  /// leaves the users of every volume. Its forwards are unknown; the sweep of chain VESK at the
  /// daemon's start removes them.
  static Leftovers ByID(const std::string& id, std::shared_ptr<network::NetManager> manager);

  /// The record, which the supervision of a starting container fills in as it goes.
  Container& record() { return c_; }

  /// From now on container.json stands for the container, and DOWN or RuntimeCleanup may release
  /// it first. The forwards then go only while the record is still found: an address released
  /// already may have gone to another container, whose forwards these would be by then.
  void Recorded() { recorded_ = true; }

  /// How a failed removal of the name is reported; the release goes on. Silent by default.
  void OnNameFailure(std::function<void(const Error&)> report) {
    onNameFailure_ = std::move(report);
  }

  /// Gives back what is still held, in this order: the listeners, volume marks, forwards, address
  /// and hosts line, the host link, the name, the mounts of the root, the cgroups (ending what is
  /// left in them), the logs kept for `logs -previous`, the state directory, the root. Fails at a
  /// directory that cannot be removed, with "failed to remove container dir: %v" or "failed to
  /// remove rootfs: %v". Once released, nothing is held.
  Status Release(const StopClaim& claim);
  /// The same, taking the claim first.
  Status Release() { return Release(StopClaim::Take(c_.ID)); }

 private:
  Container c_;
  bool byID_ = false;
  bool recorded_ = false;
  bool released_ = false;
  std::function<void(const Error&)> onNameFailure_;
};

}  // namespace vesk::container
