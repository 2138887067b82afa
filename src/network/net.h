// The network record `Net` and its file format: one indented JSON file per network under
// /var/lib/vesk/networks, read by the daemon, the start-up clean-up and the Windows inventory.
// Values this system never sets (ip_range, options, labels, internal) are kept as read so that
// they survive a re-save.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace vesk::dns {
class DNS;
}

namespace vesk::network {

inline constexpr const char* kNetworksDir = "/var/lib/vesk/networks";
inline constexpr const char* kDefaultNetwork = "vesk0";
/// Go's zero time, the `created` of every network but the default one.
inline constexpr const char* kZeroTime = "0001-01-01T00:00:00Z";

struct ContainerNetInfo {
  std::string id;
  std::string name;  // may be empty
  std::string ip;    // dotted IPv4, no prefix length
  // Further names the network's DNS answers for it (a compose service's name and aliases);
  // written only when there are any, so a record without them reads and writes as before.
  std::vector<std::string> aliases{};

  bool operator==(const ContainerNetInfo&) const = default;
};

/// The label of a network that belongs to a compose project (its value: the project) and is
/// isolated from every other network.
inline constexpr const char* kIsolatedLabel = "vesk.compose.project";
/// Where every network's /24 is taken from.
inline constexpr const char* kSubnetsCIDR = "10.20.0.0/16";

struct Net {
  std::string name;
  std::string id;
  std::string type;
  std::string driver;
  std::string created = kZeroTime;  // canonical RFC 3339 text
  std::string subnet;
  std::string gateway;
  std::string ip_range;
  /// nullopt until the first allocation (written null), then a map (written {} when empty).
  std::optional<std::map<std::string, ContainerNetInfo>> containers;
  std::optional<std::map<std::string, std::string>> options;
  std::optional<std::map<std::string, std::string>> labels;
  bool internal = false;

  /// The running DNS server of the network, when one was started for this record; never
  /// written to or read from the file.
  std::shared_ptr<dns::DNS> dns;
};

std::string EncodeNet(const Net& n);
/// Go-style decoding: unknown keys ignored, missing ones left at their zero values, wrong types
/// and a `created` that is not RFC 3339 fail.
Result<Net> DecodeNet(std::string_view text);

/// The current local time as RFC 3339 with up to nine fraction digits (trailing zeros dropped)
/// and the zone offset, "Z" for UTC.
std::string NowCreated();
/// An RFC 3339 time stamp in the canonical form NowCreated writes; fails on anything else.
Result<std::string> CanonicalTime(std::string_view text);

}  // namespace vesk::network
