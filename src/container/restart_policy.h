// The RESTART policy of a container and what carries it from one start of its project to the
// next: the decision whether an end is started again and after how long, the marks of containers
// a user stopped (DOWN and RESTART mark before the stop signal, so the supervision that sees the
// end never undoes it), the starts waiting for their delay (which a DOWN or RESTART of the
// project cancels), and for `always` and `unless-stopped` one file per container under
// /var/lib/vesk/restart naming its project, which outlives the daemon and a reboot (unlike the
// state under /var/run), so that the next `veskd up` starts the project again.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "container/container.h"

namespace vesk::container {

inline constexpr const char* kRestartDir = "/var/lib/vesk/restart";  // <ID>: the project dir

struct RestartPolicy {
  enum Kind { kNo, kOnFailure, kAlways, kUnlessStopped } kind = kNo;
  std::int64_t max = 0;  // on-failure only; 0: no bound

  /// From the record's text; anything else (none, "no", damaged) is kNo.
  static RestartPolicy Of(std::string_view text);
  /// Whether the project comes back after a restart of the daemon or the machine.
  bool SurvivesDaemon() const { return kind == kAlways || kind == kUnlessStopped; }
  /// Whether an end (failed: a non-zero status, a signal other than the stop, or a start that
  /// failed) after `restarts` restarts is started again.
  bool Restarts(bool failed, std::int64_t restarts) const;
};

/// The delays between the starts of a chain: 0.1 s, doubled after each quick end up to 30 s,
/// and back to 0.1 s once the container has run for 10 s.
struct RestartBackoff {
  std::chrono::milliseconds delay{100};
  /// The delay before the next start after a run that lasted `ran`; moves the chain on.
  std::chrono::milliseconds Next(std::chrono::milliseconds ran);
};

/// DOWN marks the container before its stop signal; the supervision takes the mark at the end.
void MarkStopRequested(const std::string& id);
bool TakeStopRequested(const std::string& id);

/// A start the policy will make, as `ps -a` and DOWN find it: the ended container's ID, name
/// and project.
///
/// A start stays registered from the moment its container's process has ended (before the
/// record of the ended container goes) until the record of the new one is written
/// (PublishPending), so that there is no moment in which a DOWN finds neither: it cancels the
/// registration or finds the record. The registration covers the release of the ended
/// container, the delay, the preparation and the liveness window of the new start.
struct PendingRestart {
  std::string id, name, cmdPath;
  std::int64_t restarts = 0;  // counting the one that waits
};
/// Registers the start; one registered already keeps its cancellation.
void AddPending(const PendingRestart& p);
/// Whether the start may go on; ends its registration either way when `done` or cancelled.
bool PendingGoesOn(const std::string& id, bool done);
/// Runs `record`, which makes the started container visible to DOWN, unless the start was
/// cancelled, and ends the registration; false when cancelled (record not run). Runs under the
/// lock CancelPending takes, so that a cancellation comes either before the record or after it.
/// With an empty ID (a start no policy made) it only runs `record`.
bool PublishPending(const std::string& id, const std::function<void()>& record);
/// Cancels the starts of the project (cmdPath) or of the ended container with that ID prefix or
/// name; whether there was one.
bool CancelPending(const std::string& cmdPath, const std::string& hash, const std::string& name);
/// CancelPending, returning once each start it cancelled has given up (bounded by kCancelWait),
/// so that nothing it cancelled runs any more: a caller that then finds no record knows that
/// none will appear.
bool StopPending(const std::string& cmdPath, const std::string& hash, const std::string& name);
inline constexpr std::chrono::seconds kCancelWait{45};
/// The waiting restart count of an ended container, or 0.
std::int64_t PendingRestarts(const std::string& id);

/// The file that brings the project back after the daemon or the machine stopped.
void RememberForReboot(const Container& c);
void ForgetForReboot(const std::string& id);
/// Every remembered container: its ID and project directory.
std::vector<std::pair<std::string, std::string>> RememberedForReboot();

}  // namespace vesk::container
