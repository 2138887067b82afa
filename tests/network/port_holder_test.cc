// Who holds a host port: the listing of /proc/net read for TCP listeners and bound UDP sockets on
// one address or every one, IPv6 sockets that take IPv4 included, and the process named.
#include "network/port_holder.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "util/fd.h"

namespace vesk::network {
namespace {

// Header row of a /proc/net socket listing, which the parser must skip.
constexpr const char* kHead =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
    "timeout inode\n";

// One socket row with the local address and port in the listing's hex form, a fixed remote end and
// the given state code. The inode sits in the column that FindSocket returns.
std::string Line(const std::string& local, const char* state, int inode) {
  return fmt::format(
      "   0: {} 00000000:0000 {} 00000000:00000000 00:00000000 00000000     0        "
      "0 {} 1 0000000000000000 100 0 0 10 0\n",
      local, state, inode);
}

TEST(PortHolder, ListingsReadPerAddressAndProtocol) {
  // 127.0.0.1:8081 listening, 10.20.1.1:8082 listening, 0.0.0.0:8083 established (not a
  // listener), [::]:8084 listening, [::ffff:10.20.1.1]:8085 listening, [::1]:8086 listening.
  const std::string v4 = std::string(kHead) + Line("0100007F:1F91", "0A", 11) +
                         Line("0101140A:1F92", "0A", 12) + Line("00000000:1F93", "01", 13);
  const std::string v6 = std::string(kHead) +
                         Line("00000000000000000000000000000000:1F94", "0A", 14) +
                         Line("0000000000000000FFFF00000101140A:1F95", "0A", 15) +
                         Line("00000000000000000000000001000000:1F96", "0A", 16);
  struct Case {
    const char* address;
    int port;
    bool tcp;
    std::optional<unsigned long> want;
  };
  const Case cases[] = {
      {"127.0.0.1", 8081, true, 11}, {"0.0.0.0", 8081, true, 11},   {"10.20.1.1", 8081, true, {}},
      {"0.0.0.0", 8082, true, 12},   {"10.20.1.1", 8082, true, 12}, {"127.0.0.1", 8082, true, {}},
      {"0.0.0.0", 8083, true, {}},   {"0.0.0.0", 8083, false, 13},  {"192.168.1.9", 8084, true, 14},
      {"10.20.1.1", 8085, true, 15}, {"127.0.0.1", 8085, true, {}}, {"0.0.0.0", 8086, true, {}},
      {"0.0.0.0", 9999, true, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FindSocket(v4, v6, c.address, c.tcp, c.port), c.want)
        << c.address << ":" << c.port << (c.tcp ? "/tcp" : "/udp");
  }
}

TEST(PortHolder, NamesThisProcessForItsOwnSockets) {
  // Each socket type is bound on loopback with port 0, so the kernel picks a free port, which
  // getsockname reads back.
  for (const int type : {SOCK_STREAM, SOCK_DGRAM}) {
    Fd fd(socket(AF_INET, type | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    if (type == SOCK_STREAM) {
      ASSERT_EQ(listen(fd.get(), 1), 0);
    }
    socklen_t len = sizeof addr;
    getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    const int port = ntohs(addr.sin_port);
    const char* protocol = type == SOCK_STREAM ? "tcp" : "udp";
    auto holder = FindPortHolder("0.0.0.0", protocol, port);
    ASSERT_TRUE(holder) << protocol;
    EXPECT_EQ(holder->pid, getpid());
    EXPECT_EQ(holder->process, "network_test");
    // The other protocol on the same port finds nothing. After the socket is closed, its own
    // protocol finds nothing either.
    EXPECT_FALSE(FindPortHolder("0.0.0.0", type == SOCK_STREAM ? "udp" : "tcp", port));
    fd.reset();
    EXPECT_FALSE(FindPortHolder("0.0.0.0", protocol, port));
  }
}

TEST(PortHolder, LocalAddresses) {
  // The wildcard and the whole 127/8 block count as local. Other addresses and unparsable text do
  // not.
  EXPECT_TRUE(IsLocalAddress("0.0.0.0"));
  EXPECT_TRUE(IsLocalAddress("127.0.0.1"));
  EXPECT_TRUE(IsLocalAddress("127.3.4.5"));
  EXPECT_FALSE(IsLocalAddress("203.0.113.7"));
  EXPECT_FALSE(IsLocalAddress("not an address"));
}

}  // namespace
}  // namespace vesk::network
