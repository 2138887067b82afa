#include "container/stop.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "container/leftovers.h"
#include "container/list.h"
#include "container/record.h"
#include "container/restart_policy.h"
#include "system/process.h"
#include "util/fd.h"
#include "util/files.h"

namespace vesk::container {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Whether the process behind pidfd ended within the wait (0: just look).
bool Ended(const Fd& pidfd, milliseconds wait) {
  pollfd p{pidfd.get(), POLLIN, 0};
  int ready;
  do {
    ready = poll(&p, 1, static_cast<int>(wait.count()));
  } while (ready < 0 && errno == EINTR);
  return ready != 0;
}

}  // namespace

int StopSignalOf(const Container& c) {
  return c.StopSignal > 0 && c.StopSignal < 65 ? static_cast<int>(c.StopSignal) : SIGTERM;
}

// Sends the stop signal (the project's STOP_SIGNAL, else SIGTERM), waits up to the grace period,
// then SIGKILL. The pid comes from a file: the
// process is held by a pidfd opened before the container-init test, so every signal reaches the
// process that passed the test and never a recycled pid. Waiting on the pidfd ends the wait as
// soon as the process is gone instead of at the next 100 ms tick.
void StopProcess(pid_t pid, std::int64_t graceSeconds, int stopSignal) {
  Fd pidfd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  if (!pidfd.valid() || !system::IsContainerInit(pid)) return;
  auto signal = [&pidfd](int sig) {
    (void)syscall(SYS_pidfd_send_signal, pidfd.get(), sig, nullptr, 0);
  };
  // No grace: the kill comes at once, with no stop signal a program could start handling first.
  if (graceSeconds > 0) signal(stopSignal);
  const auto deadline =
      steady_clock::now() + std::chrono::seconds(std::max<std::int64_t>(graceSeconds, 0));
  for (auto now = steady_clock::now(); now < deadline; now = steady_clock::now()) {
    const auto left = std::chrono::ceil<milliseconds>(deadline - now);
    if (Ended(pidfd, std::min(left, milliseconds(100)))) return;
  }
  if (Ended(pidfd, milliseconds(0))) return;
  signal(SIGKILL);
  (void)Ended(pidfd, milliseconds(200));
}

Status down(const ContainerDown& target) {
  if (target.Hash.empty()) return Fail(Error("hash is required"));
  const auto claim = StopClaim::Take(target.Hash);
  const std::string file = fmt::format("{}/{}/container.json", kStateDir, target.Hash);
  auto text = files::Read(file);
  // Gone, also when it went while we looked: there is nothing to stop.
  if (!text && !files::Exists(file)) return {};
  if (!text) return Fail(Wrap(text.error(), "read container state"));
  auto record = DecodeRecord(*text);
  if (!record) return Fail(Errorf("failed to parse container.json: {}", record.error().message()));
  // Before the signal: the supervision that sees the end must not start the project again.
  MarkStopRequested(target.Hash);
  ForgetForReboot(target.Hash);
  if (record->Pid != 0) {
    StopProcess(static_cast<pid_t>(record->Pid), target.GraceSeconds, StopSignalOf(*record));
  }
  const std::string name = record->Name;
  // The directory names the container; a record saying otherwise (damaged or edited) must not
  // make the daemon release or delete another one.
  record->ID = target.Hash;
  Leftovers held(std::move(*record));
  held.OnNameFailure([&name](const Error& err) {
    if (name.empty()) return;
    fmt::print("\u26a0Warning: failed to unregister name {}: {}\n", name, err.message());
    std::fflush(stdout);
  });
  return held.Release(claim);
}

Status Down(const std::string& hash, const std::string& containerName, const std::string& cmdPath,
            std::int64_t graceSeconds) {
  // Starts by the restart policy are cancelled before the records are looked at: one that is
  // cancelled leaves none, one that got to its record first is found and stopped.
  if (!hash.empty() || !containerName.empty()) {
    const bool cancelled = StopPending("", hash, containerName);
    auto c = resolveContainer("", hash, containerName);
    // One that ended and waits for its restart stays ended.
    if (!c && cancelled) return {};
    if (!c) return Fail(c.error());
    Status done = down({c->ID, "", graceSeconds});
    // It may have ended on its own while it was being stopped, and registered its restart.
    StopPending("", c->ID, "");
    return done;
  }
  bool cancelled = StopPending(cmdPath, "", "");
  std::vector<std::string> failures;
  bool any = false;
  for (const auto& c : ListContainers()) {
    if (c.CmdPath != cmdPath) continue;
    any = true;
    if (auto done = down({c.ID, "", graceSeconds}); !done) {
      failures.push_back(fmt::format("{}: {}", shortID(c.ID), done.error().message()));
    }
  }
  // A container that ended while it was being stopped has registered its restart meanwhile.
  cancelled = StopPending(cmdPath, "", "") || cancelled;
  if (!any && cancelled) return {};
  if (!any) return Fail(Error("no containers started from this directory"));
  if (failures.empty()) return {};
  std::string joined;
  for (const auto& f : failures)
    joined += (joined.empty() ? "" : "; ") + f;
  return Fail(Error(joined));
}

void RuntimeCleanup() {
  std::error_code ec;
  std::vector<std::string> ids;
  for (const auto& entry : std::filesystem::directory_iterator(kStateDir, ec)) {
    ids.push_back(entry.path().filename().string());
  }
  std::sort(ids.begin(), ids.end());
  for (const auto& id : ids) {
    // A container being stopped right now is left to whoever stops it.
    auto claim = StopClaim::TryTake(id);
    if (!claim) continue;
    auto text = files::Read(fmt::format("{}/{}/container.json", kStateDir, id));
    if (!text) continue;
    auto record = DecodeRecord(*text);
    if (!record) continue;
    if (record->Pid != 0 && system::IsContainerInit(static_cast<pid_t>(record->Pid))) continue;
    // Ended while no daemon watched it: everything it held goes now, not at the next start of
    // the daemon, and its logs are all that tells why it ended.
    record->ID = id;
    IgnoreError(Leftovers(std::move(*record)).Release(*claim), "clean-up is best effort");
  }
}

}  // namespace vesk::container
