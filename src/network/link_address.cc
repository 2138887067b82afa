#include "network/link_address.h"

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/if_ether.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include "util/fd.h"

namespace vesk::network::lladdr {
namespace {

// The kernel's release of a packet socket waits for an RCU grace period (30 ms and more on a busy
// host), which a container's start has no reason to wait for: the descriptor is closed on a thread
// of its own, or here when no thread can be had.
void CloseAside(Fd fd) {
  try {
    std::thread([fd = std::move(fd)]() mutable { fd.reset(); }).detach();
  } catch (const std::system_error&) {
  }
}

}  // namespace

std::string ForIPv4(const std::string& ip) {
  in_addr addr{};
  if (inet_pton(AF_INET, ip.c_str(), &addr) != 1) return "";
  const auto* b = reinterpret_cast<const unsigned char*>(&addr.s_addr);
  return fmt::format("02:42:{:02x}:{:02x}:{:02x}:{:02x}", b[0], b[1], b[2], b[3]);
}

Status Announce(const std::string& name, const std::string& ip) {
  in_addr addr{};
  if (inet_pton(AF_INET, ip.c_str(), &addr) != 1) {
    return Fail(Errorf("announce {}: not an IPv4 address", ip));
  }
  if (name.empty() || name.size() >= IFNAMSIZ) {
    return Fail(Errorf("announce {} on {}: invalid link name", ip, name));
  }
  // The socket belongs to the calling thread's namespace, and so do the link it names and the
  // hardware address the kernel reports for it.
  Fd fd(socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_ARP)));
  if (!fd.valid()) return Fail(SysError("socket", "packet", errno));
  ifreq req{};
  std::memcpy(req.ifr_name, name.c_str(), name.size());
  if (ioctl(fd.get(), SIOCGIFINDEX, &req) != 0) return Fail(SysError("link index", name, errno));
  const int index = req.ifr_ifindex;
  if (ioctl(fd.get(), SIOCGIFHWADDR, &req) != 0) {
    return Fail(SysError("hardware address", name, errno));
  }

  ether_arp arp{};
  arp.arp_hrd = htons(ARPHRD_ETHER);
  arp.arp_pro = htons(ETH_P_IP);
  arp.arp_hln = ETH_ALEN;
  arp.arp_pln = 4;
  arp.arp_op = htons(ARPOP_REQUEST);
  std::memcpy(arp.arp_sha, req.ifr_hwaddr.sa_data, ETH_ALEN);
  std::memcpy(arp.arp_spa, &addr.s_addr, 4);
  // The target hardware address stays zero; the target protocol address is the sender's own,
  // which is what makes the request gratuitous.
  std::memcpy(arp.arp_tpa, &addr.s_addr, 4);

  sockaddr_ll to{};
  to.sll_family = AF_PACKET;
  to.sll_protocol = htons(ETH_P_ARP);
  to.sll_ifindex = index;
  to.sll_halen = ETH_ALEN;
  std::memset(to.sll_addr, 0xff, ETH_ALEN);
  const bool sent = sendto(fd.get(), &arp, sizeof arp, 0, reinterpret_cast<const sockaddr*>(&to),
                           sizeof to) == static_cast<ssize_t>(sizeof arp);
  const int err = errno;
  CloseAside(std::move(fd));
  if (!sent) return Fail(SysError("send ARP announcement", name, err));
  return {};
}

}  // namespace vesk::network::lladdr
