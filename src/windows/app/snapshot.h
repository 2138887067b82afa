// The snapshot the page shows: rows built from an inventory, the load figures, and its JSON form
// with the keys in their fixed order and arrays that are never null. Ended containers are cards
// that never run ("ended", with how they ended as `end`/`endArg`, worded by the page in its
// language); running ones carry their health state.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/seams.h"
#include "desktop/inventory.h"

namespace vesk::app {

struct Card {
  std::string id, name, image, ports, ip, network;
  std::string cpu{}, mem{};  // "12%" of a core and "45 MiB" in use, for a running container
  bool running = false;
  /// The published TCP ports a browser on this machine reaches at http://localhost:PORT/ (those
  /// on every address or on loopback), in the order published.
  std::vector<int> links;
  /// An ended container: how it ended as the page words it, `end` one of "exit" (endArg its
  /// status), "signal" (endArg the signal's name), "stopped", "failed" (endArg the reason) or ""
  /// when not known.
  bool ended = false;
  std::string end, endArg;
  std::string health;  // "starting", "healthy", "unhealthy" or "" without a check
};

/// The page's words for an end as an inventory reports it (ContainerInfo::How): {end, endArg}.
std::pair<std::string, std::string> EndOf(const std::string& how);
struct ImgRow {
  std::string name, size;
};
struct VolRow {
  std::string name, path, used;
};
struct NetRow {
  std::string name, subnet, gateway;
  int count = 0;
};

struct Snap {
  std::vector<Card> containers;
  std::vector<ImgRow> images;
  std::vector<VolRow> volumes;
  std::vector<NetRow> networks;
  std::string theme = "dark";
  std::string lang = "ru";
  bool tray = false;
  bool daemon = false;
  std::string error;
  std::string cpu;
  std::string ram;
  std::string email;
  bool signedIn = false;
};

/// The four row lists of an inventory, in its order; running only when the daemon answered.
/// The host port of a published port ("[ADDRESS:]HOST:CONTAINER[/udp]") when it is TCP and
/// reached through localhost; nothing otherwise.
std::optional<int> LocalhostPort(const std::string& published);

void FillRows(Snap& s, const desktop::Inventory& inv, bool daemon);
/// {"containers":[…],…,"signedIn":false}
std::string SnapJSON(const Snap& s);

/// "%.1f / %.1f GB" of used and total memory in units of 2^30 bytes; "" without a figure.
std::string RamText(const std::optional<Memory>& m);

/// Each running container's CPU and memory figures from its cgroup counters in the inventory;
/// the CPU share needs the container's previous reading, so the first refresh shows memory only.
class UsageSampler {
 public:
  void Apply(Snap& s, const desktop::Inventory& inv, std::chrono::steady_clock::time_point now);

 private:
  std::map<std::string, std::pair<std::int64_t, std::chrono::steady_clock::time_point>> last_;
};

/// The previous processor sample; the first one gives no figure.
class CpuSampler {
 public:
  /// "%d%%" of the busy share since the previous sample, or "". A failed reading keeps the
  /// previous sample.
  std::string Next(const std::optional<Times>& t);

 private:
  bool haveSample_ = false;
  std::uint64_t lastIdle_ = 0;
  std::uint64_t lastTotal_ = 0;
};

}  // namespace vesk::app
