// NetManager: the network files under /var/lib/vesk/networks, the choice of subnets and the
// bring-up of bridges. No network is held in memory: every operation reads the files again.
// All managers of the process share one reader/writer lock over the network files (NetFilesLock);
// the hosts lock of package hosts is never taken while it is held.
#pragma once

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "network/iptables_client.h"
#include "network/net.h"
#include "util/error.h"

namespace vesk::network {

/// "network not found": a network file that does not exist. Compare with err.Is().
extern const Error& ErrNetworkNotFound;

/// The process-wide network-files lock shared by every NetManager.
std::shared_mutex& NetFilesLock();

class NetManager {
 public:
  /// A manager without a packet-filter client; rule operations fail with "iptables not
  /// initialized". NewNetworkManager makes the usable one.
  NetManager() = default;

  // Network files.
  [[nodiscard]] Status SaveConfig(const Net& n) const;
  /// Writes "<name>.json.tmp" and renames it over "<name>.json". The caller holds the write lock.
  [[nodiscard]] Status saveUnlocked(const Net& n) const;
  /// The caller holds the lock. A missing file is ErrNetworkNotFound.
  [[nodiscard]] Result<Net> loadConfig(const std::string& name) const;
  /// A private snapshot read under the read lock.
  [[nodiscard]] Result<Net> GetNetwork(const std::string& name) const;
  bool NetworkExists(const std::string& name) const;
  /// Every readable network file in file-name order; unreadable ones are skipped. No lock.
  [[nodiscard]] Result<std::vector<Net>> ListNetworks() const;
  [[nodiscard]] Result<std::vector<Net>> getAllNetworks() const;

  // Network lifecycle (lifecycle.cc).
  /// Makes vesk0 (subnet, file, bridge) on first start, brings its bridge back when missing,
  /// and starts its DNS server.
  [[nodiscard]] Status EnsureDefaultNetwork() const;
  /// Brings up every saved network other than vesk0 with its DNS server; failures are printed
  /// per network and never fail the whole.
  [[nodiscard]] Status RestoreNetworks() const;
  /// A new network with the next free subnet, its bridge joined to vesk0, rules and DNS.
  [[nodiscard]] Result<Net> CreateNetwork(const std::string& name) const;
  /// Finds the network's running DNS server or starts one, and sets the record's reference.
  [[nodiscard]] Status StartDNS(Net& n) const;

  // Subnets and bridges.
  /// The first free 10.20.N.0/24 and its gateway. No lock of its own.
  [[nodiscard]] Result<std::pair<std::string, std::string>> findFreeSubnet() const;
  bool bridgeExists(const std::string& name) const;
  /// Bridge, gateway address, up state, the veth pair to vesk0 and the rules of one network.
  [[nodiscard]] Status restoreNetwork(const Net& n) const;

  /// The address of the network's container whose name equals the query (one trailing dot
  /// dropped) or its first label; byte-exact. Looks at the network file on every call and
  /// decodes it again only when it changed (loadSnapshot).
  std::optional<std::string> ResolveContainer(const std::string& network,
                                              std::string_view query) const;
  /// The record in the network's file as loadConfig would decode it, or null on any failure.
  /// The caller holds the lock. A decoded record is kept process-wide and served again while
  /// the file has the same identity, size and times.
  std::shared_ptr<const Net> loadSnapshot(const std::string& name) const;

  // Packet filter (iptables.cc).
  /// The forwarding and masquerading rules of one network, each appended once.
  [[nodiscard]] Status setupNetworkIPTables(const std::string& subnet,
                                            const std::string& bridge) const;
  [[nodiscard]] Status PortForward(const std::string& ip, int hostPort, int containerPort) const;

  const std::string& networksDir() const { return networksDir_; }

 private:
  friend Result<NetManager> NewNetworkManager();
  std::string configPath(const std::string& name) const;

  std::string networksDir_ = kNetworksDir;
  std::optional<IPTables> ipt_;
};

/// Creates the packet-filter client and the networks directory.
[[nodiscard]] Result<NetManager> NewNetworkManager();

/// 1 to 15 bytes, an ASCII letter first, then ASCII letters, digits, "-" or "_".
[[nodiscard]] Status validNetworkName(const std::string& name);
/// The veth pair joining a network's bridge to vesk0: "a" and "b" followed by the first four
/// bytes of SHA-256(name) in hex.
std::pair<std::string, std::string> bridgeLinkNames(const std::string& network);
/// Deletes the link when it exists; names that cannot be links are ignored.
void deleteLink(const std::string& name);
/// "vesk-net-<Unix time in nanoseconds>".
std::string generateID();

}  // namespace vesk::network
