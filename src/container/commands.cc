#include "container/commands.h"

#include "container/ended.h"
#include "container/init.h"
#include "container/list.h"
#include "container/setup.h"
#include "network/ip_command.h"
#include "resources/log.h"
#include "system/process.h"
#include "system/session_processes.h"
#include "util/files.h"
#include "util/process.h"

namespace vesk::container {

Status Logs(Stream& out, const std::string& cmdPath, const std::string& hash,
            const std::string& containerName, const std::string& kind, const LogOptions& options) {
  const std::string k = kind.empty() ? "output" : kind;
  if (k != "output" && k != "daemon") return Fail(Error("type must be output or daemon"));
  if (options.previous) return PreviousLogs(out, cmdPath, hash, containerName, k, options.tail);
  auto c = resolveContainer(cmdPath, hash, containerName);
  if (!c) {
    // A container asked for by name or ID that has ended shows what it left; a name or ID that
    // no container had keeps its error.
    if ((!hash.empty() || !containerName.empty()) && FindEnded("", hash, containerName)) {
      return PreviousLogs(out, "", hash, containerName, k, options.tail);
    }
    return Fail(c.error());
  }
  const std::string file = fmt::format("{}/{}.log", resources::LogDir(c->ID), k);
  if (!files::Exists(file)) {
    out.Print("No {} logs for {}\n", k, shortID(c->ID));
    return {};
  }
  // Streamed in blocks: a big log never sits in the daemon's memory whole. The daemon's own lines
  // about the end come after the process ended.
  auto shown =
      StreamLog(out, file, options.tail, options.follow, static_cast<pid_t>(c->Pid), k == "daemon");
  // Missing, also when a stop removed it between the lookup and the read.
  if (!shown && !files::Exists(file)) {
    out.Print("No {} logs for {}\n", k, shortID(c->ID));
    return {};
  }
  return shown;
}

std::vector<std::string> ContainerEnvironment(const Container& c) {
  std::vector<std::string> env = buildEnv(c);
  env.emplace_back(kInitPath);
  return env;
}

std::vector<std::string> ExecArgvOf(const Container& c, const std::vector<std::string>& cmd) {
  const int pid = static_cast<int>(c.Pid);
  if (c.User.empty()) return network::ipcmd::ExecArgv(pid, cmd);
  return network::ipcmd::ExecArgvAs(pid, c.UID, c.GID, cmd);
}

Status Exec(Stream& out, const std::string& hash, const std::string& containerName,
            const std::vector<std::string>& args, bool interactive) {
  if (args.empty()) return Fail(Error("command required"));
  auto c = resolveContainer("", hash, containerName);
  if (!c) return Fail(c.error());
  // The pid comes from a file: only a live container init counts, never a recycled pid.
  if (!system::IsContainerInit(static_cast<pid_t>(c->Pid))) {
    return Fail(Errorf("container {} is not running", shortID(c->ID)));
  }
  process::Command cmd;
  cmd.argv = ExecArgvOf(*c, args);
  // The daemon's own variables (its settings, proxies, tokens) stay out of the container.
  cmd.env = ContainerEnvironment(*c);
  // Within the container's limits too: a fork bomb started by exec is bounded as one in the init.
  const std::vector<Fd> groups =
      cgroup::OpenEntries(cgroup::Host(), c->ID).value_or(std::vector<Fd>{});
  for (const Fd& g : groups)
    cmd.cgroup_fds.push_back(g.get());
  const auto init = static_cast<pid_t>(c->Pid);
  if (interactive) return ExecSession(out, init, cmd.argv, *cmd.env, cmd.cgroup_fds);
  cmd.capture = process::Capture::kCombined;
  cmd.on_output = [&out](std::string_view chunk) { out.Write(chunk); };
  // A client that left ends the command and all it started, as a terminal session's does.
  cmd.hangup_fd = out.PeerFd();
  cmd.on_hangup = [init](pid_t leader) { system::SessionProcesses(leader, init).End(); };
  auto done = process::Run(cmd);
  if (!done) return Fail(Wrap(done.error(), "exec"));
  if (!done->ok()) return Fail(Wrap(done->ExitError(), "exec"));
  return {};
}

}  // namespace vesk::container
