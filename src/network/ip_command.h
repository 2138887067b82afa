// The `ip` and `nsenter` command lines the daemon relies on, each run directly (no shell) through
// util/process.h and found on the search path. Commands whose output matters report it: a failed
// change carries the command's combined output as its error text.
//
// Fewer processes per start with the same commands' texts: `ip` inside a container's namespace is
// started from a thread that joined that namespace (setns on /proc/PID/ns/net; a child inherits
// its starting thread's namespace), which saves nsenter's own start; only when the namespace
// cannot be joined or `ip` cannot be started there does `nsenter -t PID -n ip ...` run, and its
// text is the answer. LinkDel asks in-process whether a name is in use (if_nametoindex) and
// deletes through the netlink client, so a name no link holds runs nothing (a stop's host end has
// usually gone with the container's namespace). NeighDel runs `ip neigh del` only when
// /proc/net/arp lists an entry for the address on the device.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "util/error.h"
#include "util/fd.h"

namespace vesk::network::ipcmd {

/// Standard output of `ip -4 route show`.
[[nodiscard]] Result<std::string> RouteShow4();
/// Whether `ip link show NAME` exits with status 0, i.e. the link exists.
[[nodiscard]] bool LinkShow(const std::string& name);
/// `ip link del NAME`: whether a link was removed (through the netlink client, or the command
/// exiting with status 0). Most callers ignore it; a start waits for the removal to settle only
/// when there was one.
bool LinkDel(const std::string& name);
/// `ip neigh del IP dev DEV`: forgets the link-layer address learnt for IP; nothing when none
/// (the command runs only when the neighbour table may list one).
void NeighDel(const std::string& ip, const std::string& dev);
/// Names of the links that are ports of the bridge (`ip -o link show master BRIDGE`); none when
/// the bridge is missing.
std::vector<std::string> BridgePorts(const std::string& bridge);

// Host side of a container's attachment.
/// `ip link add NAME type veth peer name PEER`, with `address PEER_MAC` after it when given.
[[nodiscard]] Status AddVethPair(const std::string& name, const std::string& peer,
                                 const std::string& peer_mac = "");
[[nodiscard]] Status SetMaster(const std::string& name, const std::string& bridge);
[[nodiscard]] Status SetUp(const std::string& name);
/// Moves a link into the network namespace of process `pid`.
[[nodiscard]] Status SetNetns(const std::string& name, int pid);

/// Runs `ip ARGS...` inside the network namespace of process `pid`, as `nsenter -t PID -n ip
/// ARGS...` does: started from a thread that joined the namespace, or through nsenter itself when
/// the namespace cannot be joined.
[[nodiscard]] Status InNetns(int pid, const std::vector<std::string>& ipArgs);
/// Runs `fn` on a thread that joined the network namespace of process `pid` (a netlink socket it
/// opens belongs to that namespace); false when the namespace cannot be joined or `fn` fails.
[[nodiscard]] bool RunInNetns(int pid, const std::function<bool()>& fn);
/// A new, empty network namespace, as a clone with CLONE_NEWNET would get, held by the returned
/// descriptor alone (made on a thread of its own; the process's namespace stays as it is).
[[nodiscard]] Result<Fd> NewNetns();
/// The argument vector that runs `cmd` in the mount, UTS, IPC, network and PID namespaces of
/// process `pid`, in its root and working directory; the caller runs it with its own output
/// streams and environment.
std::vector<std::string> ExecArgv(int pid, const std::vector<std::string>& cmd);
/// ExecArgv as the user uid and group gid (nsenter leaves no supplementary groups then).
std::vector<std::string> ExecArgvAs(int pid, std::int64_t uid, std::int64_t gid,
                                    const std::vector<std::string>& cmd);

}  // namespace vesk::network::ipcmd
