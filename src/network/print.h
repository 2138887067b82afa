// Lines for the daemon's standard output, which is its log: written whole and flushed at once so
// that lines from concurrent requests never interleave and reach a log file in time.
#pragma once

#include <fmt/format.h>

#include <cstdio>

namespace vesk::network {

template <typename... Args>
void Print(fmt::format_string<Args...> format, Args&&... args) {
  const std::string line = fmt::format(format, std::forward<Args>(args)...);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace vesk::network
