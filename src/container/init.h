// The first process of every container. It makes the prepared root its own (private propagation,
// the root bound onto itself, pivot, detach), mounts /proc and becomes the project's start script;
// on any failure it prints the error and exits with status 2. The daemon takes these steps in the
// clone that becomes the container (see InitCommand), so its own program is not loaded a second
// time; veskd started with _VESK_INIT=1 takes the same steps from its environment and arguments,
// through the same code, and a test runs both ways against each other (the container, its output
// and its failures are the same).
#pragma once

#include <string>
#include <vector>

#include "util/error.h"

namespace vesk::container {

inline constexpr const char* kInitMarker = "_VESK_INIT";

/// The search path the project's first process gets after the project's own entries.
inline constexpr const char* kInitPath =
    "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

/// What the init needs to enter a prepared root and start the project.
struct InitPlan {
  std::string rootfs;                // the container's mounted root; empty fails with "no rootfs"
  std::string workdir;               // empty stays in "/"
  std::vector<std::string> env;      // the script's environment, kInitPath last
  std::vector<std::string> command;  // the project command, passed after the script's path
  // Process 1 stays an init with the script as its child (INIT on, see init_child.h); only in
  // veskd executed as the init, never in the daemon's clone.
  bool script_as_child = false;
  // The account the script runs as (the image's User), taken just before the script's exec and,
  // with script_as_child, in the child only: process 1 stays root to pass signals on.
  bool set_user = false;
  unsigned uid = 0, gid = 0;
  std::vector<unsigned> groups;  // supplementary
  // A build step: the command itself (argv[0] a path inside the root) instead of the image's
  // start script, as the user and group given (-1: stay root). From veskd executed as the init:
  // kRunCommandMarker=1, VESK_UID and VESK_GID.
  bool run_command = false;
  int run_uid = -1;
  int run_gid = -1;
};

/// The marker that carries the account to veskd executed as the init: "uid:gid[:g1,g2...]".
inline constexpr const char* kInitUser = "VESK_USER";
/// The text of kInitUser for the plan's account, and the plan's account from it (false when
/// the text is damaged).
std::string UserText(const InitPlan& plan);
bool ParseUserText(const std::string& text, InitPlan& plan);

inline constexpr const char* kRunCommandMarker = "_VESK_RUN_COMMAND";

/// The script's environment: project_env (entries joined by "\n") split at every "\n" when it
/// is not empty, otherwise the init's own environment; kInitPath appended.
std::vector<std::string> ScriptEnvironment(const std::string& project_env,
                                           const std::vector<std::string>& own_env);

/// True when this process was started as a container's init.
bool IsInitProcess();

/// Runs the init steps with the process's environment and arguments (kInitChildMarker=1 keeps
/// process 1 as the script's init; argv[0] is
/// "./container_init.sh", the rest the project command). Never returns.
[[noreturn]] void ContainerInit(int argc, char** argv);

/// A plan turned into the C strings its steps use, so that taking them allocates nothing.
/// Neither copied nor moved: the arrays point into the plan.
class PreparedInit {
 public:
  explicit PreparedInit(InitPlan plan);
  PreparedInit(const PreparedInit&) = delete;
  PreparedInit& operator=(const PreparedInit&) = delete;

  /// Takes the steps and replaces the process with the script or the shell, or ends it; does not
  /// return. Only async-signal-safe calls and nothing written outside its own stack: it also runs
  /// in a clone that shares the daemon's memory (which is also why it is not marked [[noreturn]];
  /// see init.cc).
  void Run() const noexcept;

 private:
  InitPlan plan_;
  std::string old_root_;
  std::vector<char*> envp_;
  std::vector<char*> init_argv_;   // "/container_init.sh", the command
  std::vector<char*> entry_argv_;  // "/entrypoint.sh", the command
};

}  // namespace vesk::container
