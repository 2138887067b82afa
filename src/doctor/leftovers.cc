// What a daemon that died without clean-up leaves behind: a pid file naming no veskd, port
// forwards and veth links that no container owns any more, and saved networks whose bridge is
// gone while a daemon runs. A container owns what its state directory under run_dir names.

#include <set>
#include <sstream>

#include "doctor/checks.h"
#include "network/netlink.h"
#include "util/dir.h"
#include "util/files.h"
#include "util/process.h"

namespace vesk::doctor {
namespace {

constexpr std::string_view kRestart =
    "restart the daemon (veskd down, then veskd up), which brings every saved network's bridge up";

// IDs are the entry names under run_dir/containers. A missing or unreadable directory gives an
// empty set, and then every forward and link looks stale.
std::set<std::string> ContainerIDs(const Settings& s) {
  std::set<std::string> ids;
  if (auto entries = files::ListDir(s.run_dir + "/containers")) {
    for (auto& e : *entries)
      ids.insert(std::move(e.name));
  }
  return ids;
}

// Splits at any run of whitespace, so repeated spaces never produce empty words.
std::vector<std::string> Words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string w; in >> w;)
    out.push_back(w);
  return out;
}

}  // namespace

Check CheckPidFile(const Context& c) {
  const std::string name = "pid file";
  const std::string& file = c.settings.pid_file;
  auto text = files::Read(file);
  if (!text) {
    // A missing pid file matters only when a daemon answers and the check runs outside it. Inside
    // the daemon, or with no daemon, no pid file is fine.
    if (c.daemon_running && !c.settings.daemon_pid) {
      return Warn(name, fmt::format("a daemon answers but {} is missing", file),
                  "stop that daemon by its pid and start it again with veskd up, so veskd down "
                  "can stop it");
    }
    return Ok(name, fmt::format("no stale {}", file));
  }
  // daemon_pid is either the pid from the settings or one that PidFromFile accepted as a live
  // veskd. A file naming a dead or foreign process therefore reaches the failure below.
  if (c.daemon_pid) return Ok(name, fmt::format("{} names the running veskd", file));
  return Failed(name, fmt::format("{} names no running veskd: a crashed daemon left it", file),
                fmt::format("remove it (rm {}); veskd up writes it again", file));
}

Check CheckForwards(const Context& c) {
  const std::string name = "port forwards";
  process::Command cmd;
  cmd.argv = {"iptables", "--wait", "-t", "nat", "-S", "VESK"};
  cmd.timeout = std::chrono::seconds(10);
  auto listed = process::Run(cmd);
  // A failed run counts as no chain, whether the chain is missing or iptables could not start.
  if (!listed || !listed->ok()) {
    if (c.daemon_running) {
      return Failed(name, "the nat chain VESK is missing although the daemon runs",
                    "restart the daemon (veskd down, then veskd up), which makes the chain");
    }
    return Ok(name, "no nat chain VESK yet (veskd up makes it)");
  }
  // The addresses of containers that still have their state.
  const std::set<std::string> ids = ContainerIDs(c.settings);
  // An address counts as owned only when its container appears in a network record and still has a
  // state directory.
  std::set<std::string> owned;
  for (const auto& net : c.networks) {
    if (!net.containers) continue;
    for (const auto& [id, info] : *net.containers) {
      if (ids.contains(id)) owned.insert(info.ip);
    }
  }
  std::vector<std::string> stale;
  std::istringstream lines(listed->out);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("-A VESK ")) continue;
    const auto words = Words(line);
    for (std::size_t i = 0; i + 1 < words.size(); ++i) {
      if (words[i] != "--to-destination") continue;
      const std::string ip = words[i + 1].substr(0, words[i + 1].find(':'));
      if (!owned.contains(ip)) stale.push_back(line.substr(3));  // "VESK ..."
    }
  }
  if (!stale.empty()) {
    return Failed(
        name, fmt::format("{} forward(s) reach no container, first: {}", stale.size(), stale[0]),
        fmt::format("remove each with iptables -t nat -D {}", stale[0]));
  }
  return Ok(name, "every port forward belongs to a container");
}

Check CheckLinks(const Context& c) {
  const std::string name = "container links";
  auto listed = process::Output({"ip", "-o", "link", "show", "type", "veth"});
  // When ip fails, the check passes instead of failing.
  if (!listed) return Ok(name, "no veth links to check");
  std::set<std::string> bridges;
  for (const auto& net : c.networks)
    bridges.insert(net.name);
  const std::set<std::string> ids = ContainerIDs(c.settings);
  std::vector<std::string> stale;
  std::istringstream lines(*listed);
  for (std::string line; std::getline(lines, line);) {
    const auto words = Words(line);
    if (words.size() < 2) continue;
    // In ip -o output the second word is the name followed by "@peer:" or ":". For example,
    // "vabcdef12@if4:" gives "vabcdef12".
    std::string link = words[1].substr(0, words[1].find_first_of("@:"));
    std::string master;
    for (std::size_t i = 0; i + 1 < words.size(); ++i) {
      if (words[i] == "master") master = words[i + 1];
    }
    // A container's host end: "v" and the last 8 characters of its ID, a port of our bridge.
    if (!bridges.contains(master) || link.size() != 9 || link[0] != 'v') continue;
    const std::string tail = link.substr(1);
    bool owned = false;
    for (const auto& id : ids) {
      // For example, link vabcdef12 has tail abcdef12 and is owned by any state ID of at least 8
      // characters that ends in abcdef12.
      if (id.size() >= 8 && id.ends_with(tail)) owned = true;
    }
    if (!owned) stale.push_back(link);
  }
  if (!stale.empty()) {
    return Failed(name,
                  fmt::format("{} veth link(s) on our bridges belong to no container, first: {}",
                              stale.size(), stale[0]),
                  fmt::format("remove each with ip link del {}", stale[0]));
  }
  return Ok(name, "every veth link on our bridges belongs to a container");
}

Check CheckBridges(const Context& c) {
  const std::string name = "bridges";
  if (c.networks.empty()) return Ok(name, "no saved networks yet (veskd up makes vesk0)");
  std::vector<std::string> missing;
  for (const auto& net : c.networks) {
    auto link = network::netlink::LinkByName(net.name);
    // A bridge counts as missing when no link has the network's name or when that link is down.
    if (!link || !link->up()) missing.push_back(net.name);
  }
  if (missing.empty()) return Ok(name, "every saved network has its bridge up");
  // Without a daemon a missing bridge is expected, so the result stays OK and only gives the count
  // and the first network.
  if (!c.daemon_running) {
    return Ok(name, fmt::format("{} saved network(s) without a bridge until veskd up, first: {}",
                                missing.size(), missing[0]));
  }
  return Failed(name,
                fmt::format("network {} has no bridge up although the daemon runs", missing[0]),
                std::string(kRestart));
}

}  // namespace vesk::doctor
