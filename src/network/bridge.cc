// Bridge bring-up: the part of a network that lives in the kernel and is rebuilt on every start.
#include <openssl/evp.h>

#include <algorithm>

#include "network/ip_command.h"
#include "network/manager.h"
#include "network/netlink.h"
#include "network/subnet.h"

namespace vesk::network {

Result<std::pair<std::string, std::string>> NetManager::findFreeSubnet() const {
  return firstFreeSubnet(usedPrefixes(networksDir_));
}

bool NetManager::bridgeExists(const std::string& name) const {
  return ipcmd::LinkShow(name);
}

std::pair<std::string, std::string> bridgeLinkNames(const std::string& network) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(network.data(), network.size(), digest, &size, EVP_sha256(), nullptr);
  const std::string hex =
      fmt::format("{:02x}{:02x}{:02x}{:02x}", digest[0], digest[1], digest[2], digest[3]);
  return {"a" + hex, "b" + hex};
}

void deleteLink(const std::string& name) {
  if (name.empty() || name.size() >= 16) return;
  if (auto link = netlink::LinkByName(name); link) (void)netlink::DeleteLink(*link);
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
      (void)netlink::AddAddr(*bridge, address);
    }
  }
  (void)netlink::SetUp(*bridge);

  if (n.name == kDefaultNetwork) return setupNetworkIPTables(n.subnet, n.name);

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
      (void)netlink::SetMaster(*a, *bridge);
      (void)netlink::SetMaster(*b, *main_bridge);
      (void)netlink::SetUp(*a);
      (void)netlink::SetUp(*b);
    }
  }
  return setupNetworkIPTables(n.subnet, n.name);
}

}  // namespace vesk::network
