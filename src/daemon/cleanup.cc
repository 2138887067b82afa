#include "daemon/cleanup.h"

#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <set>
#include <sstream>
#include <thread>

#include "container/container.h"
#include "container/network.h"
#include "container/record.h"
#include "name/registry.h"
#include "network/dns_servers.h"
#include "network/ip_command.h"
#include "network/ipam.h"
#include "network/iptables_client.h"
#include "system/process.h"
#include "util/files.h"
#include "util/process.h"
#include "volume/registry.h"

namespace vesk::daemon {
namespace {

void Say(std::string_view line) {
  fmt::print("{}", line);
  std::fflush(stdout);
}

// Names in a directory of the entries that are directories (dirs = true) or everything else; a
// symbolic link is never a directory here, whatever it points to.
Result<std::vector<std::string>> Entries(const std::string& dir, bool dirs) {
  std::error_code ec;
  std::vector<std::string> names;
  std::filesystem::directory_iterator it(dir, ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::error_code type_ec;
    const bool is_dir = it->symlink_status(type_ec).type() == std::filesystem::file_type::directory;
    if (is_dir == dirs) names.push_back(it->path().filename().string());
  }
  if (ec) return Fail(Error(ec.message()));
  std::sort(names.begin(), names.end());
  return names;
}

// Octal escapes of mountinfo fields (\040 for a space) turned back into bytes.
std::string Unescape(std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      int v = 0;
      const auto [end, ec] = std::from_chars(field.data() + i + 1, field.data() + i + 4, v, 8);
      if (ec == std::errc{} && end == field.data() + i + 4) {
        out += static_cast<char>(v);
        i += 3;
        continue;
      }
    }
    out += field[i];
  }
  return out;
}

// A decimal port number, or 0 for anything else (as the container's clean-up reads its ports).
int PortNumber(const std::string& text) {
  int v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  return ec == std::errc{} && end == text.data() + text.size() ? v : 0;
}

bool Dead(const std::string& id) {
  auto text = files::Read(fmt::format("{}/{}/{}.pid", container::kStateDir, id, id));
  if (!text) return true;
  int pid = 0;
  const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), pid);
  if (ec != std::errc{} || end != text->data() + text->size() || pid == 0) return true;
  // Only a live container init keeps its container: a recycled pid does not.
  return !system::IsContainerInit(pid);
}

// Whether text occurs in line as a whole path or the start of one: the next character must not
// continue a file name, so the root of container 1700000000-1 is not found in the line of
// container 1700000000-12.
bool MentionsPath(std::string_view line, std::string_view text) {
  for (auto at = line.find(text); at != std::string_view::npos; at = line.find(text, at + 1)) {
    const std::size_t next = at + text.size();
    if (next == line.size()) return true;
    const char c = line[next];
    const bool continues =
        std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '_' || c == '.';
    if (!continues) return true;
  }
  return false;
}

}  // namespace

std::vector<std::string> MountPointsMentioning(const std::string& text) {
  auto table = files::Read("/proc/self/mountinfo");
  if (!table) return {};
  return MountPointsIn(*table, text);
}

std::vector<std::string> MountPointsIn(const std::string& table, const std::string& text) {
  std::vector<std::string> points;
  std::istringstream lines(table);
  for (std::string line; std::getline(lines, line);) {
    // "ID PARENT DEV ROOT POINT OPTIONS [OPTIONAL...] - TYPE SOURCE SUPER": what the mount
    // table shows is source, point, type and both option lists; ROOT is not shown there.
    // Fields are separated by single spaces; the kernel escapes space, tab, line feed and
    // backslash in names, but not other white space, which a name may hold.
    std::vector<std::string> f;
    for (std::size_t at = 0; at <= line.size();) {
      const std::size_t space = std::min(line.find(' ', at), line.size());
      if (space > at) f.push_back(Unescape(std::string_view(line).substr(at, space - at)));
      at = space + 1;
    }
    if (f.size() < 7) continue;
    const auto dash = std::find(f.begin() + 6, f.end(), "-");
    if (dash == f.end()) continue;
    std::string shown = f[4] + " " + f[5];
    for (auto it = dash + 1; it != f.end(); ++it)
      shown += " " + *it;
    if (MentionsPath(shown, text)) points.push_back(f[4]);
  }
  std::sort(points.rbegin(), points.rend());
  return points;
}

void unmountAll(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0 && errno == ENOENT) return;
  for (const auto& point : MountPointsMentioning(path))
    umount2(point.c_str(), MNT_DETACH);
  umount2(path.c_str(), MNT_DETACH);
}

void cleanContainerResources(const std::string& id) {
  unmountAll(fmt::format("{}/{}", container::kRootsDir, id));
  const auto [host, peer] = container::vethNames(id);
  network::ipcmd::LinkDel(host);
  network::ipcmd::LinkDel(peer);
  auto registry = volume::LoadRegistry();
  if (registry && registry->Volumes) {
    for (const auto& v : *registry->Volumes)
      (void)volume::MarkVolumeUnused(v.Name, v.Path, id);
  }
  (void)name::UnregisterName(id);
}

void releaseContainerFromAllNetworks(const network::NetManager& manager, const std::string& id) {
  auto nets = manager.ListNetworks();
  if (!nets) return;
  for (const auto& n : *nets) {
    auto fresh = manager.GetNetwork(n.name);
    if (fresh && fresh->containers && fresh->containers->contains(id)) {
      (void)network::NewIPAM(manager).ReleaseIP(n.name, id);
    }
  }
}

void cleanRuntimeContainers() {
  auto ids = Entries(container::kStateDir, true);
  if (!ids) {
    if (files::Exists(container::kStateDir)) {
      Say(fmt::format("InitCleanUp: cannot read containers dir: {}\n", ids.error().message()));
    }
    return;
  }
  auto manager = network::NewNetworkManager();
  for (const auto& id : *ids) {
    if (!Dead(id)) continue;
    Say(fmt::format("InitCleanUp: removing dead container {}\n", id));
    // Its address, and with it its hosts line and DNS answer, would otherwise outlive it for ever
    // while its name goes free for another container.
    if (manager) releaseContainerFromAllNetworks(*manager, id);
    cleanContainerResources(id);
    (void)files::RemoveAll(fmt::format("{}/{}", container::kStateDir, id));
    (void)files::RemoveAll(fmt::format("{}/{}", container::kRootsDir, id));
  }
}

void cleanLibContainers() {
  auto ids = Entries(container::kRootsDir, true);
  if (!ids) return;
  auto manager = network::NewNetworkManager();
  if (!manager) return;
  for (const auto& id : *ids) {
    struct stat st {};
    const std::string state = fmt::format("{}/{}", container::kStateDir, id);
    if (lstat(state.c_str(), &st) == 0 || errno != ENOENT) continue;
    Say(fmt::format("InitCleanUp: removing orphaned lib container {}\n", id));
    releaseContainerFromAllNetworks(*manager, id);
    cleanContainerResources(id);
    (void)files::RemoveAll(fmt::format("{}/{}", container::kRootsDir, id));
  }
}

void cleanOrphanedMounts() {
  // Only what the daemon mounts itself goes: container roots and the mounts below them. A disk
  // mounted at /var/lib/vesk or under it (images, volumes) holds the daemon's data and stays.
  const std::string roots = std::string(container::kRootsDir) + "/";
  for (const auto& point : MountPointsMentioning("/var/lib/vesk")) {
    if (point.starts_with(roots)) umount2(point.c_str(), MNT_DETACH);
  }
}

void removeNetworkRules(const std::string& bridge, const std::string& subnet) {
  const std::vector<std::vector<std::string>> rules = {
      {"-t", "filter", "-D", "FORWARD", "-i", bridge, "-j", "ACCEPT"},
      {"-t", "filter", "-D", "FORWARD", "-o", bridge, "-j", "ACCEPT"},
      {"-t", "nat", "-D", "POSTROUTING", "-s", subnet, "!", "-o", bridge, "-j", "MASQUERADE"},
      {"-t", "nat", "-D", "POSTROUTING", "-d", subnet, "-j", "MASQUERADE"},
  };
  for (auto rule : rules) {
    rule.push_back("--wait");
    // Copies made by hand or by an older version go too; each run removes one.
    for (int copies = 0; copies < 8 && network::RunIPTables(rule); ++copies) {
    }
  }
}

void cleanForwards() {
  // What the surviving containers publish: "hostPort ip:containerPort".
  std::set<std::string> held;
  auto ids = Entries(container::kStateDir, true);
  for (const auto& id : ids ? *ids : std::vector<std::string>{}) {
    auto text = files::Read(fmt::format("{}/{}/container.json", container::kStateDir, id));
    if (!text) continue;
    auto record = container::DecodeRecord(*text);
    if (!record || record->IP.empty()) continue;
    for (const auto& port : record->Ports) {
      const auto colon = port.find(':');
      if (colon == std::string::npos) continue;
      held.insert(fmt::format("{} {}:{}", PortNumber(port.substr(0, colon)), record->IP,
                              PortNumber(port.substr(colon + 1))));
    }
  }
  auto listed = process::Output({"iptables", "-t", "nat", "-S", "VESK", "--wait"});
  if (!listed) return;
  std::istringstream lines(*listed);
  for (std::string line; std::getline(lines, line);) {
    // "-A VESK -p tcp -m tcp --dport 8080 -j DNAT --to-destination 10.88.0.2:80"
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string w; in >> w;)
      words.push_back(w);
    if (words.size() < 2 || words[0] != "-A" || words[1] != "VESK") continue;
    std::string dport, to;
    for (std::size_t i = 2; i + 1 < words.size(); ++i) {
      if (words[i] == "--dport") dport = words[i + 1];
      if (words[i] == "--to-destination") to = words[i + 1];
    }
    if (dport.empty() || to.empty()) continue;
    const auto colon = to.rfind(':');
    const std::string key = colon == std::string::npos
                                ? ""
                                : fmt::format("{} {}:{}", PortNumber(dport), to.substr(0, colon),
                                              PortNumber(to.substr(colon + 1)));
    if (held.contains(key)) continue;
    Say(fmt::format("InitCleanUp: removing stale port forward {} -> {}\n", dport, to));
    std::vector<std::string> del = {"-t", "nat", "-D", "VESK"};
    del.insert(del.end(), words.begin() + 2, words.end());
    del.push_back("--wait");
    (void)network::RunIPTables(del);
  }
}

void cleanNetworks() {
  auto entries = Entries(network::kNetworksDir, false);
  if (!entries) return;
  auto manager = network::NewNetworkManager();
  if (!manager) {
    Say(fmt::format("InitCleanUp: network manager: {}\n", manager.error().message()));
    return;
  }
  for (const auto& file : *entries) {
    if (!file.ends_with(".json")) continue;
    auto net = manager->GetNetwork(file.substr(0, file.size() - 5));
    if (!net) {
      Say(fmt::format("InitCleanUp: skipping network file {}: {}\n", file, net.error().message()));
      continue;
    }
    if ((net->containers && !net->containers->empty()) || net->name == "vesk0") continue;
    Say(fmt::format("InitCleanUp: removing unused network {}\n", net->name));
    network::StopDNS(net->name);
    // A port left on the bridge (the host end of a pair whose container is gone) would outlive
    // it, and so would the network's forwarding and masquerading rules.
    for (const auto& port : network::ipcmd::BridgePorts(net->name))
      network::ipcmd::LinkDel(port);
    network::ipcmd::LinkDel(net->name);
    removeNetworkRules(net->name, net->subnet);
    (void)files::RemoveAll(fmt::format("{}/{}", network::kNetworksDir, file));
  }
}

void InitCleanUp() {
  cleanRuntimeContainers();
  cleanLibContainers();
  cleanForwards();
  cleanOrphanedMounts();
  cleanNetworks();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

}  // namespace vesk::daemon
