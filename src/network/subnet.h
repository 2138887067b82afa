// Choice of a network's /24 inside 10.20.0.0/16: what the host already uses (network files,
// interface addresses, kernel routes) and the prefix arithmetic that decides overlaps.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace vesk::network {

/// A network prefix: the address masked to `bits`. IPv4 (IPv4-mapped IPv6 included) keeps its
/// four bytes in the first four places.
struct Prefix {
  bool v4 = true;
  std::array<std::uint8_t, 16> addr{};
  int bits = 0;

  bool Contains(const Prefix& other) const;
};

[[nodiscard]] Result<Prefix> parsePrefix(std::string_view text);
/// Whether two prefixes share addresses; unparsable texts overlap only when they are equal.
bool overlapsCIDR(std::string_view a, std::string_view b);
/// Whether a candidate overlaps any member of the used set.
bool subnetTaken(std::string_view candidate, const std::vector<std::string>& used);

/// The used set: the `subnet` of every network file in `dir`, every interface address, and
/// every route destination of `ip -4 route show`. A source that cannot be read contributes nothing.
std::vector<std::string> usedPrefixes(const std::string& dir);
/// The prefixes of `ip -4 route show` output: every field with a "/", and the destination of a
/// host route, which `ip` prints without its "/32".
std::vector<std::string> routePrefixes(std::string_view routes);
/// The first free 10.20.N.0/24 for N in 1..254, with its gateway 10.20.N.1.
[[nodiscard]] Result<std::pair<std::string, std::string>> firstFreeSubnet(
    const std::vector<std::string>& used);

}  // namespace vesk::network
