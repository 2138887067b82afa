#include "network/subnet.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <set>
#include <sstream>

#include "network/ip_command.h"
#include "network/net.h"
#include "network/netlink.h"
#include "util/dir.h"
#include "util/files.h"

namespace vesk::network {
namespace {

// An IPv4 address fills the first four bytes and leaves the rest zero. A mapped one is stored the
// same way, with mapped set.
struct Addr {
  bool v4 = true;
  bool mapped = false;  // written as IPv6, an IPv4 address inside
  std::array<std::uint8_t, 16> bytes{};
};

// The words `ip route` can print before a route's destination.
const std::set<std::string, std::less<>> kRouteTypes = {
    "unicast",     "local",    "broadcast", "multicast", "throw",
    "unreachable", "prohibit", "blackhole", "nat",       "anycast"};

const std::uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// Dotted IPv4 (no leading zeros) or IPv6 without a zone; IPv4-mapped IPv6 counts as IPv4.
bool ParseAddr(const std::string& text, Addr& out) {
  // The result is reset first, so a plain IPv4 result keeps v4 true and mapped false.
  out = Addr{};
  if (inet_pton(AF_INET, text.c_str(), out.bytes.data()) == 1) return true;
  std::array<std::uint8_t, 16> v6{};
  if (text.find(':') == std::string::npos || inet_pton(AF_INET6, text.c_str(), v6.data()) != 1)
    return false;
  if (std::memcmp(v6.data(), kMappedPrefix, sizeof kMappedPrefix) == 0) {
    std::copy(v6.begin() + 12, v6.end(), out.bytes.begin());
    out.mapped = true;
    return true;
  }
  out.v4 = false;
  out.bytes = v6;
  return true;
}

Prefix Masked(const Addr& a, int bits) {
  Prefix p{a.v4, a.bytes, bits};
  const int total = a.v4 ? 32 : 128;
  for (int i = bits; i < total; ++i) {
    p.addr[static_cast<std::size_t>(i / 8)] &= static_cast<std::uint8_t>(~(0x80U >> (i % 8)));
  }
  return p;
}

// The standard CIDR form: address, "/", decimal digits only, within the family's width.
bool ParseCIDR(std::string_view text, Prefix& out) {
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return false;
  Addr a;
  if (!ParseAddr(std::string(text.substr(0, slash)), a)) return false;
  const std::string_view digits = text.substr(slash + 1);
  if (digits.empty() || digits.size() > 3 ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  int bits = 0;
  std::from_chars(digits.data(), digits.data() + digits.size(), bits);
  // A mapped address allows a mask up to 128, because its mask is written for the IPv6 form.
  if (bits > (a.v4 && !a.mapped ? 32 : 128)) return false;
  // A mask written for the IPv6 form applies to the embedded IPv4 address by its last 32 bits.
  if (a.mapped) bits = std::max(0, bits - 96);
  out = Masked(a, bits);
  return true;
}

// strconv.Atoi: an optional sign and decimal digits.
Result<int> Atoi(std::string_view s) {
  std::string_view body = s;
  bool negative = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  long long value = 0;
  const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
  // Empty digits, or a trailing character as in "1x", give invalid syntax.
  if (body.empty() || end != body.data() + body.size() || ec == std::errc::invalid_argument) {
    return Fail(Errorf("strconv.Atoi: parsing \"{}\": invalid syntax", s));
  }
  // A magnitude above 2147483647 is out of range; the check is made before the sign is applied.
  if (ec == std::errc::result_out_of_range || value > 0x7fffffffLL) {
    return Fail(Errorf("strconv.Atoi: parsing \"{}\": value out of range", s));
  }
  return static_cast<int>(negative ? -value : value);
}

}  // namespace

bool Prefix::Contains(const Prefix& other) const {
  if (v4 != other.v4) return false;
  for (int i = 0; i < bits; ++i) {
    const auto byte = static_cast<std::size_t>(i / 8);
    const unsigned bit = 0x80U >> (i % 8);
    if ((addr[byte] & bit) != (other.addr[byte] & bit)) return false;
  }
  return true;
}

Result<Prefix> parsePrefix(std::string_view text) {
  Prefix p;
  if (ParseCIDR(text, p)) return p;
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return Fail(Errorf("not a prefix: {}", text));
  const std::string ip(text.substr(0, slash));
  Addr a;
  if (!ParseAddr(ip, a)) return Fail(Errorf("bad ip {}", ip));
  const std::string_view bits_text = text.substr(slash + 1);
  auto bits = Atoi(bits_text);
  if (!bits) return Fail(bits.error());
  if (*bits < 0 || *bits > (a.v4 ? 32 : 128)) return Fail(Errorf("bad mask {}", bits_text));
  return Masked(a, *bits);
}

bool overlapsCIDR(std::string_view a, std::string_view b) {
  auto pa = parsePrefix(a);
  auto pb = parsePrefix(b);
  // If either side is not a prefix, the two texts overlap only when they are equal.
  if (!pa || !pb) return a == b;
  // Two prefixes either nest or are disjoint, so testing containment both ways is the whole
  // overlap test.
  return pa->Contains(*pb) || pb->Contains(*pa);
}

bool subnetTaken(std::string_view candidate, const std::vector<std::string>& used) {
  return std::any_of(used.begin(), used.end(),
                     [&](const std::string& u) { return overlapsCIDR(candidate, u); });
}

std::vector<std::string> routePrefixes(std::string_view routes) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // Using <= also visits the empty piece after a final newline, which yields no fields.
  while (start <= routes.size()) {
    auto end = routes.find('\n', start);
    if (end == std::string_view::npos) end = routes.size();
    std::istringstream line{std::string(routes.substr(start, end - start))};
    std::vector<std::string> fields;
    for (std::string f; line >> f;)
      fields.push_back(std::move(f));
    for (const auto& f : fields) {
      if (f.find('/') != std::string::npos) out.push_back(f);
    }
    // `ip` prints a host route without its "/32" ("10.20.1.7 dev eth0"); its destination is
    // the first field, or the second after a route type word.
    std::size_t dest = 0;
    if (!fields.empty() && kRouteTypes.contains(fields[0])) dest = 1;
    Addr a;
    if (dest < fields.size() && fields[dest].find('/') == std::string::npos &&
        ParseAddr(fields[dest], a) && a.v4) {
      out.push_back(fields[dest] + "/32");
    }
    start = end + 1;
  }
  return out;
}

std::vector<std::string> usedPrefixes(const std::string& dir) {
  std::vector<std::string> used;
  // A directory that can't be listed, an unreadable file, or a file that doesn't decode adds
  // nothing. Names not ending in .json are ignored.
  if (auto entries = files::ListDir(dir)) {
    for (const auto& e : *entries) {
      const std::string& name = e.name;
      if (!name.ends_with(".json")) continue;
      auto text = files::Read(dir + "/" + name);
      if (!text) continue;
      auto net = DecodeNet(*text);
      if (net) used.push_back(net->subnet);
    }
  }
  // Kernel addresses and IPv4 routes are added as well, each source dropped silently if it fails.
  // A subnet already on a host interface or route is therefore not offered.
  if (auto addrs = netlink::AllAddrs(); addrs) {
    used.insert(used.end(), addrs->begin(), addrs->end());
  }
  if (auto routes = ipcmd::RouteShow4(); routes) {
    auto prefixes = routePrefixes(*routes);
    used.insert(used.end(), prefixes.begin(), prefixes.end());
  }
  return used;
}

Result<std::pair<std::string, std::string>> firstFreeSubnet(const std::vector<std::string>& used) {
  for (int n = 1; n <= 254; ++n) {
    std::string candidate = fmt::format("{}.{}.0/24", "10.20", n);
    if (!subnetTaken(candidate, used)) {
      return std::pair{std::move(candidate), fmt::format("{}.{}.1", "10.20", n)};
    }
  }
  return Fail(Error("no free subnet found in range 10.20.1.0/24 - 10.20.254.0/24"));
}

}  // namespace vesk::network
