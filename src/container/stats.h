// STATS: what running containers use, read from their cgroups (cgroup/cgroup.h) and the host end
// of their veth pair when asked, with no thread sampling in between. CPU % is the CPU time used
// between two readings a second apart over that second; memory leaves out the page cache the
// kernel may drop at once; network bytes are the container's own (in: what reached it).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cgroup/cgroup.h"
#include "container/container.h"
#include "util/error.h"
#include "util/stream.h"

namespace vesk::container {

/// The time between two readings, and between two tables of a stream.
inline constexpr std::chrono::milliseconds kStatsInterval{1000};

/// One reading of a container.
struct Reading {
  cgroup::Usage use;
  std::optional<std::uint64_t> net_in, net_out;
  std::chrono::steady_clock::time_point at;
};
Reading ReadContainer(const cgroup::Layout& layout, const std::string& id);

/// The table's row of a container from two readings of it (the first may be absent: no CPU %).
/// host_memory stands for the limit of a container without one.
std::string StatsRow(const Container& c, const std::optional<Reading>& before, const Reading& now,
                     std::uint64_t host_memory);
inline constexpr const char* kStatsHeader =
    "CONTAINER ID\tNAME\tCPU %\tMEM USAGE / LIMIT\tMEM %\tNET I/O\tBLOCK I/O\tPIDS\n";

/// The running containers (or the one of hash or name) as one table; with stream, a fresh table
/// every second, each after the terminal's clear-screen sequence, until the client leaves or
/// the chosen container ends.
Status Stats(Stream& out, const std::string& hash, const std::string& containerName, bool stream);

}  // namespace vesk::container
