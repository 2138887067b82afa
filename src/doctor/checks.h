// The checks one by one, each answering one or more report lines from the settings and what the
// run learnt first (whether a daemon answers, the networks on record). Tests call them directly.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "doctor/doctor.h"
#include "network/net.h"

namespace vesk::doctor {

enum class SocketReply { kAnswers, kDenied, kSilent };

/// What every check may rely on, gathered once per run.
struct Context {
  Settings settings;
  /// A daemon answers "ping" on the socket.
  bool daemon_running = false;
  /// The control socket answers "ping" (the daemon itself counts as running without it).
  bool socket_answers = false;
  /// Connecting to the socket was refused for want of rights: only root and group vesk may.
  bool socket_denied = false;
  /// The running daemon's pid, when known.
  std::optional<pid_t> daemon_pid;
  /// The network records under state_dir/networks; unreadable files are left out.
  std::vector<network::Net> networks;
};

Context Gather(const Settings& settings);

Check Ok(std::string name, std::string detail);
Check Warn(std::string name, std::string detail, std::string fix);
Check Failed(std::string name, std::string detail, std::string fix);

// kernel.cc
Check CheckOverlay(const Context& c);
Check CheckNetworkKernel(const Context& c);
Check CheckNetfilter(const Context& c);
// host.cc
Check CheckForwarding(const Context& c);
std::vector<Check> CheckCommands(const Context& c);
Check CheckFreeSpace(const Context& c);
// access.cc
Check CheckSocket(const Context& c);
Check CheckGroup(const Context& c);
Check CheckMembership(const Context& c);
// ports.cc
Check CheckPort53(const Context& c);
// endpoints.cc
Check CheckRegistry(const Context& c);
Check CheckUpstream(const Context& c);
// cgroups.cc
Check CheckCgroups(const Context& c);
// leftovers.cc
Check CheckPidFile(const Context& c);
Check CheckForwards(const Context& c);
Check CheckLinks(const Context& c);
Check CheckBridges(const Context& c);

/// The deepest existing directory on the way to path, so a probe meets path's file system.
std::string NearestExisting(std::string path);

/// Whether a program of that name is an executable file in one of the search path's folders.
bool OnPath(const std::string& program, const std::string& path_env);

}  // namespace vesk::doctor
