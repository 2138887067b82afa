// How networks come into being: the default one at daemon start, named ones on demand, and the
// saved ones again after a restart.
#include "dns/dns.h"
#include "network/manager.h"
#include "network/print.h"

namespace vesk::network {

Status NetManager::EnsureDefaultNetwork() const {
  if (NetworkExists(kDefaultNetwork)) {
    auto n = GetNetwork(kDefaultNetwork);
    if (!n) return Fail(Errorf("cannot load main network config: {}", n.error().message()));
    // A bridge that survived (the daemon restarted on the same boot) is left as it is.
    if (!bridgeExists(n->name)) {
      if (auto restored = restoreNetwork(*n); !restored) {
        return Fail(Errorf("cannot restore main network bridge: {}", restored.error().message()));
      }
    }
  } else {
    auto subnet = findFreeSubnet();
    if (!subnet) return Fail(Errorf("cannot find free subnet: {}", subnet.error().message()));
    Net n;
    n.name = kDefaultNetwork;
    n.id = generateID();
    n.subnet = subnet->first;
    n.gateway = subnet->second;
    n.driver = "bridge";
    n.type = "bridge";
    n.created = NowCreated();
    if (auto saved = SaveConfig(n); !saved) {
      return Fail(Errorf("cannot save main network config: {}", saved.error().message()));
    }
    if (auto restored = restoreNetwork(n); !restored) {
      return Fail(Errorf("cannot create main network bridge: {}", restored.error().message()));
    }
  }
  auto n = GetNetwork(kDefaultNetwork);
  if (!n) return Fail(n.error());
  if (auto started = StartDNS(*n); !started) {
    return Fail(Wrap(started.error(), fmt::format("dns for {}", kDefaultNetwork)));
  }
  return {};
}

Result<Net> NetManager::CreateNetwork(const std::string& name,
                                      const std::map<std::string, std::string>& labels) const {
  if (auto valid = validNetworkName(name); !valid) return Fail(valid.error());
  Net n;
  {
    // The subnet search and the save are one transaction, so two creations never pick one
    // subnet.
    const NetFilesWriter files = WriteFiles();
    auto subnet = findFreeSubnet();
    if (!subnet) return Fail(subnet.error());
    n.name = name;
    n.id = generateID();
    n.subnet = subnet->first;
    n.gateway = subnet->second;
    n.driver = "bridge";
    n.type = "bridge";
    if (!labels.empty()) n.labels = labels;
    if (auto saved = files.Save(n); !saved) return Fail(saved.error());
  }
  // The file stays on failure: the next start retries it, or the clean-up removes it.
  if (auto restored = restoreNetwork(n); !restored) return Fail(restored.error());
  if (auto started = StartDNS(n); !started) return Fail(started.error());
  return n;
}

Status NetManager::RestoreNetworks() const {
  auto networks = getAllNetworks();
  if (!networks) return Fail(networks.error());
  for (auto& n : *networks) {
    if (n.name == kDefaultNetwork) continue;
    if (auto restored = restoreNetwork(n); !restored) {
      Print("failed to restore network {}: {}\n", n.name, restored.error().message());
    }
    if (!n.dns || !n.dns->IsRunning()) {
      Print("starting DNS for network {} at {}\n", n.name, n.gateway);
      if (auto started = StartDNS(n); !started) {
        Print("DNS failed for network {}: {}\n", n.name, started.error().message());
      }
    }
  }
  return {};
}

}  // namespace vesk::network
