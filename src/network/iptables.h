// The packet-filter rules veskd makes: the nat chain VESK that holds the port forwards (jumped to
// from PREROUTING and OUTPUT), the filter chain VESK-LOOPBACK that keeps the host's loopback
// private (jumped to first from INPUT: since route_localnet is on, it drops packets for
// 127.0.0.0/8 arriving on another interface than lo unless related, established or DNAT), the
// per-network forwarding and masquerading rules (NetManager::setupNetworkIPTables), and the
// host-port probe. A forward is TCP or UDP and matches one host address ("-d ADDRESS") or, for
// 0.0.0.0, any destination (the rule is then the same as ever). IPv4 only; no lock, each change is
// one `iptables` run, except that a forward's append may be joined with others that wait
// (rule_batch.h).
#pragma once

#include <string>

#include "util/error.h"

namespace vesk::network {

inline constexpr const char* kLoopbackChain = "VESK-LOOPBACK";

/// Creates the nat chain VESK when missing and links PREROUTING and OUTPUT to it once; then the
/// same for the loopback guard: its chain with its one rule, jumped to first from INPUT.
[[nodiscard]] Status InitVeskNat();
/// One published port as the rules see it.
struct Forward {
  std::string address = "0.0.0.0";  // the host address it is published on; 0.0.0.0: every one
  std::string protocol = "tcp";     // "tcp" or "udp"
  int hostPort = 0;
  int containerPort = 0;
};

/// Appends the DNAT rule of one published port to VESK (no presence test: twice is two rules).
[[nodiscard]] Status AddPortForward(const Forward& fwd, const std::string& ip);
/// The same for TCP on every address.
[[nodiscard]] Status AddPortForward(int hostPort, const std::string& ip, int containerPort);
/// Removes one copy of that rule, and a per-container masquerade rule if one exists.
void RemovePortForward(const Forward& fwd, const std::string& ip);
void RemovePortForward(const std::string& hostPort, const std::string& ip,
                       const std::string& containerPort);
/// True unless something accepts a TCP connection on 127.0.0.1:port within 100 ms.
bool IsPortFree(int port);

}  // namespace vesk::network
