#include "container/network.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <sched.h>

#include <bit>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string_view>
#include <thread>

#include "container/list.h"
#include "container/record.h"
#include "network/ip_command.h"
#include "network/ipam.h"
#include "network/iptables.h"
#include "network/link_address.h"
#include "network/netlink.h"
#include "relay/relay.h"
#include "system/process.h"
#include "veskfile/file.h"

namespace vesk::container {
namespace {

using std::chrono::milliseconds;
namespace ipcmd = network::ipcmd;

constexpr milliseconds kRemovalSettle{50};
constexpr milliseconds kVerifyLimit{100};
constexpr milliseconds kVerifyEvery{5};

// A decimal number, or 0 for anything else.
int PortNumber(const std::string& text) {
  int v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  return ec == std::errc{} && end == text.data() + text.size() ? v : 0;
}

Result<int> PrefixLength(const std::string& cidr) {
  const auto slash = cidr.find('/');
  in_addr addr{};
  const int bits = slash == std::string::npos ? -1 : PortNumber(cidr.substr(slash + 1));
  if (slash == std::string::npos || inet_pton(AF_INET, cidr.substr(0, slash).c_str(), &addr) != 1 ||
      bits < 0 || bits > 32 || cidr.substr(slash + 1) != std::to_string(bits)) {
    return Fail(Errorf("invalid CIDR address: {}", cidr));
  }
  return bits;
}

// One `ip` command line in the container's network namespace, failing with the command line and
// what it printed.
Status InNamespace(const Container& c, const std::vector<std::string>& ipArgs) {
  auto done = ipcmd::InNetns(static_cast<int>(c.Pid), ipArgs);
  if (done) return {};
  std::string line = "[ip";
  for (const auto& a : ipArgs)
    line += " " + a;
  line += "]";
  return Fail(Errorf("nsenter {} failed: {}", line, done.error().message()));
}

// Whether the link steps that have a netlink form are made that way. The test suites set
// VESK_IP_COMMANDS=1 to have every step run its command, so that stand-ins for `ip` can make a
// step fail and show that its message and clean-up stay right.
bool NetlinkForms() {
  const char* only = std::getenv("VESK_IP_COMMANDS");
  return only == nullptr || std::string_view(only) != "1";
}

// `ip link set NAME up` through the netlink client, in the calling thread's namespace.
bool LinkUp(const std::string& name) {
  auto link = network::netlink::LinkByName(name);
  return link && network::netlink::SetUp(*link);
}

// `ip link set NAME master BRIDGE` through the netlink client.
bool Enslave(const std::string& name, const network::netlink::Link& bridge) {
  auto link = network::netlink::LinkByName(name);
  return link && network::netlink::SetMaster(*link, bridge);
}

// `ip link set NAME netns PID` through the netlink client.
bool MoveInto(const std::string& name, int pid) {
  auto link = network::netlink::LinkByName(name);
  return link && network::netlink::SetNetnsPid(*link, pid);
}

// Tells the neighbours on the bridge the container's hardware address for its IPv4 address, from
// inside its namespace (there is no command form: the packet is sent in-process either way). The
// bridge forwards only once the host end's port is enabled, which the kernel does a moment after
// the pair's carrier comes on, together with marking the host end running; so that is waited for,
// briefly. Best effort: a neighbour that misses it learns the address when it next asks.
void Announce(const Container& c, const std::string& peer) {
  if (!c.HostVeth.empty()) {
    const auto deadline = std::chrono::steady_clock::now() + kVerifyLimit;
    for (;;) {
      auto host = network::netlink::LinkByName(c.HostVeth);
      if (!host || (host->flags & IFF_RUNNING) != 0) break;
      if (std::chrono::steady_clock::now() >= deadline) break;
      std::this_thread::sleep_for(milliseconds(1));
    }
  }
  (void)ipcmd::RunInNetns(static_cast<int>(c.Pid), [&] {
    return network::lladdr::Announce(peer, c.ContainerIP).has_value();
  });
}

}  // namespace

std::pair<std::string, std::string> vethNames(const std::string& id) {
  const std::string suffix = id.size() > 8 ? id.substr(id.size() - 8) : id;
  return {"v" + suffix, "e" + suffix};
}

Status SetupNetwork(Container& c, const NetworkConfig& config) {
  if (!c.NetworkManager) return Fail(Error("network manager is not initialized"));
  const std::string net = networkName(c);
  auto bridge = network::netlink::LinkByName(net);
  if (!bridge) return Fail(Errorf("bridge {} not found: {}", net, bridge.error().message()));
  if (!bridge->up()) {
    if (auto up = network::netlink::SetUp(*bridge); !up) {
      return Fail(Errorf("failed to set bridge up: {}", up.error().message()));
    }
  }
  auto ip = network::NewIPAM(*c.NetworkManager).AllocateIP(net, c.ID, c.Name, c.Aliases);
  if (!ip) return Fail(Errorf("failed to allocate IP: {}", ip.error().message()));
  c.IP = *ip;
  c.ContainerIP = *ip;
  // The host may still know the link-layer address of the container that held this address
  // before; until that entry ages out (half a minute and more) its packets, the published ports'
  // among them, would go to a MAC address nobody has.
  ipcmd::NeighDel(*ip, net);

  const auto [host, peer] = vethNames(c.ID);
  // The container's end carries a hardware address derived from its IPv4 address, the same on
  // every way the pair is made below: a restarted container that gets its address again keeps
  // the hardware address its neighbours know (network/link_address.h).
  const std::string mac = network::lladdr::ForIPv4(*ip);
  // Links left by an earlier container with the same suffix go first. The pause lets such a
  // removal settle before a pair of the same names is made, so it is taken only when `ip link
  // del` removed something; a name the kernel knows no link by needs no command at all.
  bool removed = false;
  for (const std::string& name : {host, peer}) {
    if (ipcmd::LinkDel(name)) removed = true;
  }
  if (removed) std::this_thread::sleep_for(kRemovalSettle);
  // The pair, and below its host end's up state, are made through the netlink client; only when
  // that fails does the command run, whose answer and text are then the step's. The container's
  // end is made directly in a network namespace made now for the init, which joins it instead of
  // making its own: moving a link between namespaces holds the kernel's link lock while it waits
  // for every pending RCU callback (about 30 ms here), and every other start's link change,
  // namespace and address wait behind it. When no namespace can be made, or the pair not into
  // it, both ends are made here and the container's end moves in after the start, as before.
  if (NetlinkForms()) {
    if (auto ns = ipcmd::NewNetns();
        ns && network::netlink::AddVethInto(host, peer, ns->get(), mac)) {
      c.Netns = std::make_shared<const Fd>(std::move(*ns));
      c.PeerInside = true;
    }
  }
  if (!c.PeerInside && (!NetlinkForms() || !network::netlink::AddVeth(host, peer, mac))) {
    if (auto made = ipcmd::AddVethPair(host, peer, mac); !made) {
      return Fail(Errorf("failed to create veth pair: {}", made.error().message()));
    }
  }
  // Recorded at once, so the clean-up of a start failing below deletes the pair.
  c.HostVeth = host;
  c.PeerName = peer;
  if (!NetlinkForms() || !Enslave(host, *bridge)) {
    if (auto m = ipcmd::SetMaster(host, net); !m) {
      return Fail(Errorf("failed to attach host veth to bridge: {}", m.error().message()));
    }
  }
  if (!NetlinkForms() || !LinkUp(host)) {
    if (auto up = ipcmd::SetUp(host); !up) {
      return Fail(Errorf("failed to set host veth up: {}", up.error().message()));
    }
  }

  for (const auto& port : config.Ports) {
    const auto mapping = veskfile::ParsePort(port);
    if (!mapping) continue;
    auto fwd = c.NetworkManager->PortForward(c.IP, ForwardOf(*mapping));
    if (fwd) fwd = HoldListener(c, *mapping);
    if (!fwd) return Fail(Errorf("failed to forward port {}: {}", port, fwd.error().message()));
  }
  return {};
}

network::Forward ForwardOf(const veskfile::PortMapping& m) {
  return {m.address, m.protocol, m.host, m.container};
}

Status HoldListener(const Container& c, const veskfile::PortMapping& m) {
  // UDP needs none: a datagram not caught by the rules has no connection to relay.
  if (m.protocol != "tcp") return {};
  return relay::Hold(c.ID, {m.address, m.host, c.IP, m.container});
}

std::vector<std::string> AdoptListeners() {
  std::vector<std::string> problems;
  for (const auto& c : ListContainers()) {
    if (c.IP.empty() || !InitAlive(c.ID)) continue;
    for (const auto& port : c.Ports) {
      const auto mapping = veskfile::ParsePort(port);
      if (!mapping) continue;
      if (auto held = HoldListener(c, *mapping); !held) {
        problems.push_back(
            fmt::format("container {} port {}: {}", shortID(c.ID), port, held.error().message()));
      }
    }
  }
  return problems;
}

Status AttachNetwork(Container& c) {
  // The pid may have been recycled if the process ended: only a container init counts as alive.
  if (!system::IsContainerInit(static_cast<pid_t>(c.Pid))) {
    return Fail(Errorf("container process {} is dead: {}", c.Pid, ErrnoText(ESRCH)));
  }
  if (!c.NetworkManager) return Fail(Error("network manager is not initialized"));
  auto net = c.NetworkManager->GetNetwork(networkName(c));
  if (!net) return Fail(Errorf("failed to get network config: {}", net.error().message()));
  if (c.ContainerIP.empty()) return Fail(Error("container IP not allocated"));
  const std::string peer = c.PeerName.empty() ? vethNames(c.ID).second : c.PeerName;
  if (!c.PeerInside && (!NetlinkForms() || !MoveInto(peer, static_cast<int>(c.Pid)))) {
    if (auto moved = ipcmd::SetNetns(peer, static_cast<int>(c.Pid)); !moved) {
      return Fail(Errorf("failed to move interface to container: {}", moved.error().message()));
    }
  }
  auto prefix = PrefixLength(net->subnet);
  if (!prefix)
    return Fail(Errorf("invalid subnet in network config: {}", prefix.error().message()));

  // A step with a netlink form is made that way from inside the namespace; only when that fails
  // does its command run there, whose answer and text are then the step's.
  struct Step {
    std::vector<std::string> args;
    const char* message;
    std::function<bool()> direct;
  };
  const std::string cidr = fmt::format("{}/{}", c.ContainerIP, *prefix);
  const Step steps[] = {
      {{"addr", "add", cidr, "dev", peer},
       "failed to add IP: {}",
       [&] {
         auto link = network::netlink::LinkByName(peer);
         return link && network::netlink::AddAddr(*link, cidr);
       }},
      {{"link", "set", peer, "up"}, "failed to set eth up: {}", [&] { return LinkUp(peer); }},
      {{"link", "set", "lo", "up"}, "failed to set lo up: {}", [] { return LinkUp("lo"); }},
      {{"route", "add", "default", "via", net->gateway},
       "failed to add default route: {}",
       [&] { return network::netlink::AddDefaultRoute(net->gateway).has_value(); }},
  };
  // The direct forms run one after the other on one thread that entered the namespace once, up
  // to the first that fails, followed by the first look at the link table; from a failed one on,
  // each step goes its own way as below.
  const auto listed = [&] { return network::netlink::LinkByName(peer).has_value(); };
  std::size_t made = 0;
  bool shown_at_once = false;
  const bool entered = NetlinkForms() && ipcmd::RunInNetns(static_cast<int>(c.Pid), [&] {
                         while (made < std::size(steps) && steps[made].direct())
                           ++made;
                         shown_at_once = made == std::size(steps) && listed();
                         return true;
                       });
  for (std::size_t i = made; i < std::size(steps); ++i) {
    const auto& step = steps[i];
    const bool failed_just_now = entered && i == made;
    if (!failed_just_now && NetlinkForms() &&
        ipcmd::RunInNetns(static_cast<int>(c.Pid), step.direct)) {
      continue;
    }
    if (auto done = InNamespace(c, step.args); !done) {
      return Fail(Error(fmt::format(fmt::runtime(step.message), done.error().message())));
    }
  }
  if (shown_at_once) {
    Announce(c, peer);
    return {};
  }
  // The interface is checked again until it shows, every few milliseconds and for at most the
  // 100 ms that a fixed pause used to give it; only the last failure is reported. The kernel's
  // link table is asked first from inside the namespace; only when it does not list the link does
  // `ip link show` run, whose text a failure reports.
  const auto deadline = std::chrono::steady_clock::now() + kVerifyLimit;
  for (;;) {
    bool shown_now = NetlinkForms() && ipcmd::RunInNetns(static_cast<int>(c.Pid), listed);
    if (!shown_now) {
      auto shown = InNamespace(c, {"link", "show", peer});
      if (!shown && std::chrono::steady_clock::now() >= deadline) {
        return Fail(Errorf("eth verification failed: {}", shown.error().message()));
      }
      shown_now = shown.has_value();
    }
    if (shown_now) {
      Announce(c, peer);
      return {};
    }
    std::this_thread::sleep_for(kVerifyEvery);
  }
}

Status AttachNetworkAhead(const Container& c) {
  if (!c.Netns || !c.PeerInside) {
    return Fail(Error("the container's network namespace was not made beforehand"));
  }
  if (!c.NetworkManager) return Fail(Error("network manager is not initialized"));
  auto net = c.NetworkManager->GetNetwork(networkName(c));
  if (!net) return Fail(Errorf("failed to get network config: {}", net.error().message()));
  auto prefix = PrefixLength(net->subnet);
  if (!prefix)
    return Fail(Errorf("invalid subnet in network config: {}", prefix.error().message()));
  const std::string cidr = fmt::format("{}/{}", c.ContainerIP, *prefix);
  const std::string peer = c.PeerName;
  std::string failed = "join the namespace";
  try {
    std::thread([&] {
      if (setns(c.Netns->get(), CLONE_NEWNET) != 0) return;
      auto link = network::netlink::LinkByName(peer);
      if (!link || !network::netlink::AddAddr(*link, cidr)) {
        failed = "add IP " + cidr;
      } else if (!LinkUp(peer)) {
        failed = "set eth up";
      } else if (!LinkUp("lo")) {
        failed = "set lo up";
      } else if (!network::netlink::AddDefaultRoute(net->gateway)) {
        failed = "add default route via " + net->gateway;
      } else {
        failed.clear();
      }
    }).join();
  } catch (const std::system_error&) {
    failed = "start a thread";
  }
  if (!failed.empty()) return Fail(Errorf("failed to {}", failed));
  return {};
}

namespace {

// The record's own manager, made when a record read back from a file has none.
void EnsureManager(Container& c) {
  if (c.NetworkManager) return;
  if (auto made = network::NewNetworkManager()) {
    c.NetworkManager = std::make_shared<network::NetManager>(std::move(*made));
  }
}

}  // namespace

void RemoveForwards(Container& c) {
  if (c.IP.empty()) return;
  EnsureManager(c);
  for (const auto& port : c.Ports) {
    const auto mapping = veskfile::ParsePort(port);
    if (!mapping) continue;
    network::RemovePortForward(ForwardOf(*mapping), c.IP);
  }
}

void ReleaseAddress(Container& c) {
  if (c.IP.empty()) return;
  EnsureManager(c);
  if (c.NetworkManager) {
    IgnoreError(network::NewIPAM(*c.NetworkManager).ReleaseIP(networkName(c), c.ID),
                "clean-up is best effort");
  }
}

void ReleaseAddressEverywhere(const network::NetManager& manager, const std::string& id) {
  auto nets = manager.ListNetworks();
  if (!nets) return;
  for (const auto& n : *nets) {
    auto fresh = manager.GetNetwork(n.name);
    if (fresh && fresh->containers && fresh->containers->contains(id)) {
      IgnoreError(network::NewIPAM(manager).ReleaseIP(n.name, id), "clean-up is best effort");
    }
  }
}

Status CleanupNetwork(Container& c) {
  if (c.IP.empty()) return {};
  // The forwards go before the address: once released, the address may be given to a starting
  // container whose forwards must not be the ones removed here.
  RemoveForwards(c);
  ReleaseAddress(c);
  if (!c.HostVeth.empty()) ipcmd::LinkDel(c.HostVeth);
  return {};
}

}  // namespace vesk::container
