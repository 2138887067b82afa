// Bridge bring-up: the part of a network that lives in the kernel and is rebuilt on every start.

#include <algorithm>

#include "network/ip_command.h"
#include "network/manager.h"
#include "network/netlink.h"
#include "network/subnet.h"
#include "util/sha256.h"

namespace vesk::network {

Result<std::pair<std::string, std::string>> NetManager::findFreeSubnet() const {
  return firstFreeSubnet(usedPrefixes(networksDir_));
}

bool NetManager::bridgeExists(const std::string& name) const {
  return ipcmd::LinkShow(name);
}

std::pair<std::string, std::string> bridgeLinkNames(const std::string& network) {
  // The first four bytes of the digest name the pair.
  const std::string hex = Sha256Hex(network).substr(0, 8);
  return {"a" + hex, "b" + hex};
}

void deleteLink(const std::string& name) {
  if (name.empty() || name.size() >= 16) return;
  if (auto link = netlink::LinkByName(name); link)
    IgnoreError(netlink::DeleteLink(*link), "a link that is already gone is what we want");
}

Status NetManager::restoreNetwork(const Net& n) const {
  auto bridge = netlink::LinkByName(n.name);
  if (!bridge) {
    if (auto added = netlink::AddBridge(n.name, 1500); !added) return added;
    bridge = netlink::LinkByName(n.name);
    if (!bridge) return Fail(bridge.error());
  }

  const std::string address = n.gateway + "/24";
  if (!parsePrefix(address)) return Fail(Errorf("invalid CIDR address: {}", address));
  // Listing and adding failures leave the bridge without its address; the network still comes
  // up and the next start tries again.
  if (auto addrs = netlink::IPv4Addrs(*bridge); addrs) {
    if (std::find(addrs->begin(), addrs->end(), address) == addrs->end()) {
      IgnoreError(netlink::AddAddr(*bridge, address),
                  "the check of the network's state reports a bridge without it");
    }
  }
  IgnoreError(netlink::SetUp(*bridge),
              "the check of the network's state reports a bridge that is down");

  if (n.name == kDefaultNetwork) return setupNetworkIPTables(n.subnet, n.name);
  if (n.labels && n.labels->contains(kIsolatedLabel)) {
    if (auto rules = setupNetworkIPTables(n.subnet, n.name); !rules) return rules;
    return isolateNetwork(n.name);
  }

  auto main_bridge = netlink::LinkByName(kDefaultNetwork);
  if (!main_bridge) return Fail(Error("vesk0 not found"));
  const auto [bridge_end, default_end] = bridgeLinkNames(n.name);
  // Older installations joined the bridges through a pair named after the network.
  deleteLink(n.name + "-veth0");
  if (!netlink::LinkByName(bridge_end)) {
    if (auto added = netlink::AddVeth(bridge_end, default_end); !added) return added;
    auto a = netlink::LinkByName(bridge_end);
    auto b = netlink::LinkByName(default_end);
    if (a && b) {
      IgnoreError(netlink::SetMaster(*a, *bridge),
                  "the pair only links this bridge to the default one; best effort");
      IgnoreError(netlink::SetMaster(*b, *main_bridge), "best effort, as above");
      IgnoreError(netlink::SetUp(*a), "best effort, as above");
      IgnoreError(netlink::SetUp(*b), "best effort, as above");
    }
  }
  return setupNetworkIPTables(n.subnet, n.name);
}

}  // namespace vesk::network
