/*
 * Keeps one DNS server per network name in a process-wide map guarded by one mutex. StartDNS
 * reuses a running server or starts a new one on the gateway's port 53 that resolves names through
 * ResolveContainer; StopDNS stops and removes it.
 */
#include "network/dns_servers.h"

#include <map>
#include <memory>
#include <mutex>

#include "dns/dns.h"
#include "network/manager.h"

namespace vesk::network {
namespace {

// Never destroyed: servers keep answering until the process ends.
std::mutex& dnsMu() {
  static auto* mu = new std::mutex;
  return *mu;
}

std::map<std::string, std::shared_ptr<dns::DNS>>& dnsServers() {
  static auto* servers = new std::map<std::string, std::shared_ptr<dns::DNS>>;
  return *servers;
}

}  // namespace

Status NetManager::StartDNS(Net& n) const {
  if (n.gateway.empty()) return Fail(Error("network has no gateway for DNS"));
  std::lock_guard lock(dnsMu());
  auto& servers = dnsServers();
  // A stored server that has stopped running is replaced below.
  if (const auto it = servers.find(n.name); it != servers.end() && it->second->IsRunning()) {
    n.dns = it->second;
    return {};
  }
  // The callback holds its own copy of the manager and the network name, as the server may outlive
  // this call and this object.
  const NetManager self = *this;
  const std::string network = n.name;
  auto server = dns::NewDNS(n.gateway + ":53", [self, network](const std::string& name) {
    return self.ResolveContainer(network, name);
  });
  // A server that fails to start is not stored, so the next call tries again.
  if (auto started = server->Start(); !started) return started;
  servers[n.name] = server;
  n.dns = std::move(server);
  return {};
}

void StopDNS(const std::string& name) {
  std::lock_guard lock(dnsMu());
  auto& servers = dnsServers();
  if (const auto it = servers.find(name); it != servers.end()) {
    IgnoreError(it->second->Stop(), "the server is dropped either way");
    servers.erase(it);
  }
}

}  // namespace vesk::network
