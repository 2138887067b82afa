// The processes an exec session started inside its container, so that a client that leaves ends
// all of them, not only the first command's process group. They are found in the container's PID
// namespace by any of three ties: descent from the session's leader (nsenter, which itself stays
// outside), the leader's session when it leads one (a job-control shell puts each job in a group
// of its own), and holding the file the leader's output goes to (the terminal, or the output
// pipe: a `setsid` child whose parent is gone already belongs to the container's init but keeps
// it). Processes once found are held by pidfd, so they stay known after they move to the init
// and a recycled pid is never signalled. A program that cuts all three ties (a new session,
// other output, its parent gone) before the client leaves is not found: only a cgroup per
// session would hold it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "util/fd.h"

namespace vesk::system {

/// How long a session's command gets to end by itself after the hang-up, as a closed terminal
/// window gives it, before everything of the session is killed.
inline constexpr std::chrono::milliseconds kHangupGrace{2000};

class SessionProcesses {
 public:
  /// Notes the processes of the session led by `leader` (a child of the caller, not yet reaped)
  /// inside the PID namespace of the container whose init is `init`. Made while the leader runs,
  /// when everything still descends from it.
  SessionProcesses(pid_t leader, pid_t init);
  SessionProcesses(const SessionProcesses&) = delete;
  SessionProcesses& operator=(const SessionProcesses&) = delete;

  /// Hangs the leader's process group up (SIGHUP), gives the leader up to `grace` to end, then
  /// stops every process of the session that remains, so none can start another unseen, and
  /// kills them all, the leader's group included. The leader is left for its parent to reap.
  void End(std::chrono::milliseconds grace = kHangupGrace);

 private:
  struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const FileId&) const = default;
  };
  struct Proc {
    pid_t pid = 0;
    pid_t ppid = 0;
    pid_t sid = 0;
    unsigned long long start = 0;
  };
  struct Held {
    Fd pidfd;
    bool stopped = false;
  };

  /// The process `pid` when it lives in the container's namespace.
  std::optional<Proc> Read(pid_t pid) const;
  /// The live processes of the container's namespace, its init left out.
  std::vector<Proc> Scan() const;
  /// Those of `procs` that belong to the session, by any tie.
  std::set<pid_t> Members(const std::vector<Proc>& procs) const;
  bool HoldsOutput(pid_t pid) const;
  /// Takes a pidfd on each new member; true when there was one.
  bool Hold(const std::vector<Proc>& procs, const std::set<pid_t>& members);

  pid_t leader_;
  pid_t init_;
  Fd leader_fd_;
  std::optional<FileId> pidns_;
  std::optional<pid_t> sid_;
  std::optional<FileId> output_;
  // By pid and start time: a pid the system gave again is another process.
  std::map<std::pair<pid_t, unsigned long long>, Held> held_;
};

}  // namespace vesk::system
