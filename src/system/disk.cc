/*
 * Reads free space from statfs and formats byte counts for messages.
 */
#include "system/disk.h"

#include <fmt/format.h>
#include <sys/statfs.h>

#include <cerrno>

namespace vesk::system {

Result<std::uint64_t> GetFreeDiskSpace(const std::string& path) {
  struct statfs st {};
  if (statfs(path.c_str(), &st) != 0) return Fail(SysError("statfs", path, errno));
  // Both factors are widened to 64 bits before they are multiplied.
  return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_bsize);
}

std::string FormatSize(std::uint64_t bytes) {
  if (bytes >= (1ULL << 30))
    return fmt::format("{:.1f} GiB", static_cast<double>(bytes) / (1ULL << 30));
  // The shift rounds down: 1,073,741,823 bytes shows as 1023 MiB.
  return fmt::format("{} MiB", bytes >> 20);
}

}  // namespace vesk::system
