/*
 * Hands out and takes back container addresses on a network, and answers name lookups against the
 * network record. AllocateIP and ReleaseIP each load, change and save the record inside one
 * NetFilesWriter that lives only for that block. They touch the network's hosts file only after
 * that writer has ended, and a hosts failure prints a warning but leaves the saved record as it
 * is. ResolveContainer reads a snapshot instead and takes no writer.
 */
#include "network/ipam.h"

#include "hosts/hosts.h"
#include "network/print.h"

namespace vesk::network {
namespace {

// The lowest free host of the network's /24, recorded for the container, within the writer.
Result<std::string> Allocate(const NetFilesWriter& files, const std::string& network,
                             const std::string& containerID, const std::string& containerName,
                             const std::vector<std::string>& aliases) {
  auto n = files.Load(network);
  if (!n) return Fail(n.error());
  std::vector<std::string> parts;
  for (std::size_t start = 0;;) {
    const auto dot = n->gateway.find('.', start);
    parts.push_back(n->gateway.substr(start, dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  // A gateway without exactly three dots fails here; the pieces are not checked as numbers.
  if (parts.size() != 4) return Fail(Error("invalid gateway format"));
  const std::string base = fmt::format("{}.{}.{}", parts[0], parts[1], parts[2]);

  // Scans every recorded container for each candidate. A network without a containers map has
  // nothing taken.
  auto taken = [&](const std::string& ip) {
    if (!n->containers) return false;
    for (const auto& [id, c] : *n->containers) {
      if (c.ip == ip) return true;
    }
    return false;
  };
  std::string ip;
  // Only .2 to .254 are tried, lowest first: with .2 and .3 recorded, .4 is returned.
  for (int host = 2; host <= 254 && ip.empty(); ++host) {
    std::string candidate = fmt::format("{}.{}", base, host);
    if (!taken(candidate)) ip = std::move(candidate);
  }
  if (ip.empty()) return Fail(Error("no free IP addresses"));

  // Creates the map for the first container. Assigning by ID replaces an earlier record of the
  // same container, which frees its old address.
  auto& containers = n->containers ? *n->containers : n->containers.emplace();
  containers[containerID] = ContainerNetInfo{containerID, containerName, ip, aliases};
  if (auto saved = files.Save(*n); !saved) return Fail(Wrap(saved.error(), "save network config"));
  return ip;
}

}  // namespace

Result<std::string> IPAM::AllocateIP(const std::string& network, const std::string& containerID,
                                     const std::string& containerName,
                                     const std::vector<std::string>& aliases) const {
  std::string ip;
  {
    // The writer is a temporary that ends with this statement, before the hosts file is touched.
    auto allocated = Allocate(manager_.WriteFiles(), network, containerID, containerName, aliases);
    if (!allocated) return Fail(allocated.error());
    ip = std::move(*allocated);
  }
  // The hosts line is a convenience: its failure never undoes the allocation.
  if (!containerName.empty()) {
    auto hm = hosts::NewHostsManager(network);
    if (!hm) {
      Print("Warning: hosts manager: {}\n", hm.error().message());
    } else if (auto added = hm->AddContainer(ip, containerName, aliases); !added) {
      Print("Warning: add hosts entry: {}\n", added.error().message());
    }
  }
  return ip;
}

Status IPAM::ReleaseIP(const std::string& network, const std::string& containerID) const {
  // Copied before the erase, so the hosts line can still be removed after the writer's block has
  // ended.
  std::optional<ContainerNetInfo> removed;
  {
    const NetFilesWriter files = manager_.WriteFiles();
    auto n = files.Load(network);
    if (!n) return Fail(n.error());
    if (n->containers) {
      if (auto it = n->containers->find(containerID); it != n->containers->end()) {
        removed = it->second;
        n->containers->erase(it);
      }
    }
    if (auto saved = files.Save(*n); !saved) return saved;
  }
  if (removed && !removed->name.empty()) {
    // A hosts manager that cannot be made is passed over without a warning, unlike in AllocateIP.
    if (auto hm = hosts::NewHostsManager(network); hm) {
      if (auto gone = hm->RemoveContainer(removed->ip, removed->name); !gone) {
        Print("Warning: remove hosts entry: {}\n", gone.error().message());
      }
    }
  }
  return {};
}

std::optional<std::string> NetManager::ResolveContainer(const std::string& network,
                                                        std::string_view query) const {
  const std::shared_ptr<const Net> n = ReadFiles().Snapshot(network);
  if (!n || !n->containers) return std::nullopt;
  std::string_view host = query;
  if (host.ends_with('.')) host.remove_suffix(1);
  // A trailing dot is dropped, and the part before the first dot also matches: web.example. tries
  // both web.example and web.
  const std::string_view short_name = host.substr(0, host.find('.'));
  // All names are searched before any alias, so a container's name wins over another container's
  // alias. Between duplicates within one pass, the map's order decides.
  for (const auto& [id, c] : *n->containers) {
    if (!c.name.empty() && (c.name == host || c.name == short_name)) return c.ip;
  }
  for (const auto& [id, c] : *n->containers) {
    for (const auto& alias : c.aliases) {
      if (alias == host || alias == short_name) return c.ip;
    }
  }
  return std::nullopt;
}

}  // namespace vesk::network
