// Runs outside programs from an argument vector, never through a shell, with captured output.
// Every command the daemon runs (ip, iptables, nsenter, umount, credential helpers) goes through
// here so that spawning, EINTR, pipe draining and exit-status texts are handled in one place.
#pragma once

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
  /// With kCombined: output is handed here as it is produced instead of being collected.
  std::function<void(std::string_view)> on_output;
  /// The child is killed (SIGKILL) when it runs longer than this.
  std::optional<std::chrono::milliseconds> timeout;
};

struct Completed {
  std::string out;
  std::string err;
  int exit_code = 0;  // meaningful when signal == 0
  int signal = 0;     // the signal that ended the child, or 0

  bool ok() const { return signal == 0 && exit_code == 0; }
  /// "exit status N" or "signal: killed", as process waits report it.
  Error ExitError() const;
};

/// Starts the program and waits for it. Fails only when it cannot be started or waited for.
Result<Completed> Run(const Command& cmd);

/// Standard output of a successful run; a non-zero exit fails with ExitError().
Result<std::string> Output(std::vector<std::string> argv);
/// Interleaved standard output and error; a non-zero exit fails with ExitError().
Result<std::string> CombinedOutput(std::vector<std::string> argv);

}  // namespace vesk::process
