#include "daemon/cleanup.h"

#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <set>
#include <sstream>
#include <thread>

#include "build/build.h"
#include "cgroup/cgroup.h"
#include "container/container.h"
#include "container/leftovers.h"
#include "container/mount_table.h"
#include "container/record.h"
#include "network/dns_servers.h"
#include "network/ip_command.h"
#include "network/iptables_client.h"
#include "util/files.h"
#include "util/process.h"
#include "veskfile/file.h"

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

// A decimal port number, or 0 for anything else (as the container's clean-up reads its ports).
int PortNumber(const std::string& text) {
  int v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  return ec == std::errc{} && end == text.data() + text.size() ? v : 0;
}

}  // namespace

std::vector<std::string> MountPointsMentioning(const std::string& text) {
  return container::MountPointsMentioning(text);
}

std::vector<std::string> MountPointsIn(const std::string& table, const std::string& text) {
  return container::MountPointsIn(table, text);
}

void unmountAll(const std::string& path) {
  container::DetachAll(path);
}

void cleanRuntimeContainers() {
  auto ids = Entries(container::kStateDir, true);
  if (!ids) {
    if (files::Exists(container::kStateDir)) {
      Say(fmt::format("InitCleanUp: cannot read containers dir: {}\n", ids.error().message()));
    }
    return;
  }
  // Without a manager the addresses stay; everything else still goes.
  std::shared_ptr<network::NetManager> manager;
  if (auto made = network::NewNetworkManager()) {
    manager = std::make_shared<network::NetManager>(std::move(*made));
  }
  for (const auto& id : *ids) {
    if (container::InitAlive(id)) continue;
    Say(fmt::format("InitCleanUp: removing dead container {}\n", id));
    // Its address, and with it its hosts line and DNS answer, would otherwise outlive it for ever
    // while its name goes free for another container. Its record is not trusted: the start may
    // have died before it was whole.
    IgnoreError(container::Leftovers::ByID(id, manager).Release(), "clean-up is best effort");
  }
}

void cleanLibContainers() {
  auto ids = Entries(container::kRootsDir, true);
  if (!ids) return;
  auto made = network::NewNetworkManager();
  if (!made) return;
  auto manager = std::make_shared<network::NetManager>(std::move(*made));
  for (const auto& id : *ids) {
    struct stat st {};
    const std::string state = fmt::format("{}/{}", container::kStateDir, id);
    if (lstat(state.c_str(), &st) == 0 || errno != ENOENT) continue;
    Say(fmt::format("InitCleanUp: removing orphaned lib container {}\n", id));
    IgnoreError(container::Leftovers::ByID(id, manager).Release(), "clean-up is best effort");
  }
}

void cleanOrphanedMounts() {
  // Only what the daemon mounts itself goes: container roots and the mounts below them. A disk
  // mounted at /var/lib/vesk or under it (images, volumes) holds the daemon's data and stays.
  const std::string roots = std::string(container::kRootsDir) + "/";
  for (const auto& point : container::MountPointsMentioning("/var/lib/vesk")) {
    if (point.starts_with(roots)) umount2(point.c_str(), MNT_DETACH);
  }
}

void removeNetworkRules(const std::string& bridge, const std::string& subnet) {
  const std::vector<std::vector<std::string>> rules = {
      {"-t", "filter", "-D", "FORWARD", "-i", bridge, "-j", "ACCEPT"},
      {"-t", "filter", "-D", "FORWARD", "-o", bridge, "-j", "ACCEPT"},
      {"-t", "nat", "-D", "POSTROUTING", "-s", subnet, "!", "-o", bridge, "-j", "MASQUERADE"},
      {"-t", "nat", "-D", "POSTROUTING", "-d", subnet, "-j", "MASQUERADE"},
      {"-t", "filter", "-D", "FORWARD", "-i", bridge, "!", "-o", bridge, "-d",
       network::kSubnetsCIDR, "-j", "DROP"},
      {"-t", "filter", "-D", "FORWARD", "-o", bridge, "!", "-i", bridge, "-s",
       network::kSubnetsCIDR, "-j", "DROP"},
  };
  for (auto rule : rules) {
    rule.push_back("--wait");
    // Copies made by hand or by an older version go too; each run removes one.
    for (int copies = 0; copies < 8 && network::RunIPTables(rule); ++copies) {
    }
  }
}

namespace {

// A forward as "PROTOCOL ADDRESS HOST IP:PORT", the same from a record and from a listed rule.
std::string ForwardKey(const std::string& protocol, const std::string& address, int host,
                       const std::string& ip, int port) {
  return fmt::format("{} {} {} {}:{}", protocol, address, host, ip, port);
}

}  // namespace

void cleanForwards() {
  // What the surviving containers publish.
  std::set<std::string> held;
  auto ids = Entries(container::kStateDir, true);
  for (const auto& id : ids ? *ids : std::vector<std::string>{}) {
    auto text = files::Read(fmt::format("{}/{}/container.json", container::kStateDir, id));
    if (!text) continue;
    auto record = container::DecodeRecord(*text);
    if (!record || record->IP.empty()) continue;
    for (const auto& port : record->Ports) {
      const auto m = veskfile::ParsePort(port);
      if (!m) continue;
      held.insert(ForwardKey(m->protocol, m->address, m->host, record->IP, m->container));
    }
  }
  auto listed = process::Output({"iptables", "-t", "nat", "-S", "VESK", "--wait"});
  if (!listed) return;
  std::istringstream lines(*listed);
  for (std::string line; std::getline(lines, line);) {
    // "-A VESK [-d 127.0.0.1/32] -p tcp -m tcp --dport 8080 -j DNAT --to-destination 10.88.0.2:80"
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string w; in >> w;)
      words.push_back(w);
    if (words.size() < 2 || words[0] != "-A" || words[1] != "VESK") continue;
    std::string dport, to, protocol = "tcp", address = "0.0.0.0";
    for (std::size_t i = 2; i + 1 < words.size(); ++i) {
      if (words[i] == "--dport") dport = words[i + 1];
      if (words[i] == "--to-destination") to = words[i + 1];
      if (words[i] == "-p") protocol = words[i + 1];
      if (words[i] == "-d") address = words[i + 1].substr(0, words[i + 1].find('/'));
    }
    if (dport.empty() || to.empty()) continue;
    const auto colon = to.rfind(':');
    const std::string key = colon == std::string::npos
                                ? ""
                                : ForwardKey(protocol, address, PortNumber(dport),
                                             to.substr(0, colon), PortNumber(to.substr(colon + 1)));
    if (held.contains(key)) continue;
    Say(fmt::format("InitCleanUp: removing stale port forward {} -> {}\n", dport, to));
    std::vector<std::string> del = {"-t", "nat", "-D", "VESK"};
    del.insert(del.end(), words.begin() + 2, words.end());
    del.push_back("--wait");
    IgnoreError(network::RunIPTables(del), "clean-up is best effort");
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
    removeNetwork(net->name, net->subnet);
  }
}

// Groups no live container stands for: a daemon that died between a group's creation and the
// record, or one whose release never came. A live container adopted after a restart keeps its own.
void cleanGroups() {
  for (const auto& id : cgroup::ListGroups(cgroup::Host())) {
    if (container::InitAlive(id)) continue;
    IgnoreError(cgroup::Remove(cgroup::Host(), id), "clean-up is best effort");
  }
}

void removeNetwork(const std::string& bridge, const std::string& subnet) {
  network::StopDNS(bridge);
  // A port left on the bridge (the host end of a pair whose container is gone) would outlive
  // it, and so would the network's forwarding and masquerading rules.
  for (const auto& port : network::ipcmd::BridgePorts(bridge))
    network::ipcmd::LinkDel(port);
  network::ipcmd::LinkDel(bridge);
  removeNetworkRules(bridge, subnet);
  IgnoreError(files::RemoveAll(fmt::format("{}/{}.json", network::kNetworksDir, bridge)),
              "clean-up is best effort");
}

Status ComposeDownNetworks(Stream& out, const std::string& project,
                           const std::vector<std::string>& bridges) {
  auto manager = network::NewNetworkManager();
  if (!manager) return Fail(manager.error());
  for (const auto& bridge : bridges) {
    auto net = manager->GetNetwork(bridge);
    if (!net) continue;  // never made, or gone already
    const bool ours = net->labels && net->labels->contains(network::kIsolatedLabel) &&
                      net->labels->at(network::kIsolatedLabel) == project;
    if (!ours) continue;
    if (net->containers && !net->containers->empty()) {
      out.Print("Network {} is still in use\n", bridge);
      continue;
    }
    removeNetwork(net->name, net->subnet);
    out.Print("Network {} removed\n", bridge);
  }
  return {};
}

void InitCleanUp() {
  cleanRuntimeContainers();
  cleanLibContainers();
  cleanGroups();
  cleanForwards();
  cleanOrphanedMounts();
  build::CleanLeftovers();
  cleanNetworks();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

}  // namespace vesk::daemon
