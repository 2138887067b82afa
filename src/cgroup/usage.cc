/*
 * Reads a container's use of resources from its groups' control files, and formats byte counts.
 * Read reads the one group's files on v2, or each controller's own group on v1, and fills a Usage;
 * a field whose file is missing or unreadable stays unset, and oom_kills stays 0. ReadNumber and
 * ReadKey are the module's common readers, and ReadBlkio and ReadIoStat sum byte counts over
 * devices.
 */
#include <charconv>
#include <cstdint>

#include "cgroup/cgroup.h"
#include "cgroup/control.h"
#include "util/files.h"

namespace vesk::cgroup {
namespace {

// Parses the leading digits and ignores the rest, so "4096\n" gives 4096 while "max" or an empty
// text gives none, which is how an unlimited v2 value reads as none.
std::optional<std::uint64_t> Number(std::string_view text) {
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end == text.data()) return std::nullopt;
  return v;
}

// v1 says "no limit" with the largest page-aligned number; anything near it is none.
std::optional<std::uint64_t> RealLimit(std::optional<std::uint64_t> v) {
  // Any value from 2^62 up is read as no limit.
  if (v && *v >= (std::uint64_t{1} << 62)) return std::nullopt;
  return v;
}

// Sums the "Read" and "Write" lines of blkio.throttle.io_service_bytes ("8:0 Read 4096").
void ReadBlkio(const std::string& path, Usage& u) {
  // A missing file leaves both io fields unset; a file without matching lines sets them to 0.
  const auto text = files::Read(path);
  if (!text) return;
  std::uint64_t read = 0, written = 0;
  std::size_t start = 0;
  while (start < text->size()) {
    std::size_t end = text->find('\n', start);
    if (end == std::string::npos) end = text->size();
    const std::string_view line(text->data() + start, end - start);
    start = end + 1;
    // Lines with fewer than three fields, such as "Total 8192", have no second space and are
    // skipped.
    const auto a = line.find(' ');
    const auto b = a == std::string_view::npos ? a : line.find(' ', a + 1);
    if (b == std::string_view::npos) continue;
    const std::string_view op = line.substr(a + 1, b - a - 1);
    const auto n = Number(line.substr(b + 1));
    if (!n) continue;
    if (op == "Read") read += *n;
    if (op == "Write") written += *n;
  }
  u.io_read = read;
  u.io_write = written;
}

// Sums rbytes= and wbytes= over the devices of io.stat.
void ReadIoStat(const std::string& path, Usage& u) {
  const auto text = files::Read(path);
  if (!text) return;
  std::uint64_t read = 0, written = 0;
  // The character before each "bytes=" tells the kind: 'r' and 'w' are counted, others such as
  // "dbytes=" are not.
  for (std::size_t at = 0; (at = text->find("bytes=", at)) != std::string::npos; at += 6) {
    // A match at the very start has no character before it to tell its kind.
    if (at == 0) continue;
    const char kind = (*text)[at - 1];
    const auto n = Number(std::string_view(*text).substr(at + 6));
    if (!n) continue;
    if (kind == 'r') read += *n;
    if (kind == 'w') written += *n;
  }
  u.io_read = read;
  u.io_write = written;
}

// In use minus the page cache the kernel may drop at once, as the common tools count it.
std::optional<std::uint64_t> Working(std::optional<std::uint64_t> used,
                                     std::optional<std::uint64_t> inactive) {
  if (!used) return std::nullopt;
  // 100 MiB in use with 30 MiB inactive gives 70 MiB; an inactive count missing or not smaller
  // leaves the whole use.
  return inactive && *inactive < *used ? *used - *inactive : *used;
}

}  // namespace

std::optional<std::uint64_t> ReadNumber(const std::string& path) {
  const auto text = files::Read(path);
  if (!text) return std::nullopt;
  // Only the first line's digits count, because Number stops at the newline.
  return Number(*text);
}

// The first line whose key is followed by ' ' or '=' wins, so "oom_kill_disable 0" does not match
// "oom_kill", and "oom_kill 3" gives 3.
std::optional<std::uint64_t> ReadKey(const std::string& path, std::string_view key) {
  const auto text = files::Read(path);
  if (!text) return std::nullopt;
  std::size_t start = 0;
  while (start < text->size()) {
    std::size_t end = text->find('\n', start);
    if (end == std::string::npos) end = text->size();
    const std::string_view line(text->data() + start, end - start);
    start = end + 1;
    if (line.size() > key.size() && line.starts_with(key) &&
        (line[key.size()] == ' ' || line[key.size()] == '=')) {
      return Number(line.substr(key.size() + 1));
    }
  }
  return std::nullopt;
}

Usage Read(const Layout& layout, const std::string& id) {
  Usage u;
  if (layout.version == Version::kV2) {
    const std::string dir = layout.GroupDir("", id);
    if (dir.empty()) return u;
    // usage_usec is in microseconds, so it is multiplied by 1000; v1's cpuacct.usage is already in
    // nanoseconds.
    if (const auto usec = ReadKey(dir + "/cpu.stat", "usage_usec")) u.cpu_ns = *usec * 1000;
    u.memory = Working(ReadNumber(dir + "/memory.current"),
                       ReadKey(dir + "/memory.stat", "inactive_file"));
    u.memory_limit = RealLimit(ReadNumber(dir + "/memory.max"));
    u.pids = ReadNumber(dir + "/pids.current");
    ReadIoStat(dir + "/io.stat", u);
    u.oom_kills = ReadKey(dir + "/memory.events", "oom_kill").value_or(0);
    return u;
  }
  // With no cgroup tree every field stays unset.
  if (layout.version != Version::kV1) return u;
  if (const std::string dir = layout.GroupDir("cpuacct", id); !dir.empty())
    u.cpu_ns = ReadNumber(dir + "/cpuacct.usage");
  if (const std::string dir = layout.GroupDir("memory", id); !dir.empty()) {
    u.memory = Working(ReadNumber(dir + "/memory.usage_in_bytes"),
                       ReadKey(dir + "/memory.stat", "total_inactive_file"));
    u.memory_limit = RealLimit(ReadNumber(dir + "/memory.limit_in_bytes"));
    // v1 reports OOM kills as an "oom_kill N" line of memory.oom_control, as v2 does in
    // memory.events.
    u.oom_kills = ReadKey(dir + "/memory.oom_control", "oom_kill").value_or(0);
  }
  if (const std::string dir = layout.GroupDir("pids", id); !dir.empty())
    u.pids = ReadNumber(dir + "/pids.current");
  if (const std::string dir = layout.GroupDir("blkio", id); !dir.empty())
    ReadBlkio(dir + "/blkio.throttle.io_service_bytes", u);
  return u;
}

std::string FormatBytes(std::uint64_t bytes) {
  constexpr const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  double v = static_cast<double>(bytes);
  std::size_t unit = 0;
  // Divides by 1024 until below 1024 or at TiB: 1536 gives 1.5 KiB, 67108864 gives 64 MiB.
  while (v >= 1024 && unit + 1 < std::size(kUnits)) {
    v /= 1024;
    ++unit;
  }
  // Bytes and whole values are printed without a decimal.
  if (unit == 0 || v == static_cast<double>(static_cast<std::uint64_t>(v)))
    return fmt::format("{} {}", static_cast<std::uint64_t>(v), kUnits[unit]);
  return fmt::format("{:.1f} {}", v, kUnits[unit]);
}

}  // namespace vesk::cgroup
