// Time stamps as the state files store them.
#pragma once

#include <chrono>
#include <string>

namespace vesk {

/// RFC 3339 with whole seconds and the local zone offset, "Z" when that offset is zero:
/// 2026-03-22T14:47:00Z, 2026-03-22T17:47:00+03:00.
std::string FormatRFC3339(std::chrono::system_clock::time_point t);
inline std::string NowRFC3339() {
  return FormatRFC3339(std::chrono::system_clock::now());
}

}  // namespace vesk
