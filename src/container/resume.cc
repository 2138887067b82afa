#include "container/resume.h"

#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <set>
#include <system_error>
#include <thread>

#include "container/health.h"
#include "container/leftovers.h"
#include "container/lifecycle.h"
#include "container/list.h"
#include "container/record.h"
#include "container/restart_policy.h"
#include "util/fd.h"
#include "util/files.h"

namespace vesk::container {
namespace {

using std::chrono::milliseconds;

// How long ago the container started: its record is written once, at the start.
milliseconds RanFor(const std::string& id) {
  struct stat st {};
  if (stat(fmt::format("{}/{}/container.json", kStateDir, id).c_str(), &st) != 0) return {};
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  const auto ran =
      (now.tv_sec - st.st_mtim.tv_sec) * 1000 + (now.tv_nsec - st.st_mtim.tv_nsec) / 1000000;
  return milliseconds(std::max<std::int64_t>(ran, 0));
}

// Until the container's init ends; the daemon that started it is gone, so this one is not its
// parent and learns of the end through the pidfd alone. Meanwhile its health checks (when its
// record names one) go on from where the previous daemon left them; the checker stops before
// anything of the container is released.
void WaitForEnd(const Container& c) {
  Fd pidfd(static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(c.Pid), 0)));
  if (!pidfd.valid()) return;
  HealthWatch unwatched;
  std::optional<HealthChecker> checker;
  if (c.Health) checker.emplace(c, *c.Health, unwatched, ReadHealth(c.ID), RanFor(c.ID));
  pollfd p{pidfd.get(), POLLIN, 0};
  while (poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
}

// A running container this daemon did not start: watched until it ends; with `restarts` (its
// policy brings it back) its end then follows the policy, else the start-up clean-up of the next
// request releases it, as it did before.
void Watch(Container record, bool restarts) {
  try {
    std::thread([c = std::move(record), restarts]() mutable {
      const auto since = std::chrono::steady_clock::now();
      WaitForEnd(c);
      if (!restarts || TakeStopRequested(c.ID)) return;
      // Registered before the record goes, so that a DOWN from here on cancels the start.
      AddPending({c.ID, c.Name, c.CmdPath, c.Restarts + 1});
      // As the supervision's clean-up would: the forwards go only while the record is found.
      Leftovers held(c);
      held.Recorded();
      IgnoreError(held.Release(), "clean-up is best effort");
      if (TakeStopRequested(c.ID) || !PendingGoesOn(c.ID, false)) {
        PendingGoesOn(c.ID, true);
        ForgetForReboot(c.ID);
        return;
      }
      RestartChain next{c.Restarts + 1, {}, c.ID, false, {}};
      const auto delay = next.backoff.Next(
          std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - since));
      ScheduleRestart(c, delay, std::move(next));
    }).detach();
  } catch (const std::system_error&) {
    // Without a watcher the container runs on unwatched, as before the policy.
  }
}

}  // namespace

void ResumeRestarts() {
  std::set<std::string> projects;
  const auto remembered = RememberedForReboot();
  for (const auto& c : ListContainers()) {
    if (!InitAlive(c.ID)) continue;
    projects.insert(c.CmdPath);
    const bool restarts = std::any_of(remembered.begin(), remembered.end(),
                                      [&c](const auto& r) { return r.first == c.ID; });
    // The remembered ones are watched below, with their policy.
    if (c.Health && !restarts) Watch(c, false);
  }
  for (const auto& [id, project] : remembered) {
    auto text = files::Read(fmt::format("{}/{}/container.json", kStateDir, id));
    auto record = text ? DecodeRecord(*text) : Result<Container>(Fail(Error("gone")));
    if (record && InitAlive(id)) {
      record->ID = id;
      Watch(std::move(*record), true);
      continue;
    }
    // Another container of the project runs, or its start is on its way already.
    if (!projects.insert(project).second) {
      ForgetForReboot(id);
      continue;
    }
    Container ended;
    ended.ID = id;
    ended.CmdPath = project;
    if (record) ended.Name = record->Name;
    ScheduleRestart(ended, milliseconds(0), RestartChain{0, {}, id, false, {}});
  }
}

}  // namespace vesk::container
