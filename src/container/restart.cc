#include "container/restart.h"

#include <algorithm>

#include "container/ended.h"
#include "container/lifecycle.h"
#include "container/list.h"
#include "container/restart_policy.h"
#include "container/stop.h"

namespace vesk::container {

Status Restart(Stream& out, const std::string& hash, const std::string& containerName,
               const std::string& cmdPath, std::int64_t graceSeconds) {
  std::string project = cmdPath;
  const bool named = !hash.empty() || !containerName.empty();
  if (named) {
    auto c = resolveContainer("", hash, containerName);
    if (!c) {
      // One that has ended has nothing to stop: its project is only started again.
      auto ended = FindEnded("", hash, containerName);
      if (!ended) return Fail(c.error());
      // A start the policy has scheduled gives way to this one.
      StopPending("", hash, containerName);
      return Up(ended->record.CmdPath, out);
    }
    project = c->CmdPath;
  } else {
    const std::vector<Container> live = ListContainers();
    const bool running = std::any_of(live.begin(), live.end(),
                                     [&](const Container& c) { return c.CmdPath == cmdPath; });
    if (!running && FindEnded(cmdPath, "", "")) {
      StopPending(cmdPath, "", "");
      return Up(cmdPath, out);
    }
  }
  // The project is known before the stop removes the record that names it.
  if (Status stopped = Down(hash, containerName, project, graceSeconds); !stopped) {
    return Fail(stopped.error());
  }
  out.Write("Container stopped\n");
  return Up(project, out);
}

}  // namespace vesk::container
