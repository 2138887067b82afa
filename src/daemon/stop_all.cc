/*
 * Stops running containers when no daemon is serving them, and answers two questions the shutdown
 * path asks: whether the machine is going down and whether a process has exited.
 * StopRunningContainers walks the names in the state directory, skips any whose init is not alive,
 * and gives each live one its own thread. Each thread reads the init pid, takes the stop signal
 * from the saved record (SIGTERM when the record cannot be read or decoded), calls StopProcess,
 * and then polls for up to 2 s. All the threads are joined before it returns.
 */
#include "daemon/stop_all.h"

#include <signal.h>

#include <charconv>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "container/container.h"
#include "container/record.h"
#include "container/stop.h"
#include "util/dir.h"
#include "util/files.h"
#include "util/process.h"
#include "util/utf8.h"

namespace vesk::daemon::cli {
namespace {

using namespace std::chrono_literals;

// A missing file, or text that does not start with digits, leaves 0. StopContainer treats 0 as
// nothing to stop.
pid_t InitPid(const std::string& id) {
  auto text = files::Read(fmt::format("{}/{}/{}.pid", container::kStateDir, id, id));
  int pid = 0;
  if (text) std::from_chars(text->data(), text->data() + text->size(), pid);
  return pid;
}

// As vesk down stops it: the container's own stop signal, then SIGKILL after the same grace.
void StopContainer(const std::string& id) {
  const pid_t pid = InitPid(id);
  if (pid <= 0) return;
  auto text = files::Read(fmt::format("{}/{}/container.json", container::kStateDir, id));
  auto record =
      text ? container::DecodeRecord(*text) : Result<container::Container>(Fail(Error("")));
  const int stopSignal = record ? container::StopSignalOf(*record) : SIGTERM;
  container::StopProcess(pid, container::kStopGraceSeconds, stopSignal);
  for (auto waited = 0ms; waited < 2s && container::InitAlive(id); waited += 50ms)
    std::this_thread::sleep_for(50ms);
}

}  // namespace

void StopRunningContainers(const char* prefix) {
  auto ids = files::SortedNames(container::kStateDir);
  if (!ids) return;
  std::vector<std::thread> stops;
  for (const auto& id : *ids) {
    if (!container::InitAlive(id)) continue;
    fmt::print("{}: stopping container {}\n", prefix, id);
    std::fflush(stdout);
    stops.emplace_back(StopContainer, id);
  }
  for (auto& t : stops)
    t.join();
}

bool SystemStopping() {
  process::Command cmd;
  cmd.argv = {"systemctl", "is-system-running"};
  cmd.timeout = 5s;
  auto ran = process::Run(cmd);
  // It exits non-zero for every state but "running"; the state is what it prints.
  return ran && utf8::TrimSpace(ran->out) == "stopping";
}

bool WaitGone(pid_t pid) {
  for (auto waited = 0ms; waited < 20s; waited += 50ms) {
    // Signal 0 only checks the pid. Any failure counts as gone, and the last check after the 20 s
    // loop decides the result.
    if (kill(pid, 0) != 0) return true;
    std::this_thread::sleep_for(50ms);
  }
  return kill(pid, 0) != 0;
}

}  // namespace vesk::daemon::cli
