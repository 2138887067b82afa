/*
 * Builds identifiers from the wall clock: Unix seconds joined by a dash to a 32-bit number from
 * getrandom or, when getrandom does not fill all four bytes, nanoseconds joined to a second
 * nanosecond reading modulo 100000.
 */
#include "identifiers/hash.h"

#include <fmt/format.h>
#include <sys/random.h>

#include <chrono>
#include <cstdint>

namespace vesk::identifiers {
namespace {

// The unit's type, not its value, picks the duration counted.
std::int64_t Now(auto unit) {
  return std::chrono::duration_cast<decltype(unit)>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::string Hash() {
  unsigned char b[4];
  if (getrandom(b, sizeof b, 0) == static_cast<ssize_t>(sizeof b)) {
    // Packs the bytes big-endian; e.g. bytes 0,0,1,2 give 258.
    const std::uint32_t r = (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) |
                            (std::uint32_t{b[2]} << 8) | std::uint32_t{b[3]};
    return fmt::format("{}-{}", Now(std::chrono::seconds{}), r);
  }
  // Without randomness the nanosecond clock still keeps identifiers apart in practice.
  const auto first = Now(std::chrono::nanoseconds{});
  return fmt::format("{}-{}", first, Now(std::chrono::nanoseconds{}) % 100000);
}

}  // namespace vesk::identifiers
