#include "container/restart.h"

#include "container/lifecycle.h"
#include "container/list.h"
#include "container/stop.h"

namespace vesk::container {

Status Restart(Stream& out, const std::string& hash, const std::string& containerName,
               const std::string& cmdPath, std::int64_t graceSeconds) {
  std::string project = cmdPath;
  if (!hash.empty() || !containerName.empty()) {
    auto c = resolveContainer("", hash, containerName);
    if (!c) return Fail(c.error());
    project = c->CmdPath;
  }
  // The project is known before the stop removes the record that names it.
  if (Status stopped = Down(hash, containerName, project, graceSeconds); !stopped) {
    return Fail(stopped.error());
  }
  out.Write("Container stopped\n");
  return Up(project, out);
}

}  // namespace vesk::container
