// Starting a container's init process from the multithreaded daemon: a clone into new mount,
// UTS, IPC, PID and network namespaces with a pidfd (joining the network namespace made for it
// instead, when there is one), then either the init's own steps taken in the clone, or exec of a
// program. The container's output writer is started the same way, in no new namespace.
// The pidfd is the only handle used to signal and wait, so no signal ever reaches a recycled pid
// while the daemon holds the process. The holder owns the process: whatever way a start is left,
// a process nobody waited for or released is killed and reaped with its owner.
//
// The clone shares the daemon's memory until its exec (CLONE_VM | CLONE_VFORK, every signal
// blocked in the starting thread meanwhile, the child on a stack of its own): no page tables are
// copied for a process that replaces them at once, and no daemon page turns copy-on-write. Taking
// the init's steps in the clone (InitCommand::enter_root, PreparedInit::Run) saves loading the
// daemon's program a second time per container (about 10 ms of CPU each here, mostly the loader
// and page faults). Everything the steps use is prepared before the clone, and the errno text is
// made without the locale machinery (ErrnoTextInto): the clone makes only async-signal-safe calls.
// Nothing it runs is [[noreturn]]: AddressSanitizer checks the stack before such a call and writes
// a warning into the container's output when it finds the clone's own stack. Under
// ThreadSanitizer the child gets a copy of the memory and executes the program instead (its
// interceptors of stat, open and write use state another thread may hold at the clone).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "container/init.h"
#include "util/error.h"
#include "util/fd.h"

namespace vesk::container {

inline constexpr unsigned long kInitNamespaces = 0x6c020000;  // NS, UTS, IPC, PID, NET

struct InitCommand {
  std::string program = "/proc/self/exe";
  std::vector<std::string> argv;  // argv[0] is the name the process sees
  std::vector<std::string> env;
  int output_fd = -1;  // standard output and error
  int input_fd = -1;   // standard input; the null device when -1
  int extra_fd = -1;   // handed on as descriptor 3 when set; the child has no other
  unsigned long namespaces = kInitNamespaces;
  // A network namespace made for the container beforehand (its link already inside), which the
  // child joins instead of making a new one; -1 for a new one.
  int netns_fd = -1;
  // The cgroup.procs files of the container's groups (cgroup/cgroup.h): the child writes itself
  // into each before anything else, so not one instruction of the init runs outside its limits.
  // clone3's CLONE_INTO_CGROUP would need a child that starts on a stack of its own from a raw
  // system call, which this clone sharing the daemon's memory cannot be in C++.
  std::vector<int> cgroup_fds;
  // When set, the clone takes the init's steps itself instead of executing program: the same
  // steps with the same results and failures as program started with this environment, without
  // loading the daemon's program a second time for each container.
  std::optional<InitPlan> enter_root;
};

struct Container;

/// The daemon's command for c's init: /proc/self/exe with "./container_init.sh" and c's command,
/// the daemon's environment followed by the init's entries, and the same steps as a plan the
/// clone takes itself; output goes to output_fd.
InitCommand BuildCommand(const Container& c, int output_fd);

/// How a process ended, with the wait texts "exit status N", "signal: killed" and
/// "signal: aborted (core dumped)".
struct ExitState {
  int code = 0;    // when signal == 0
  int signal = 0;  // the signal that ended it, or 0
  bool core_dumped = false;
  bool ok() const { return code == 0 && signal == 0; }
  std::string Text() const;
};

class InitProcess {
 public:
  /// Starts the command; the error is the clone or exec failure.
  static Result<InitProcess> Start(const InitCommand& cmd);

  InitProcess(InitProcess&& other) noexcept = default;
  InitProcess& operator=(InitProcess&& other) noexcept;
  InitProcess(const InitProcess&) = delete;
  InitProcess& operator=(const InitProcess&) = delete;
  /// Kills and reaps the process unless it was waited for or released.
  ~InitProcess();

  pid_t pid() const { return pid_; }
  /// Sends a signal through the pidfd; fails once the process has been waited for.
  Status Signal(int sig) const;
  /// True while the process has not ended.
  bool Alive() const;
  /// Waits at most `limit` for the process to end; true when it has (it is not reaped).
  bool EndsWithin(std::chrono::milliseconds limit) const;
  /// Waits for the end of the process (once).
  Result<ExitState> Wait();
  /// Lets the process run on without an owner; the pidfd goes to the caller, who may wait for it.
  [[nodiscard]] Fd Release() { return std::move(pidfd_); }

 private:
  InitProcess(pid_t pid, Fd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}
  // Kills and reaps a process still held.
  void End() noexcept;
  pid_t pid_;
  Fd pidfd_;
};

/// The daemon's environment followed by extra entries.
std::vector<std::string> InheritedEnvironment(const std::vector<std::string>& extra);

}  // namespace vesk::container
