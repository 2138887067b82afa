// The requests that act on an existing container: LOGS prints one of its log files (or follows
// it, or prints its end, or the retained logs of an ended container) and EXEC runs a command
// inside its namespaces (or a terminal session there).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "container/container.h"
#include "util/error.h"
#include "util/stream.h"

namespace vesk::container {

struct LogOptions {
  bool follow = false;     // then every new line until the container's process ends
  std::int64_t tail = -1;  // only the last lines; negative: all
  bool previous = false;   // the retained logs of the last ended container that matches
};

Status Logs(Stream& out, const std::string& cmdPath, const std::string& hash,
            const std::string& containerName, const std::string& kind,
            const LogOptions& options = {});

/// Runs args in the container's namespaces, root and working directory with nsenter, with the
/// container's own environment, streaming its output as produced. Interactive: a terminal
/// session over the connection (util/frame.h) instead. Either way a client that leaves ends the
/// command and every process it started in the container (system/session_processes.h).
Status Exec(Stream& out, const std::string& hash, const std::string& containerName,
            const std::vector<std::string>& args, bool interactive = false);

/// The environment the container's first process got: the project's entries and PATH.
std::vector<std::string> ContainerEnvironment(const Container& c);
/// The argument vector that runs cmd in the container as `exec` does: in its namespaces, root
/// and working directory, as the image's user when it names one.
std::vector<std::string> ExecArgvOf(const Container& c, const std::vector<std::string>& cmd);

/// Prints the log file (with its older part, <file>.1, before it) from its last `tail` lines (all
/// when negative), block by block, then, with follow, what is appended, also to the files its
/// writer puts in its place, until the container's process `pid` ends and its output is all
/// stored, or the client leaves or sends anything.
Status StreamLog(Stream& out, const std::string& file, std::int64_t tail, bool follow, pid_t pid,
                 bool waitForCleanup);

/// The terminal session of an interactive EXEC of argv with env in the container whose init is
/// `init`; the command joins the groups of cgroup_fds first.
Status ExecSession(Stream& out, pid_t init, const std::vector<std::string>& argv,
                   const std::vector<std::string>& env, const std::vector<int>& cgroup_fds = {});

}  // namespace vesk::container
