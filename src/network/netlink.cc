/*
 * Thin wrappers that turn each link, address and route operation into one rtnetlink request
 * through libnl. Every exported function opens its own socket with Open, builds a libnl object
 * describing the change, sends it, and lets the unique_ptr aliases release the socket and objects
 * on every return path, so no state survives a call. Names and addresses are checked or parsed
 * before the socket is opened. Every libnl failure is turned by NlError into an Error whose text
 * names the operation and its subject. The listing functions fetch a full address dump through
 * ForEachAddr and filter it in memory.
 */
#include "network/netlink.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netlink/addr.h>
#include <netlink/cache.h>
#include <netlink/errno.h>
#include <netlink/netlink.h>
#include <netlink/route/addr.h>
#include <netlink/route/link.h>
#include <netlink/route/link/bridge.h>
#include <netlink/route/link/veth.h>
#include <netlink/route/nexthop.h>
#include <netlink/route/route.h>
#include <netlink/socket.h>
#include <unistd.h>

#include <memory>

namespace vesk::network::netlink {
namespace {

// libnl reports failures as negative NLE_* codes with texts of its own, not errno values.
Error NlError(std::string_view op, const std::string& subject, int code) {
  // The sign is dropped before nl_geterror, so a negative code and its positive form give the same
  // text. With no subject the text reads like "netlink connect: ...".
  if (subject.empty()) return Errorf("netlink {}: {}", op, nl_geterror(code < 0 ? -code : code));
  return Errorf("netlink {} {}: {}", op, subject, nl_geterror(code < 0 ? -code : code));
}

// Deleters for the unique_ptr aliases below. Each hands its libnl object back through the
// library's own free or put call, so an early return never leaks a socket, link, address or cache.
struct SocketFree {
  void operator()(nl_sock* s) const { nl_socket_free(s); }
};
struct LinkPut {
  void operator()(rtnl_link* l) const { rtnl_link_put(l); }
};
struct AddrPut {
  void operator()(rtnl_addr* a) const { rtnl_addr_put(a); }
};
struct NlAddrPut {
  void operator()(nl_addr* a) const { nl_addr_put(a); }
};
struct CacheFree {
  void operator()(nl_cache* c) const { nl_cache_free(c); }
};

using Socket = std::unique_ptr<nl_sock, SocketFree>;
using LinkPtr = std::unique_ptr<rtnl_link, LinkPut>;
using AddrPtr = std::unique_ptr<rtnl_addr, AddrPut>;
using NlAddrPtr = std::unique_ptr<nl_addr, NlAddrPut>;
using CachePtr = std::unique_ptr<nl_cache, CacheFree>;

// libnl copies a link name into a fixed IFNAMSIZ buffer and would silently cut a longer one;
// refuse it the way the kernel refuses names it cannot hold.
Status CheckName(std::string_view op, const std::string& name) {
  // IFNAMSIZ counts the terminating zero, so with Linux's value of 16 a name may have at most 15
  // characters. "vesk-br-0123456" passes; one more character fails, and so does an empty name.
  if (name.empty() || name.size() >= IFNAMSIZ) {
    return Fail(Errorf("netlink {} {}: invalid link name", op, name));
  }
  return {};
}

Result<Socket> Open() {
  // A fresh socket is made for each call. If connecting fails, returning destroys sock and frees
  // it.
  Socket sock(nl_socket_alloc());
  if (!sock) return Fail(Error("netlink socket: out of memory"));
  // NETLINK_ROUTE is the netlink family that carries links, addresses and routes.
  if (const int err = nl_connect(sock.get(), NETLINK_ROUTE); err < 0) {
    return Fail(NlError("connect", "", err));
  }
  return sock;
}

// "address/len" from an address object; nl_addr2str would drop "/32" and "/128".
std::string AddrText(rtnl_addr* a) {
  // An address with no local part renders as "", and both listing callers skip it.
  nl_addr* local = rtnl_addr_get_local(a);
  if (local == nullptr) return "";
  const int family = nl_addr_get_family(local);
  char text[INET6_ADDRSTRLEN] = {};
  if (inet_ntop(family, nl_addr_get_binary_addr(local), text, sizeof text) == nullptr) return "";
  return fmt::format("{}/{}", text, rtnl_addr_get_prefixlen(a));
}

// Calls fn(addr) for every address in the kernel's table, of every family.
template <typename Fn>
Status ForEachAddr(Fn fn) {
  auto sock = Open();
  if (!sock) return Fail(sock.error());
  nl_cache* raw = nullptr;
  // One dump request fills the cache with the kernel's whole address table. The cache is freed
  // when this returns, so fn must not keep the pointers it is given.
  if (const int err = rtnl_addr_alloc_cache(sock->get(), &raw); err < 0) {
    return Fail(NlError("list addresses", "", err));
  }
  CachePtr cache(raw);
  for (nl_object* o = nl_cache_get_first(cache.get()); o != nullptr; o = nl_cache_get_next(o)) {
    // Every object in an address cache is an rtnl_addr, which is what makes this cast hold.
    fn(reinterpret_cast<rtnl_addr*>(o));
  }
  return {};
}

Result<LinkPtr> KernelLink(nl_sock* sock, int index) {
  rtnl_link* raw = nullptr;
  // The link is looked up by index alone, with no name. The object returned is a new reference,
  // owned from here by the LinkPtr.
  if (const int err = rtnl_link_get_kernel(sock, index, nullptr, &raw); err < 0) {
    return Fail(NlError("get link", std::to_string(index), err));
  }
  return LinkPtr(raw);
}

}  // namespace

Result<Link> LinkByName(const std::string& name) {
  auto sock = Open();
  if (!sock) return Fail(sock.error());
  rtnl_link* raw = nullptr;
  // Index 0 together with a name asks the kernel to look the link up by that name.
  if (const int err = rtnl_link_get_kernel(sock->get(), 0, name.c_str(), &raw); err < 0) {
    return Fail(NlError("get link", name, err));
  }
  LinkPtr link(raw);
  // The flags are the kernel's IFF_* bits as read at this moment; Link::up tests the up bit among
  // them.
  return Link{name, rtnl_link_get_ifindex(link.get()), rtnl_link_get_flags(link.get())};
}

Status AddBridge(const std::string& name, unsigned mtu) {
  // The name is checked before any socket is opened.
  if (auto ok = CheckName("add bridge", name); !ok) return ok;
  auto sock = Open();
  if (!sock) return Fail(sock.error());
  LinkPtr link(rtnl_link_bridge_alloc());
  if (!link) return Fail(Error("netlink add bridge: out of memory"));
  rtnl_link_set_name(link.get(), name.c_str());
  // No IFF_UP flag is set, so the bridge is created down; SetUp raises it.
  rtnl_link_set_mtu(link.get(), mtu);
  // NLM_F_EXCL makes an existing link of that name an error instead of an update.
  if (const int err = rtnl_link_add(sock->get(), link.get(), NLM_F_CREATE | NLM_F_EXCL); err < 0) {
    return Fail(NlError("add bridge", name, err));
  }
  return {};
}

namespace {

// A veth pair, `name` in the calling thread's namespace and `peer` in the namespace that
// `peer_netns` holds, or beside `name` for -1.
Status MakeVeth(const std::string& name, const std::string& peer, int peer_netns,
                const std::string& peer_mac) {
  if (auto ok = CheckName("add veth", name); !ok) return ok;
  if (auto ok = CheckName("add veth", peer); !ok) return ok;
  NlAddrPtr mac;
  // An empty peer_mac leaves the hardware address unset. Otherwise the text is parsed as a
  // link-layer address, and a bad one fails before the kernel is asked anything.
  if (!peer_mac.empty()) {
    nl_addr* raw = nullptr;
    if (const int err = nl_addr_parse(peer_mac.c_str(), AF_LLC, &raw); err < 0) {
      return Fail(NlError("parse address", peer_mac, err));
    }
    mac.reset(raw);
  }
  auto sock = Open();
  if (!sock) return Fail(sock.error());
  LinkPtr link(rtnl_link_veth_alloc());
  if (!link) return Fail(Error("netlink add veth: out of memory"));
  // The peer is not allocated separately. This getter returns the other end held inside the veth
  // object, with a reference that is released after the add.
  rtnl_link* other = rtnl_link_veth_get_peer(link.get());
  rtnl_link_set_name(link.get(), name.c_str());
  rtnl_link_set_name(other, peer.c_str());
  if (mac) rtnl_link_set_addr(other, mac.get());  // takes its own reference
  // Without a namespace of its own the peer names one by a pid; 0 is refused. The calling
  // thread's own id keeps both ends in that thread's namespace, which differs from the process's
  // when a thread has unshared its network (the host check probes in a throwaway one).
  if (peer_netns >= 0) {
    rtnl_link_set_ns_fd(other, peer_netns);
  } else {
    rtnl_link_set_ns_pid(other, gettid());
  }
  // One request creates both ends. The put that follows runs whether or not the request succeeded.
  const int err = rtnl_link_add(sock->get(), link.get(), NLM_F_CREATE | NLM_F_EXCL);
  rtnl_link_put(other);  // the reference the peer's getter took
  if (err < 0) return Fail(NlError("add veth", name, err));
  return {};
}

}  // namespace

Status AddVeth(const std::string& name, const std::string& peer, const std::string& peer_mac) {
  // -1 selects the branch that keeps the peer in the calling thread's namespace.
  return MakeVeth(name, peer, -1, peer_mac);
}

Status AddVethInto(const std::string& name, const std::string& peer, int peer_netns,
                   const std::string& peer_mac) {
  // The descriptor is only passed on to the kernel; nothing here closes it.
  return MakeVeth(name, peer, peer_netns, peer_mac);
}

Result<std::vector<std::string>> IPv4Addrs(const Link& link) {
  std::vector<std::string> out;
  auto listed = ForEachAddr([&](rtnl_addr* a) {
    // The whole table is fetched, then filtered here by link index and family. IPv6 addresses and
    // the addresses of other links are dropped, and results keep the dump's order.
    if (rtnl_addr_get_ifindex(a) == link.index && rtnl_addr_get_family(a) == AF_INET) {
      if (auto text = AddrText(a); !text.empty()) out.push_back(std::move(text));
    }
  });
  if (!listed) return Fail(listed.error());
  return out;
}

Status AddAddr(const Link& link, const std::string& cidr) {
  nl_addr* raw_local = nullptr;
  // The text is parsed as IPv4 before the socket opens, so text of any other family fails here
  // with the parse error.
  if (const int err = nl_addr_parse(cidr.c_str(), AF_INET, &raw_local); err < 0) {
    return Fail(NlError("parse address", cidr, err));
  }
  NlAddrPtr local(raw_local);
  auto sock = Open();
  if (!sock) return Fail(sock.error());
  AddrPtr addr(rtnl_addr_alloc());
  if (!addr) return Fail(Error("netlink add address: out of memory"));
  // The Link's index alone picks the link; its name appears only in error texts.
  rtnl_addr_set_ifindex(addr.get(), link.index);
  if (const int err = rtnl_addr_set_local(addr.get(), local.get()); err < 0) {
    return Fail(NlError("add address", cidr, err));
  }
  // Exclusive, as `ip addr add` asks: an address the link has already is an error, not an update.
  if (const int err = rtnl_addr_add(sock->get(), addr.get(), NLM_F_EXCL); err < 0) {
    return Fail(NlError("add address", cidr, err));
  }
  return {};
}

Status SetUp(const Link& link) {
  auto sock = Open();
  if (!sock) return Fail(sock.error());
  // The current link object names the link to change. The change object carries nothing but
  // IFF_UP, so that flag is the only thing asked of the kernel.
  auto orig = KernelLink(sock->get(), link.index);
  if (!orig) return Fail(orig.error());
  LinkPtr change(rtnl_link_alloc());
  if (!change) return Fail(Error("netlink set up: out of memory"));
  rtnl_link_set_flags(change.get(), IFF_UP);
  if (const int err = rtnl_link_change(sock->get(), orig->get(), change.get(), 0); err < 0) {
    return Fail(NlError("set up", link.name, err));
  }
  return {};
}

Status SetMaster(const Link& link, const Link& bridge) {
  auto sock = Open();
  if (!sock) return Fail(sock.error());
  // Bridge and port are both named by index, so only the Link indexes matter here.
  if (const int err = rtnl_link_enslave_ifindex(sock->get(), bridge.index, link.index); err < 0) {
    return Fail(NlError("set master", link.name, err));
  }
  return {};
}

Status SetNetnsPid(const Link& link, int pid) {
  auto sock = Open();
  if (!sock) return Fail(sock.error());
  auto orig = KernelLink(sock->get(), link.index);
  if (!orig) return Fail(orig.error());
  LinkPtr change(rtnl_link_alloc());
  if (!change) return Fail(Error("netlink set netns: out of memory"));
  // The pid names the target namespace; the same pattern as SetUp carries only this one change.
  rtnl_link_set_ns_pid(change.get(), pid);
  if (const int err = rtnl_link_change(sock->get(), orig->get(), change.get(), 0); err < 0) {
    return Fail(NlError("set netns", link.name, err));
  }
  return {};
}

Status DeleteLink(const Link& link) {
  auto sock = Open();
  if (!sock) return Fail(sock.error());
  // A link object with only the index set is enough to name the link to delete.
  LinkPtr victim(rtnl_link_alloc());
  if (!victim) return Fail(Error("netlink delete link: out of memory"));
  rtnl_link_set_ifindex(victim.get(), link.index);
  if (const int err = rtnl_link_delete(sock->get(), victim.get()); err < 0) {
    return Fail(NlError("delete link", link.name, err));
  }
  return {};
}

Result<std::vector<std::string>> AllAddrs() {
  std::vector<std::string> out;
  auto listed = ForEachAddr([&](rtnl_addr* a) {
    if (auto text = AddrText(a); !text.empty()) out.push_back(std::move(text));
  });
  if (!listed) return Fail(listed.error());
  return out;
}

Status AddDefaultRoute(const std::string& gateway) {
  nl_addr* raw_gw = nullptr;
  if (const int err = nl_addr_parse(gateway.c_str(), AF_INET, &raw_gw); err < 0) {
    return Fail(NlError("parse address", gateway, err));
  }
  NlAddrPtr gw(raw_gw);
  nl_addr* raw_any = nullptr;
  if (const int err = nl_addr_parse("0.0.0.0/0", AF_INET, &raw_any); err < 0) {
    return Fail(NlError("parse address", "0.0.0.0/0", err));
  }
  NlAddrPtr any(raw_any);
  auto sock = Open();
  if (!sock) return Fail(sock.error());
  std::unique_ptr<rtnl_route, void (*)(rtnl_route*)> route(rtnl_route_alloc(), rtnl_route_put);
  rtnl_nexthop* nh = rtnl_route_nh_alloc();
  // Until it is added to the route, the next hop belongs to this function, so each early return
  // frees it by hand.
  if (!route || nh == nullptr) {
    if (nh != nullptr) rtnl_route_nh_free(nh);
    return Fail(Error("netlink add route: out of memory"));
  }
  // What `ip route add default via GATEWAY` asks for: the main table, protocol boot, universe
  // scope, a unicast route to 0.0.0.0/0 through the gateway, and an error if one exists.
  rtnl_route_set_family(route.get(), AF_INET);
  rtnl_route_set_table(route.get(), RT_TABLE_MAIN);
  rtnl_route_set_protocol(route.get(), RTPROT_BOOT);
  rtnl_route_set_scope(route.get(), RT_SCOPE_UNIVERSE);
  rtnl_route_set_type(route.get(), RTN_UNICAST);
  if (const int err = rtnl_route_set_dst(route.get(), any.get()); err < 0) {
    rtnl_route_nh_free(nh);
    return Fail(NlError("add route", gateway, err));
  }
  rtnl_route_nh_set_gateway(nh, gw.get());
  // From here the next hop is part of the route and is not freed by hand again.
  rtnl_route_add_nexthop(route.get(), nh);
  // NLM_F_EXCL makes an existing default route cause a failure rather than be replaced.
  if (const int err = rtnl_route_add(sock->get(), route.get(), NLM_F_EXCL); err < 0) {
    return Fail(NlError("add route", gateway, err));
  }
  return {};
}

}  // namespace vesk::network::netlink
