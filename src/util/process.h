// Runs outside programs from an argument vector, never through a shell, with captured output.
// Every command the daemon runs (ip, iptables, nsenter, umount, credential helpers) goes through
// here so that spawning, EINTR, pipe draining and exit-status texts are handled in one place.
// Each child leads its own process group, which a time-out kills whole, and keeps exactly
// descriptors 0, 1 and 2; every set-up step is checked and a failure names it. StartOnTerminal
// starts one in a new session on a terminal instead (`exec -it`).
// A child is started the way posix_spawn starts one (a clone sharing memory until the exec) by
// code of our own, because it also gets back the open-file limit the daemon raised at its start
// (util/limits.h), which posix_spawn cannot set, and the ordinary out-of-memory score (the
// daemon's unit shields the daemon, not what it starts).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace vesk::process {

enum class Capture {
  kSeparate,  // standard output and standard error apart
  kCombined,  // both into `out`, interleaved as written
};

struct Command {
  std::vector<std::string> argv;  // argv[0] is looked up in PATH when it has no slash
  Capture capture = Capture::kSeparate;
  std::optional<std::string> input;  // fed to standard input; /dev/null when absent
  /// The program's whole environment; this process's own when absent. The program is still
  /// looked up on this process's PATH.
  std::optional<std::vector<std::string>> env;
  /// With kCombined: output is handed here as it is produced instead of being collected.
  std::function<void(std::string_view)> on_output;
  /// The child's process group (the child and whatever it started) is killed (SIGKILL) when the
  /// child runs longer than this.
  std::optional<std::chrono::milliseconds> timeout;
  /// A descriptor watched while the program runs (the connection of a client that may leave).
  /// When it reports a hang-up (the peer closed it; a half-close is not one), `on_hangup` gets
  /// the child's pid, once, to end what the program
  /// started; then the child's process group is killed and the run ends shortly after.
  int hangup_fd = -1;
  std::function<void(pid_t)> on_hangup;
  /// cgroup.procs files the child writes itself into before anything else (a command run inside
  /// a container joins the container's groups and limits); none by default.
  std::vector<int> cgroup_fds;
};

struct Completed {
  std::string out;
  std::string err;
  int exit_code = 0;  // meaningful when signal == 0
  int signal = 0;     // the signal that ended the child, or 0
  bool core_dumped = false;

  bool ok() const { return signal == 0 && exit_code == 0; }
  /// "exit status N", "signal: killed" or "signal: aborted (core dumped)", as process waits
  /// report it.
  Error ExitError() const;
};

/// The description of a signal in wait texts ("killed", "CPU time limit exceeded"); beyond the
/// standard signals, "signal N".
std::string SignalText(int sig);

/// Starts the program, as the leader of a process group of its own, and waits for it. Fails only
/// when it cannot be started ("fork/exec <program>: <the failing call>: <cause>" when setting up
/// the start fails) or waited for.
Result<Completed> Run(const Command& cmd);

/// A program started on a terminal for an interactive session; the caller pumps the terminal
/// and waits. One not waited for is killed and reaped when the handle goes.
class Child {
 public:
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  Child(Child&& other) noexcept;
  Child& operator=(Child&&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  /// Readable once the program has ended (a pidfd).
  int ended_fd() const { return pidfd_; }
  /// Signals the program's whole process group (it leads its own session).
  void SignalGroup(int sig) const;
  /// Waits for the end; once.
  Result<Completed> Wait();

 private:
  friend Result<Child> StartOnTerminal(const Command& cmd, const std::string& terminal);
  Child(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
  pid_t pid_ = -1;
  int pidfd_ = -1;
};

/// Starts cmd (argv and env; capture, input and timeout do not apply) in a new session whose
/// controlling terminal is the terminal at path `terminal`, which is also its standard input,
/// output and error.
Result<Child> StartOnTerminal(const Command& cmd, const std::string& terminal);

/// Standard output of a successful run; a non-zero exit fails with ExitError().
Result<std::string> Output(std::vector<std::string> argv);
/// Interleaved standard output and error; a non-zero exit fails with ExitError().
Result<std::string> CombinedOutput(std::vector<std::string> argv);

}  // namespace vesk::process
