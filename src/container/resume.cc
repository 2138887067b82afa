#include "container/resume.h"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <set>
#include <system_error>
#include <thread>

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

// Until the container's init ends; the daemon that started it is gone, so this one is not its
// parent and learns of the end through the pidfd alone.
void WaitForEnd(pid_t pid) {
  Fd pidfd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  if (!pidfd.valid()) return;
  pollfd p{pidfd.get(), POLLIN, 0};
  while (poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
}

void Watch(Container record) {
  try {
    std::thread([c = std::move(record)]() mutable {
      const auto since = std::chrono::steady_clock::now();
      WaitForEnd(static_cast<pid_t>(c.Pid));
      if (TakeStopRequested(c.ID)) return;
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
  for (const auto& c : ListContainers())
    if (InitAlive(c.ID)) projects.insert(c.CmdPath);
  for (const auto& [id, project] : RememberedForReboot()) {
    auto text = files::Read(fmt::format("{}/{}/container.json", kStateDir, id));
    auto record = text ? DecodeRecord(*text) : Result<Container>(Fail(Error("gone")));
    if (record && InitAlive(id)) {
      record->ID = id;
      Watch(std::move(*record));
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
