// The requests that see ended containers beside the running ones: `ps -a` (a STATUS column and
// the full ID, or IDs alone), INSPECT (one container's record and state as JSON) and RM (an
// ended container's retained copy removed; a running one is refused). Ended containers are the
// retained copies of ended.h, bounded as those are; a running container's age is that of its
// record file, written once when it started. Where a health check runs, its state (health.h)
// adds " (healthy)", " (unhealthy)" or " (health: starting)" to STATUS and a "health" object to
// INSPECT ("health": null without a check and for ended containers).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "container/container.h"
#include "util/error.h"
#include "util/stream.h"

namespace vesk::container {

/// How the end of a container its memory limit killed begins: "out of memory (limit 64 MiB)".
inline constexpr std::string_view kOutOfMemory = "out of memory";

/// How a container ended, from the text its daemon.log words it with.
struct EndState {
  std::optional<int> exit_code;  // its status when it exited
  std::optional<int> signal;     // the signal that killed it
};
EndState ParseEnd(const std::string& how);

/// The STATUS column: "running 5 minutes", "exited (1) 3 minutes ago", "killed by signal 9, 3
/// minutes ago", "out of memory (limit 64 MiB), 3 minutes ago", "ended 3 minutes ago" when the
/// end is not known. now and the times in seconds.
std::string RunningStatus(std::int64_t started_at, std::int64_t now);
std::string EndedStatus(const std::string& how, std::int64_t ended_at, std::int64_t now);

/// PS with all: running containers, then ended ones, newest first; quiet: their IDs alone.
/// Without all, quiet lists the running containers' IDs.
Status PsAll(Stream& out, bool all, bool quiet);

/// The container by hash or name (else the one of cmdPath), running or ended, as JSON.
Status Inspect(Stream& out, const std::string& cmdPath, const std::string& hash,
               const std::string& containerName);

/// Removes the ended container named by hash or name (else cmdPath's last one).
Status Remove(Stream& out, const std::string& cmdPath, const std::string& hash,
              const std::string& containerName);

}  // namespace vesk::container
