/*
 * Decides whether and when a container that ended is started again, and keeps the process-wide
 * state that supervisions, DOWN and RESTART share. One mutex from Lock() guards both the set of
 * stop marks and the map of waiting starts. Starts are registered by AddPending and their
 * registration is ended by PendingGoesOn or PublishPending; a cancellation only marks them, and
 * each erase notifies a condition variable so that StopPending can wait until the starts it
 * cancelled have let go. The reboot files under kRestartDir are plain files outside that lock.
 */
#include "container/restart_policy.h"

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>

#include "util/files.h"

namespace vesk::container {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds kFirstDelay{100};
constexpr milliseconds kLongestDelay{30000};
// Compared with >=, so a run of exactly 10 s already resets the chain.
constexpr milliseconds kSteadyRun{10000};

// Function-local statics are built on first use with thread-safe initialisation, whatever the
// order in which other objects start.
std::mutex& Lock() {
  static std::mutex mu;
  return mu;
}

std::set<std::string>& Stopped() {
  static std::set<std::string> ids;
  return ids;
}

// By the ended container's ID; cancelled waits stay until their thread looks.
struct Waiting {
  PendingRestart what;
  // Once set, the mark is only cleared with its entry; AddPending on an existing ID replaces what
  // but keeps this flag.
  bool cancelled = false;
};
std::map<std::string, Waiting>& Pending() {
  static std::map<std::string, Waiting> waits;
  return waits;
}

// Told each time a registration ends, for the cancellations that wait for it.
std::condition_variable& Ended() {
  static std::condition_variable cv;
  return cv;
}

// Callers hold Lock(); the notify wakes StopPending so that it checks its cancelled IDs again.
void Erase(std::map<std::string, Waiting>::iterator it) {
  Pending().erase(it);
  Ended().notify_all();
}

}  // namespace

// Only exact texts match: "on-failure" gives no bound, "on-failure:3" gives max 3, while
// "on-failure:0", "on-failure:", "on-failure3" and "Always" all give kNo.
RestartPolicy RestartPolicy::Of(std::string_view text) {
  if (text == "always") return {kAlways, 0};
  if (text == "unless-stopped") return {kUnlessStopped, 0};
  constexpr std::string_view kFailure = "on-failure";
  if (!text.starts_with(kFailure)) return {};
  text.remove_prefix(kFailure.size());
  if (text.empty()) return {kOnFailure, 0};
  std::int64_t max = 0;
  const auto [end, ec] = std::from_chars(text.data() + 1, text.data() + text.size(), max);
  if (text[0] != ':' || ec != std::errc{} || end != text.data() + text.size() || max < 1) return {};
  return {kOnFailure, max};
}

bool RestartPolicy::Restarts(bool failed, std::int64_t restarts) const {
  switch (kind) {
    case kNo:
      return false;
    case kOnFailure:
      // With on-failure:3, counts 0, 1 and 2 start again and 3 does not; a clean end never does.
      return failed && (max == 0 || restarts < max);
    case kAlways:
    case kUnlessStopped:
      return true;
  }
  // Reached only by a kind outside the four enumerators.
  return false;
}

// The delay returned is the one before doubling: quick ends give 100, 200, 400 and so on up to
// 25600, then 30000 from there on; a run of 10 s or more returns 100 again.
milliseconds RestartBackoff::Next(milliseconds ran) {
  if (ran >= kSteadyRun) delay = kFirstDelay;
  const milliseconds now = delay;
  delay = std::min(delay * 2, kLongestDelay);
  return now;
}

void MarkStopRequested(const std::string& id) {
  std::lock_guard lock(Lock());
  Stopped().insert(id);
}

bool TakeStopRequested(const std::string& id) {
  std::lock_guard lock(Lock());
  // Taking removes the mark, so each stop mark is seen by one end only.
  return Stopped().erase(id) > 0;
}

void AddPending(const PendingRestart& p) {
  std::lock_guard lock(Lock());
  auto [it, added] = Pending().try_emplace(p.id, Waiting{p, false});
  if (!added) it->second.what = p;
}

// An unknown ID gives false. When cancelled, or when done, the entry is erased: a cancelled start
// asked with done false gets false and its entry is gone.
bool PendingGoesOn(const std::string& id, bool done) {
  std::lock_guard lock(Lock());
  auto it = Pending().find(id);
  if (it == Pending().end()) return false;
  const bool goes_on = !it->second.cancelled;
  if (done || !goes_on) Erase(it);
  return goes_on;
}

// record runs while Lock() is held, so it must not call any function here that takes that lock, as
// the mutex is not recursive.
bool PublishPending(const std::string& id, const std::function<void()>& record) {
  std::lock_guard lock(Lock());
  auto it = id.empty() ? Pending().end() : Pending().find(id);
  if (it != Pending().end()) {
    const bool cancelled = it->second.cancelled;
    Erase(it);
    if (cancelled) return false;
  }
  record();
  return true;
}

// Marks the matching starts cancelled; the IDs of those it marked.
static std::set<std::string> cancelLocked(const std::string& cmdPath, const std::string& hash,
                                          const std::string& name) {
  std::set<std::string> cancelled;
  for (auto& [id, w] : Pending()) {
    const bool match = !hash.empty()   ? id.starts_with(hash)
                       : !name.empty() ? w.what.name == name
                                       : w.what.cmdPath == cmdPath;
    if (match && !w.cancelled) {
      w.cancelled = true;
      cancelled.insert(id);
    }
  }
  return cancelled;
}

bool CancelPending(const std::string& cmdPath, const std::string& hash, const std::string& name) {
  std::lock_guard lock(Lock());
  return !cancelLocked(cmdPath, hash, name).empty();
}

// The wait releases the lock while asleep. The result tells whether anything was newly cancelled,
// not whether every cancelled start left before kCancelWait ran out.
bool StopPending(const std::string& cmdPath, const std::string& hash, const std::string& name) {
  std::unique_lock lock(Lock());
  const std::set<std::string> cancelled = cancelLocked(cmdPath, hash, name);
  // Every holder of a registration looks at it again within a short while: the delay's poll,
  // the start before its record, the supervision once the ended container is released.
  Ended().wait_for(lock, kCancelWait, [&cancelled] {
    return std::none_of(cancelled.begin(), cancelled.end(),
                        [](const std::string& id) { return Pending().contains(id); });
  });
  return !cancelled.empty();
}

std::int64_t PendingRestarts(const std::string& id) {
  std::lock_guard lock(Lock());
  auto it = Pending().find(id);
  return it == Pending().end() || it->second.cancelled ? 0 : it->second.what.restarts;
}

void RememberForReboot(const Container& c) {
  // An ID containing '/' would put the file outside kRestartDir's own entries, so it is never
  // written.
  if (!RestartPolicy::Of(c.Restart).SurvivesDaemon() || c.ID.find('/') != std::string::npos) return;
  IgnoreError(files::MkdirAll(kRestartDir), "written just below, or not at all");
  IgnoreError(files::Write(fmt::format("{}/{}", kRestartDir, c.ID), c.CmdPath),
              "without it only a reboot loses the restart");
}

void ForgetForReboot(const std::string& id) {
  // An empty ID would make the path kRestartDir itself, and RemoveAll would delete every
  // remembered container.
  if (id.empty() || id.find('/') != std::string::npos) return;
  IgnoreError(files::RemoveAll(fmt::format("{}/{}", kRestartDir, id)), "best effort");
}

std::vector<std::pair<std::string, std::string>> RememberedForReboot() {
  std::vector<std::pair<std::string, std::string>> out;
  std::error_code ec;
  // The error_code form means that a missing directory yields an empty list instead of an
  // exception; files that cannot be read or are empty are skipped, and the result is sorted by ID.
  for (const auto& e : std::filesystem::directory_iterator(kRestartDir, ec)) {
    auto text = files::Read(e.path().string());
    if (text && !text->empty()) out.emplace_back(e.path().filename().string(), *text);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace vesk::container
