/*
 * Produces the STATS table. ReadContainer takes one timestamped reading of a container's cgroup
 * usage and its host-side veth counters. StatsRow turns two readings of the same container into
 * one tab-separated row. Stats reads every chosen container once, waits kStatsInterval in Pause,
 * reads again and prints the rows through a TabWriter; in a stream, each table's readings become
 * the next table's before. Pause also watches the client's descriptor, so a stream ends when the
 * client leaves or sends anything.
 */
#include "container/stats.h"

#include <poll.h>

#include <map>
#include <sstream>
#include <thread>

#include "container/list.h"
#include "container/network.h"
#include "util/files.h"
#include "util/tabwriter.h"

namespace vesk::container {
namespace {

// A link's received and sent bytes from /proc/net/dev, which (unlike a sysfs mounted elsewhere)
// always tells the reader's own network namespace: "  name: rx_bytes 7 more… tx_bytes …".
std::optional<std::pair<std::uint64_t, std::uint64_t>> LinkBytes(const std::string& name) {
  // A missing or unreadable /proc/net/dev reads as empty text and gives nullopt.
  const std::string table = files::Read("/proc/net/dev").value_or("");
  const std::string key = name + ":";
  std::size_t start = 0;
  while (start < table.size()) {
    std::size_t end = table.find('\n', start);
    if (end == std::string::npos) end = table.size();
    std::string_view line(table.data() + start, end - start);
    start = end + 1;
    const auto first = line.find_first_not_of(' ');
    // The key includes the colon, so "veth1" does not match the line "veth10:".
    if (first == std::string_view::npos || line.substr(first, key.size()) != key) continue;
    std::istringstream fields(std::string(line.substr(first + key.size())));
    // Nine numbers are read: received bytes first, seven more receive fields, then sent bytes at
    // index 8, e.g. "veth0: 1200 10 0 0 0 0 0 0 800" gives (1200, 800).
    std::uint64_t v[9] = {};
    for (auto& x : v)
      fields >> x;
    // A field that fails to parse makes the whole link unreadable.
    if (!fields) return std::nullopt;
    return std::pair{v[0], v[8]};
  }
  return std::nullopt;
}

std::uint64_t HostMemory() {
  const std::string info = files::Read("/proc/meminfo").value_or("");
  const auto at = info.find("MemTotal:");
  if (at == std::string::npos) return 0;
  try {
    // stoull skips the leading spaces and stops at " kB", e.g. "MemTotal:   16384 kB" gives 16384
    // * 1024 = 16777216.
    return std::stoull(info.substr(at + 9)) * 1024;  // in kB
  } catch (...) {
    return 0;
  }
}

std::string Pair(std::optional<std::uint64_t> a, std::optional<std::uint64_t> b) {
  const auto one = [](std::optional<std::uint64_t> v) {
    // An absent value prints as "--".
    return v ? cgroup::FormatBytes(*v) : std::string("--");
  };
  return one(a) + " / " + one(b);
}

// Waits for the next table; false once the client has left (or sent anything, which ends a
// stream as it ends a follow).
bool Pause(const Stream& out, std::chrono::milliseconds wait) {
  const int fd = out.PeerFd();
  if (fd < 0) {
    std::this_thread::sleep_for(wait);
    return true;
  }
  pollfd p{fd, POLLIN, 0};
  const auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    // The remaining time is recomputed after each EINTR, so interruptions do not stretch the total
    // wait.
    if (left.count() <= 0) return true;
    const int ready = poll(&p, 1, static_cast<int>(left.count()));
    // Any event, including the hang-up poll reports when the peer closes, ends the wait with
    // false.
    if (ready > 0) return false;
    if (ready == 0) return true;
    if (errno != EINTR) return false;
  }
}

Result<std::vector<Container>> Chosen(const std::string& hash, const std::string& name) {
  // Without a hash or a name, every listed container is chosen.
  if (hash.empty() && name.empty()) return ListContainers();
  auto one = resolveContainer("", hash, name);
  if (!one) return Fail(one.error());
  return std::vector<Container>{std::move(*one)};
}

}  // namespace

Reading ReadContainer(const cgroup::Layout& layout, const std::string& id) {
  Reading r;
  r.use = cgroup::Read(layout, id);
  // The host end's received bytes are what the container sent, and the other way round.
  if (const auto link = LinkBytes(vethNames(id).first)) {
    r.net_in = link->second;
    r.net_out = link->first;
  }
  r.at = std::chrono::steady_clock::now();
  return r;
}

std::string StatsRow(const Container& c, const std::optional<Reading>& before, const Reading& now,
                     std::uint64_t host_memory) {
  std::string cpu = "--";
  // Needs both CPU readings and time that moved forward. The min makes a counter that went
  // backwards count as 0; e.g. 500,000,000 ns used over 1,000,000,000 ns gives "50.00%", and
  // several busy cores can push it past 100%.
  if (before && before->use.cpu_ns && now.use.cpu_ns && now.at > before->at) {
    const double used =
        static_cast<double>(*now.use.cpu_ns - std::min(*now.use.cpu_ns, *before->use.cpu_ns));
    const double span = static_cast<double>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(now.at - before->at).count());
    cpu = fmt::format("{:.2f}%", 100 * used / span);
  }
  // A container without a memory limit is measured against host memory; a limit of 0 leaves MEM %
  // as "--".
  const std::uint64_t limit = now.use.memory_limit.value_or(host_memory);
  std::string share = "--";
  if (now.use.memory && limit > 0) {
    share = fmt::format("{:.2f}%",
                        100 * static_cast<double>(*now.use.memory) / static_cast<double>(limit));
  }
  return fmt::format("{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\n", shortID(c.ID),
                     c.Name.empty() ? shortID(c.ID) : c.Name, cpu,
                     Pair(now.use.memory, limit ? std::optional(limit) : std::nullopt), share,
                     Pair(now.net_in, now.net_out), Pair(now.use.io_read, now.use.io_write),
                     now.use.pids ? std::to_string(*now.use.pids) : std::string("--"));
}

Status Stats(Stream& out, const std::string& hash, const std::string& containerName, bool stream) {
  const cgroup::Layout& layout = cgroup::Host();
  const std::uint64_t host_memory = HostMemory();
  auto chosen = Chosen(hash, containerName);
  if (!chosen) return Fail(chosen.error());
  // A stream needs a client to end it.
  stream = stream && out.PeerFd() >= 0;
  const bool one = !hash.empty() || !containerName.empty();
  std::map<std::string, Reading> before;
  for (const Container& c : *chosen)
    before[c.ID] = ReadContainer(layout, c.ID);
  for (;;) {
    // Even the first table waits one interval, so every row already has a before reading.
    if (!Pause(out, kStatsInterval)) return {};
    if (stream) {
      auto again = Chosen(hash, containerName);
      // During a stream, a named container that can no longer be found ends it quietly; a failed
      // listing of all containers is reported.
      if (!again) return one ? Status{} : Fail(again.error());
      chosen = std::move(again);
    }
    TabWriter tw(3);
    tw.Write(kStatsHeader);
    std::map<std::string, Reading> now;
    for (const Container& c : *chosen) {
      const Reading r = ReadContainer(layout, c.ID);
      const auto seen = before.find(c.ID);
      // A container that appeared since the last table has no before reading, so its CPU % is
      // "--".
      tw.Write(StatsRow(c, seen == before.end() ? std::nullopt : std::optional(seen->second), r,
                        host_memory));
      now[c.ID] = r;
    }
    out.Write((stream ? "\x1b[2J\x1b[H" : "") + tw.Flush());
    if (!stream) return {};
    // Readings of containers that are gone are dropped along with the old before.
    before = std::move(now);
  }
}

}  // namespace vesk::container
