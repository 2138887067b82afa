// Who holds a host port: the sockets of the host's network namespace as /proc/net lists them
// (TCP listeners, bound UDP sockets, IPv4 and the IPv6 ones that take IPv4 too), and the process
// whose descriptor table holds such a socket. A published port on one address clashes with a
// socket on that address or on every address; one on every address clashes with any. Also the
// test of whether an address is one of this host's. Read on every call; nothing is kept.
#pragma once

#include <optional>
#include <string>

namespace vesk::network {

struct PortHolder {
  int pid = 0;          // 0 when no process could be named (another namespace, no access)
  std::string process;  // its command name, from /proc/PID/comm
};

/// The holder of a socket that takes `protocol` ("tcp" or "udp") traffic for address:port,
/// address "0.0.0.0" meaning every address; nothing when no socket does.
std::optional<PortHolder> FindPortHolder(const std::string& address, const std::string& protocol,
                                         int port);

/// The same over given texts of /proc/net/tcp (or udp) and tcp6 (udp6): the socket's inode.
std::optional<unsigned long> FindSocket(const std::string& v4, const std::string& v6,
                                        const std::string& address, bool tcp, int port);

/// True for 0.0.0.0, every loopback address and every IPv4 address of an interface of this
/// host's network namespace.
bool IsLocalAddress(const std::string& address);

}  // namespace vesk::network
