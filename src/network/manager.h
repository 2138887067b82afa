// NetManager: the network files under /var/lib/vesk/networks, the choice of subnets and the
// bring-up of bridges. No network is held in memory: every operation reads the files again.
// All managers of the process share the network-files lock, held by the NetFilesReader and
// NetFilesWriter transactions (net_files.h) through which every file access goes.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "network/iptables.h"
#include "network/iptables_client.h"
#include "network/net.h"
#include "network/net_files.h"
#include "util/error.h"

namespace vesk::network {

class NetManager {
 public:
  /// A manager without a packet-filter client; rule operations fail with "iptables not
  /// initialized". NewNetworkManager makes the usable one.
  NetManager() = default;

  // Network files.
  /// Shared access to this manager's network files, for as long as the reader lives.
  NetFilesReader ReadFiles() const { return NetFilesReader(networksDir_); }
  /// Exclusive access to this manager's network files, for as long as the writer lives.
  NetFilesWriter WriteFiles() const { return NetFilesWriter(networksDir_); }
  /// Saves the record in a transaction of its own.
  [[nodiscard]] Status SaveConfig(const Net& n) const;
  /// A private snapshot, read in a transaction of its own. A missing file is ErrNetworkNotFound.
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
  /// A new network with the next free subnet, its bridge joined to vesk0, rules and DNS. A network
  /// labelled with kIsolatedLabel (a compose project's) is not joined to vesk0, and packets
  /// between it and any other network are dropped (isolateNetwork).
  [[nodiscard]] Result<Net> CreateNetwork(
      const std::string& name, const std::map<std::string, std::string>& labels = {}) const;
  /// Finds the network's running DNS server or starts one, and sets the record's reference.
  [[nodiscard]] Status StartDNS(Net& n) const;

  // Subnets and bridges.
  /// The first free 10.20.N.0/24 and its gateway. Reads the network files without a transaction
  /// of its own: CreateNetwork runs it inside its writer.
  [[nodiscard]] Result<std::pair<std::string, std::string>> findFreeSubnet() const;
  bool bridgeExists(const std::string& name) const;
  /// Bridge, gateway address, up state, the veth pair to vesk0 and the rules of one network.
  [[nodiscard]] Status restoreNetwork(const Net& n) const;

  /// The address of the network's container whose name equals the query (one trailing dot
  /// dropped) or its first label; byte-exact. Looks at the network file on every call and
  /// decodes it again only when it changed (NetFilesReader::Snapshot).
  std::optional<std::string> ResolveContainer(const std::string& network,
                                              std::string_view query) const;

  // Packet filter (iptables.cc).
  /// The forwarding and masquerading rules of one network, each appended once.
  [[nodiscard]] Status setupNetworkIPTables(const std::string& subnet,
                                            const std::string& bridge) const;
  /// Drops what passes between the bridge and any other network's subnet, ahead of the
  /// forwarding rules; each rule inserted once.
  [[nodiscard]] Status isolateNetwork(const std::string& bridge) const;
  [[nodiscard]] Status PortForward(const std::string& ip, int hostPort, int containerPort) const;
  [[nodiscard]] Status PortForward(const std::string& ip, const Forward& fwd) const;

  const std::string& networksDir() const { return networksDir_; }

 private:
  friend Result<NetManager> NewNetworkManager();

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
