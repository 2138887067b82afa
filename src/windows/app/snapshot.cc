/*
 * Turns an inventory read from the distribution into the page's snapshot rows, adds the load
 * figures and writes the whole as JSON. FillRows rebuilds every list from scratch and clears the
 * container cards, so UsageSampler::Apply must run after it to put cpu and mem on the new cards.
 * Both samplers keep their previous reading between calls, so each must be fed in sequence from
 * one loop.
 */
#include "app/snapshot.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "desktop/lang.h"

namespace vesk::app {
namespace {

// Joins with ", "; an empty list gives "". A leading empty part adds no separator, so {"", "a"}
// gives "a".
std::string Join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += ", ";
    out += p;
  }
  return out;
}

}  // namespace

std::optional<int> LocalhostPort(const std::string& published) {
  std::string_view text = published;
  if (const auto slash = text.find('/'); slash != std::string_view::npos) {
    // Any suffix other than exactly "/tcp" rejects the port, so "53:53/udp" gives nothing; no
    // suffix counts as TCP, and "8080:80" gives 8080.
    if (text.substr(slash) != "/tcp") return std::nullopt;
    text = text.substr(0, slash);
  }
  const auto last = text.rfind(':');
  if (last == std::string_view::npos) return std::nullopt;
  const auto first = text.find(':');
  std::string_view host = text.substr(0, last);
  if (first != last) {
    // WSL forwards Windows' localhost to the distribution's loopback and every-address listeners;
    // a port on one other address of the distribution is not reached that way.
    const std::string_view address = text.substr(0, first);
    if (address != "0.0.0.0" && !address.starts_with("127.")) return std::nullopt;
    host = text.substr(first + 1, last - first - 1);
  }
  // Five digits at most keeps the value within 99999, so the int cannot overflow before the range
  // check; an empty host, as in ":80", is rejected.
  if (host.empty() || host.size() > 5) return std::nullopt;
  int port = 0;
  for (const char ch : host) {
    if (ch < '0' || ch > '9') return std::nullopt;
    port = port * 10 + (ch - '0');
  }
  if (port < 1 || port > 65535) return std::nullopt;
  return port;
}

// "exit status 3" gives {"exit","3"}, "signal: killed" gives {"signal","killed"} and any "stopped
// (" text gives {"stopped",""}. Anything else, including every text with the died prefix, gives
// "failed" with the whole original text.
std::pair<std::string, std::string> EndOf(const std::string& how) {
  std::string_view text = how;
  constexpr std::string_view kDied = "process died immediately: ";
  if (text.empty()) return {"", ""};
  if (text.starts_with("stopped (")) return {"stopped", ""};
  const bool died = text.starts_with(kDied);
  if (died) text.remove_prefix(kDied.size());
  constexpr std::string_view kExit = "exit status ", kSignal = "signal: ";
  if (!died && text.starts_with(kExit)) return {"exit", std::string(text.substr(kExit.size()))};
  if (!died && text.starts_with(kSignal)) {
    return {"signal", std::string(text.substr(kSignal.size()))};
  }
  return {"failed", how};
}

void UsageSampler::Apply(Snap& s, const desktop::Inventory& inv,
                         std::chrono::steady_clock::time_point now) {
  // Readings go into a fresh map that replaces last_, so a container that is missing, stopped or
  // without a CPU counter this round starts over.
  decltype(last_) seen;
  for (Card& card : s.containers) {
    const auto use = inv.Usage.find(card.id);
    if (!card.running || use == inv.Usage.end()) continue;
    if (use->second.Memory) {
      card.mem = desktop::FormatBytes(static_cast<std::uint64_t>(*use->second.Memory));
    }
    if (!use->second.CpuNs) continue;
    const auto before = last_.find(card.id);
    // A figure needs an earlier reading, a later time and a counter that has not gone backwards;
    // otherwise only memory shows, but the new reading is still kept.
    if (before != last_.end() && now > before->second.second &&
        *use->second.CpuNs >= before->second.first) {
      const double used = static_cast<double>(*use->second.CpuNs - before->second.first);
      const double span = static_cast<double>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(now - before->second.second)
              .count());
      // Percent of one core, rounded half up: 1.5e9 ns of CPU over a 3e9 ns span gives 50%, and
      // two busy cores give 200%.
      card.cpu = fmt::format("{}%", static_cast<long long>(100 * used / span + 0.5));
    }
    seen[card.id] = {*use->second.CpuNs, now};
  }
  // Containers that ended are forgotten with their readings.
  last_ = std::move(seen);
}

void FillRows(Snap& s, const desktop::Inventory& inv, bool daemon) {
  s.containers.clear();
  for (const auto& c : inv.Containers) {
    std::vector<int> links;
    for (const auto& p : c.Ports) {
      if (const auto port = LocalhostPort(p)) links.push_back(*port);
    }
    auto [end, endArg] = c.Ended ? EndOf(c.How) : std::pair<std::string, std::string>{};
    // A card runs only when the daemon answered, the container has a pid and has not ended; ended
    // cards drop their health text.
    s.containers.push_back({.id = c.ID,
                            .name = c.Name,
                            .image = c.Image,
                            .ports = Join(c.Ports),
                            .ip = c.IP,
                            .network = c.Network,
                            .running = daemon && c.Pid > 0 && !c.Ended,
                            .links = std::move(links),
                            .ended = c.Ended,
                            .end = std::move(end),
                            .endArg = std::move(endArg),
                            .health = c.Ended ? "" : c.Health});
  }
  s.images.clear();
  for (const auto& i : inv.Images) {
    // A negative byte count shows as 0 instead of wrapping to a huge unsigned value.
    s.images.push_back(
        {.name = i.Name,
         .size = desktop::FormatBytes(static_cast<std::uint64_t>(i.Bytes < 0 ? 0 : i.Bytes))});
  }
  s.volumes.clear();
  for (const auto& v : inv.Volumes) {
    s.volumes.push_back({.name = v.Name, .path = v.Path, .used = Join(v.UsedBy)});
  }
  s.networks.clear();
  for (const auto& n : inv.Networks) {
    s.networks.push_back(
        {.name = n.Name, .subnet = n.Subnet, .gateway = n.Gateway, .count = n.Containers});
  }
}

std::string SnapJSON(const Snap& s) {
  using J = nlohmann::ordered_json;
  // Lists start as JSON arrays, so an empty one dumps as [] and not null; ordered_json keeps the
  // keys in insertion order.
  J containers = J::array(), images = J::array(), volumes = J::array(), networks = J::array();
  for (const auto& c : s.containers) {
    containers.push_back({{"id", c.id},
                          {"name", c.name},
                          {"image", c.image},
                          {"ports", c.ports},
                          {"ip", c.ip},
                          {"network", c.network},
                          {"cpu", c.cpu},
                          {"mem", c.mem},
                          {"running", c.running},
                          {"links", c.links},
                          {"ended", c.ended},
                          {"end", c.end},
                          {"endArg", c.endArg},
                          {"health", c.health}});
  }
  for (const auto& i : s.images)
    images.push_back({{"name", i.name}, {"size", i.size}});
  for (const auto& v : s.volumes) {
    volumes.push_back({{"name", v.name}, {"path", v.path}, {"used", v.used}});
  }
  for (const auto& n : s.networks) {
    networks.push_back(
        {{"name", n.name}, {"subnet", n.subnet}, {"gateway", n.gateway}, {"count", n.count}});
  }
  const J out = {
      {"containers", containers}, {"images", images}, {"volumes", volumes}, {"networks", networks},
      {"theme", s.theme},         {"lang", s.lang},   {"tray", s.tray},     {"daemon", s.daemon},
      {"error", s.error},         {"cpu", s.cpu},     {"ram", s.ram},       {"email", s.email},
      {"signedIn", s.signedIn}};
  // Invalid UTF-8 in any string is replaced, so dump does not throw.
  return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string RamText(const std::optional<Memory>& m) {
  if (!m || m->totalPhys == 0) return "";
  constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;
  // availPhys is capped at totalPhys, so the subtraction cannot wrap; 16 GiB in total with 4 GiB
  // available gives "12.0 / 16.0 GB".
  const std::uint64_t used = m->totalPhys - std::min(m->availPhys, m->totalPhys);
  return fmt::format("{:.1f} / {:.1f} GB", static_cast<double>(used) / kGiB,
                     static_cast<double>(m->totalPhys) / kGiB);
}

std::string CpuSampler::Next(const std::optional<Times>& t) {
  if (!t) return "";
  const std::uint64_t total = t->kernel + t->user;
  std::string text;
  // Kernel time includes idle, so busy time is span minus idle: totals 1000 then 2000 with idle
  // 600 then 1300 give (1000-700)*100/1000 = 30%, truncated. A total that did not grow gives ""
  // and avoids a division by zero.
  if (haveSample_ && total > lastTotal_) {
    const std::uint64_t span = total - lastTotal_;
    const std::uint64_t idle = t->idle - lastIdle_;
    text = fmt::format("{}%", (span - idle) * 100 / span);
  }
  haveSample_ = true;
  lastIdle_ = t->idle;
  lastTotal_ = total;
  return text;
}

}  // namespace vesk::app
