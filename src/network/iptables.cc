#include "network/iptables.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "network/iptables_client.h"
#include "network/manager.h"
#include "network/rule_batch.h"
#include "util/fd.h"

namespace vesk::network {
namespace {

// route_localnet (turned on for published ports on 127.0.0.1) also stops the kernel from treating
// packets for 127.0.0.0/8 that arrive from a neighbour as martians, which would open every
// loopback-only service of the host to the adjacent network. Such packets are dropped unless they
// belong to a connection the host itself opened or our DNAT made (published-port replies).
// clang-format off
const std::vector<std::string> kLoopbackGuard = {
    "!", "-i", "lo", "-d", "127.0.0.0/8",
    "-m", "conntrack", "!", "--ctstate", "RELATED,ESTABLISHED,DNAT",
    "-j", "DROP"};
// clang-format on

Status GuardLoopback(const IPTables& ipt) {
  // Each step tests before it changes, so a second run adds no second chain, rule or jump.
  auto chains = ipt.ListChains("filter");
  if (!chains) return Fail(chains.error());
  if (std::find(chains->begin(), chains->end(), kLoopbackChain) == chains->end()) {
    if (auto made = ipt.NewChain("filter", kLoopbackChain); !made) return made;
  }
  if (auto rule = ipt.AppendUnique("filter", kLoopbackChain, kLoopbackGuard); !rule) return rule;
  // The jump is tested anywhere in INPUT, so a jump that already sits lower down is left in place
  // rather than moved to the front.
  auto jump = ipt.Exists("filter", "INPUT", {"-j", kLoopbackChain});
  if (!jump) return Fail(jump.error());
  // First in INPUT, so that no earlier ACCEPT of the host's own rules lets such packets through.
  if (!*jump)
    return RunIPTables({"-t", "filter", "-I", "INPUT", "1", "-j", kLoopbackChain, "--wait"});
  return {};
}

}  // namespace

Status InitVeskNat() {
  auto ipt = IPTables::New();
  if (!ipt) return Fail(Errorf("failed to initialize iptables: {}", ipt.error().message()));
  auto chains = ipt->ListChains("nat");
  // A failed listing counts as a missing chain; NewChain then fails if the chain does exist.
  const bool exists = chains && std::find(chains->begin(), chains->end(), "VESK") != chains->end();
  if (!exists) {
    if (auto made = ipt->NewChain("nat", "VESK"); !made) {
      return Fail(Errorf("failed to create VESK chain: {}", made.error().message()));
    }
  }
  // PREROUTING covers packets that arrive from elsewhere, and OUTPUT covers those the host sends
  // itself, such as to a port published on 127.0.0.1.
  if (auto linked = ipt->AppendUnique("nat", "PREROUTING", {"-j", "VESK"}); !linked) {
    return Fail(Errorf("failed to link PREROUTING to VESK: {}", linked.error().message()));
  }
  if (auto linked = ipt->AppendUnique("nat", "OUTPUT", {"-j", "VESK"}); !linked) {
    return Fail(Errorf("failed to link OUTPUT to VESK: {}", linked.error().message()));
  }
  if (auto guarded = GuardLoopback(*ipt); !guarded) {
    return Fail(Errorf("failed to guard loopback: {}", guarded.error().message()));
  }
  return {};
}

Status NetManager::setupNetworkIPTables(const std::string& subnet,
                                        const std::string& bridge) const {
  if (!ipt_) return Fail(Error("iptables not initialized"));
  // A rule that cannot be added leaves that path closed; the network itself still works.
  (void)ipt_->AppendUnique("filter", "FORWARD", {"-i", bridge, "-j", "ACCEPT"});
  (void)ipt_->AppendUnique("filter", "FORWARD", {"-o", bridge, "-j", "ACCEPT"});
  (void)ipt_->AppendUnique("nat", "POSTROUTING",
                           {"-s", subnet, "!", "-o", bridge, "-j", "MASQUERADE"});
  (void)ipt_->AppendUnique("nat", "POSTROUTING", {"-d", subnet, "-j", "MASQUERADE"});
  // Succeeds whenever ipt_ is set, because the results of the appends above are discarded.
  return {};
}

Status NetManager::isolateNetwork(const std::string& bridge) const {
  if (!ipt_) return Fail(Error("iptables not initialized"));
  // Drops traffic between this bridge and any other address inside kSubnetsCIDR, in both
  // directions. Traffic within the bridge, and traffic to addresses outside that range, goes on to
  // later rules.
  const std::vector<std::vector<std::string>> rules = {
      {"-i", bridge, "!", "-o", bridge, "-d", std::string(kSubnetsCIDR), "-j", "DROP"},
      {"-o", bridge, "!", "-i", bridge, "-s", std::string(kSubnetsCIDR), "-j", "DROP"},
  };
  for (const auto& rule : rules) {
    // A failed presence test is treated as absent, and the rule is inserted. Position 1 puts it
    // ahead of the bridge ACCEPT rules that setupNetworkIPTables appends.
    auto there = ipt_->Exists("filter", "FORWARD", rule);
    if (there && *there) continue;
    std::vector<std::string> args = {"-t", "filter", "-I", "FORWARD", "1"};
    args.insert(args.end(), rule.begin(), rule.end());
    if (auto inserted = RunIPTables(args); !inserted) {
      return Fail(Wrap(inserted.error(), fmt::format("isolate network {}", bridge)));
    }
  }
  return {};
}

Status NetManager::PortForward(const std::string& ip, int hostPort, int containerPort) const {
  return AddPortForward(hostPort, ip, containerPort);
}

Status NetManager::PortForward(const std::string& ip, const Forward& fwd) const {
  return AddPortForward(fwd, ip);
}

namespace {

// "-t nat OP VESK [-d ADDRESS] -p PROTOCOL --dport HOST -j DNAT --to-destination IP:PORT".
std::vector<std::string> ForwardRule(const char* op, const std::string& address,
                                     const std::string& protocol, const std::string& hostPort,
                                     const std::string& to) {
  std::vector<std::string> rule = {"-t", "nat", op, "VESK"};
  if (address != "0.0.0.0") rule.insert(rule.end(), {"-d", address});
  rule.insert(rule.end(),
              {"-p", protocol, "--dport", hostPort, "-j", "DNAT", "--to-destination", to});
  return rule;
}

void RemoveRules(const std::string& address, const std::string& protocol,
                 const std::string& hostPort, const std::string& ip,
                 const std::string& containerPort) {
  // The -D rule must match the added one argument for argument, so the address, protocol and ports
  // must be the same as when it was added.
  IgnoreError(RunIPTables(ForwardRule("-D", address, protocol, hostPort, ip + ":" + containerPort)),
              "removing a forward that is not there is no failure");
  // Matched by the container's IP and port, not by the host port.
  IgnoreError(RunIPTables({"-t", "nat", "-D", "POSTROUTING", "-d", ip, "-p", protocol, "--dport",
                           containerPort, "-j", "MASQUERADE"}),
              "removing a rule that is not there is no failure");
}

}  // namespace

Status AddPortForward(const Forward& fwd, const std::string& ip) {
  return AppendRule(ForwardRule("-A", fwd.address, fwd.protocol, std::to_string(fwd.hostPort),
                                fmt::format("{}:{}", ip, fwd.containerPort)));
}

Status AddPortForward(int hostPort, const std::string& ip, int containerPort) {
  return AddPortForward(Forward{.hostPort = hostPort, .containerPort = containerPort}, ip);
}

void RemovePortForward(const Forward& fwd, const std::string& ip) {
  RemoveRules(fwd.address, fwd.protocol, std::to_string(fwd.hostPort), ip,
              std::to_string(fwd.containerPort));
}

void RemovePortForward(const std::string& hostPort, const std::string& ip,
                       const std::string& containerPort) {
  // Carries no address or protocol, so it removes only a TCP forward published on every address.
  RemoveRules("0.0.0.0", "tcp", hostPort, ip, containerPort);
}

bool IsPortFree(int port) {
  // Ports outside 0 to 65535 are reported free without a probe.
  if (port < 0 || port > 65535) return true;
  Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  // Any failure to probe counts as free: a socket that cannot be made, a refused connect, a
  // timeout or a pending error.
  if (!fd.valid()) return true;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A loopback connect may complete at once; that success means a listener is there.
  if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return false;
  if (errno != EINPROGRESS) return true;
  pollfd p{fd.get(), POLLOUT, 0};
  int ready;
  do {
    // Waits up to 100 ms per try, and EINTR restarts the full wait.
    ready = poll(&p, 1, 100);
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0) return true;
  int err = 0;
  socklen_t len = sizeof err;
  // POLLOUT alone does not mean connected. SO_ERROR holds the connect's result, such as
  // ECONNREFUSED when nothing listens.
  if (getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return true;
  return false;
}

}  // namespace vesk::network
