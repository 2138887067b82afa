/*
 * Formats a time point as local RFC 3339 using the zone offset that localtime_r reports.
 */
#include "util/clock.h"

#include <fmt/format.h>

#include <cstdlib>
#include <ctime>

namespace vesk {

std::string FormatRFC3339(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  localtime_r(&secs, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local);
  const long offset = local.tm_gmtoff;
  if (offset == 0) return fmt::format("{}Z", stamp);
  const long minutes = std::labs(offset) / 60;
  // An offset of -16200 seconds gives 270 minutes, printed as -04:30.
  return fmt::format("{}{}{:02}:{:02}", stamp, offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
}

}  // namespace vesk
