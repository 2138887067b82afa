// The host check behind `veskd doctor` and the DOCTOR request: what the daemon needs from the
// kernel, the outside commands, the control socket, its group, disk space, port 53 on the
// bridges, the registry and the DNS upstream, and what a crashed daemon may have left behind.
// Every path and endpoint a check reads is a field of Settings, so tests point them at a sandbox
// and loopback servers. The kernel probes work in a throwaway temporary directory and network
// namespace of their own; no check changes the host. Run by a user who may not open the socket,
// the check says it needs root (or vesk doctor) instead of taking the daemon for dead; the free
// space is held to the thresholds the operations themselves use (system/disk.h).
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "util/error.h"
#include "util/stream.h"

namespace vesk::doctor {

enum class Level { kOK, kWarn, kFail };

/// One line of the report. `fix` is one sentence, set for WARN and FAIL.
struct Check {
  std::string name;
  Level level = Level::kOK;
  std::string detail;
  std::string fix;
};

struct Settings {
  std::string proc = "/proc";
  std::string path_env;  // search path of the outside commands
  std::string socket;    // control socket
  std::string pid_file = "/var/run/veskd.pid";
  std::string state_dir = "/var/lib/vesk";
  std::string run_dir = "/var/run/vesk";
  std::string group_file = "/etc/group";
  std::string passwd_file = "/etc/passwd";
  std::string cgroup_root = "/sys/fs/cgroup";
  /// Whose membership of group vesk is checked; empty or "root" needs none.
  std::string user;
  std::string registry_host;
  std::optional<std::string> registry_ca;
  std::string dns_upstream;
  /// The daemon's pid when the check runs inside it; else the pid file decides.
  std::optional<pid_t> daemon_pid;
};

/// The settings of this process: its environment (VESK_SOCKET, VESK_REGISTRY,
/// VESK_REGISTRY_CA, VESK_DNS_UPSTREAM, PATH) and the fixed paths; the user is SUDO_USER when
/// set, else the owner of the real user id.
Settings DefaultSettings();

/// Every check, in report order.
std::vector<Check> Run(const Settings& settings);

/// "OK    name  detail" and, for a problem, "  fix: sentence", one line per check.
std::string FormatLine(const Check& check);
/// Writes the report; fails with "N checks failed" when any check is FAIL.
Status Report(const std::vector<Check>& checks, Stream& out);

}  // namespace vesk::doctor
