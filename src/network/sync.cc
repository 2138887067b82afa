// Start-up rebuild of the hosts files: /var/run does not survive a reboot, the records do.
#include "network/sync.h"

#include "hosts/hosts.h"
#include "network/print.h"

namespace vesk::network {

Status SyncAllHosts(const NetManager& manager) {
  auto networks = manager.ListNetworks();
  if (!networks) return Fail(networks.error());
  for (const auto& listed : *networks) {
    auto n = manager.GetNetwork(listed.name);
    if (!n) continue;
    auto hm = hosts::NewHostsManager(n->name);
    if (!hm) continue;
    std::map<std::string, hosts::ContainerInfo> containers;
    if (n->containers) {
      for (const auto& [id, c] : *n->containers)
        containers[id] = hosts::ContainerInfo{c.id, c.name, c.ip, c.aliases};
    }
    if (auto updated = hm->UpdateAllContainers(containers); !updated) {
      Print("Warning: failed to update hosts for {}: {}\n", n->name, updated.error().message());
    }
  }
  return {};
}

}  // namespace vesk::network
