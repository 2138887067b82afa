// The nat chain, per-network rules, port forwards and the host-port probe, against the
// sandbox's own packet filter.
#include "network/iptables.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "network/manager.h"
#include "network/sandbox.h"
#include "util/fd.h"

namespace vesk::network {
namespace {

using nettest::Sh;

// Every test here changes the packet filter, so each checks for the sandbox first.
class PacketFilterTest : public ::testing::Test {
 protected:
  void SetUp() override { nettest::ExpectSandboxed(); }
};

// Initialising twice must leave exactly one VESK chain and one jump to it from each of PREROUTING
// and OUTPUT. Because the whole listing is compared, any extra nat rule fails the check too.
TEST_F(PacketFilterTest, VeskChainLinkedOnceHoweverOftenInitialised) {
  ASSERT_TRUE(InitVeskNat());
  ASSERT_TRUE(InitVeskNat());
  EXPECT_EQ(Sh({"iptables", "-t", "nat", "-S"}),
            "-P PREROUTING ACCEPT\n-P INPUT ACCEPT\n-P OUTPUT ACCEPT\n-P POSTROUTING ACCEPT\n"
            "-N VESK\n-A PREROUTING -j VESK\n-A OUTPUT -j VESK\n");
}

// Setting up vesk0 a second time adds nothing, which leaves four rules per network: forwarding in
// and out of the bridge, masquerading the subnet's traffic leaving by another interface, and
// masquerading traffic to the subnet.
TEST_F(PacketFilterTest, FourRulesPerNetwork) {
  auto mgr = NewNetworkManager().value();
  ASSERT_TRUE(mgr.setupNetworkIPTables("10.20.1.0/24", "vesk0"));
  ASSERT_TRUE(mgr.setupNetworkIPTables("10.20.2.0/24", "dev"));
  ASSERT_TRUE(mgr.setupNetworkIPTables("10.20.1.0/24", "vesk0"));
  EXPECT_EQ(Sh({"iptables", "-S", "FORWARD"}),
            "-P FORWARD ACCEPT\n"
            "-A FORWARD -i vesk0 -j ACCEPT\n-A FORWARD -o vesk0 -j ACCEPT\n"
            "-A FORWARD -i dev -j ACCEPT\n-A FORWARD -o dev -j ACCEPT\n");
  EXPECT_EQ(Sh({"iptables", "-t", "nat", "-S", "POSTROUTING"}),
            "-P POSTROUTING ACCEPT\n"
            "-A POSTROUTING -s 10.20.1.0/24 ! -o vesk0 -j MASQUERADE\n"
            "-A POSTROUTING -d 10.20.1.0/24 -j MASQUERADE\n"
            "-A POSTROUTING -s 10.20.2.0/24 ! -o dev -j MASQUERADE\n"
            "-A POSTROUTING -d 10.20.2.0/24 -j MASQUERADE\n");
}

TEST_F(PacketFilterTest, PortForwardAddedAndRemoved) {
  ASSERT_TRUE(InitVeskNat());
  auto mgr = NewNetworkManager().value();
  // The manager's form takes the container address first; the free function takes the host port
  // first.
  ASSERT_TRUE(mgr.PortForward("10.20.1.2", 8080, 80));
  ASSERT_TRUE(AddPortForward(8080, "10.20.1.2", 80));  // no presence test: a second copy
  ASSERT_TRUE(AddPortForward(9090, "10.20.1.3", 90));
  const std::string rule =
      "-A VESK -p tcp -m tcp --dport 8080 -j DNAT --to-destination 10.20.1.2:80";
  const std::string other =
      "-A VESK -p tcp -m tcp --dport 9090 -j DNAT --to-destination 10.20.1.3:90";
  EXPECT_EQ(Sh({"iptables", "-t", "nat", "-S", "VESK"}),
            "-N VESK\n" + rule + "\n" + rule + "\n" + other + "\n");

  // The removal forms take strings, and each call deletes a single copy of the rule.
  RemovePortForward("8080", "10.20.1.2", "80");
  EXPECT_EQ(Sh({"iptables", "-t", "nat", "-S", "VESK"}), "-N VESK\n" + rule + "\n" + other + "\n");
  RemovePortForward("8080", "10.20.1.2", "80");
  RemovePortForward("8080", "10.20.1.2", "80");  // already gone: nothing to report
  EXPECT_EQ(Sh({"iptables", "-t", "nat", "-S", "VESK"}), "-N VESK\n" + other + "\n");

  // A masquerade rule for one container, if some other tool made it, goes as well.
  Sh({"iptables", "-t", "nat", "-A", "POSTROUTING", "-d", "10.20.1.3", "-p", "tcp", "--dport", "90",
      "-j", "MASQUERADE"});
  // Removing a forward also deletes a POSTROUTING masquerade rule for the same container address
  // and port.
  RemovePortForward("9090", "10.20.1.3", "90");
  EXPECT_EQ(Sh({"iptables", "-t", "nat", "-S", "POSTROUTING"}), "-P POSTROUTING ACCEPT\n");
  EXPECT_EQ(Sh({"iptables", "-t", "nat", "-S", "VESK"}), "-N VESK\n");
}

// A forward on one host address matches only traffic for it; 0.0.0.0 keeps the rule of every
// address; UDP forwards are rules of their own protocol. Each removal takes its own rule only.
TEST_F(PacketFilterTest, ForwardsLimitedToAnAddressAndUDP) {
  ASSERT_TRUE(InitVeskNat());
  // With no address or protocol given, the rule is TCP and carries no -d match, so it applies to
  // every host address.
  const Forward every{.hostPort = 8080, .containerPort = 80};
  const Forward loopback{.address = "127.0.0.1", .hostPort = 8080, .containerPort = 80};
  const Forward udp{.protocol = "udp", .hostPort = 5353, .containerPort = 53};
  const Forward udp_one{
      .address = "10.0.0.5", .protocol = "udp", .hostPort = 5353, .containerPort = 53};
  // The rules appear in the order added, since each one is appended to the chain.
  for (const auto* f : {&every, &loopback, &udp, &udp_one})
    ASSERT_TRUE(AddPortForward(*f, "10.20.1.2"));
  const std::string all =
      "-A VESK -p tcp -m tcp --dport 8080 -j DNAT --to-destination 10.20.1.2:80\n";
  const std::string udp_one_rule =
      "-A VESK -d 10.0.0.5/32 -p udp -m udp --dport 5353 -j DNAT --to-destination 10.20.1.2:53\n";
  EXPECT_EQ(Sh({"iptables", "-t", "nat", "-S", "VESK"}),
            "-N VESK\n" + all +
                "-A VESK -d 127.0.0.1/32 -p tcp -m tcp --dport 8080 -j DNAT --to-destination "
                "10.20.1.2:80\n"
                "-A VESK -p udp -m udp --dport 5353 -j DNAT --to-destination 10.20.1.2:53\n" +
                udp_one_rule);
  // Each removal matches address and protocol as well as ports, so the every-address TCP rule on
  // 8080 and the address-limited UDP rule on 5353 survive.
  RemovePortForward(loopback, "10.20.1.2");
  RemovePortForward(udp, "10.20.1.2");
  EXPECT_EQ(Sh({"iptables", "-t", "nat", "-S", "VESK"}), "-N VESK\n" + all + udp_one_rule);
  RemovePortForward(every, "10.20.1.2");
  RemovePortForward(udp_one, "10.20.1.2");
  EXPECT_EQ(Sh({"iptables", "-t", "nat", "-S", "VESK"}), "-N VESK\n");
}

TEST_F(PacketFilterTest, ForwardWithoutChainFails) {
  // Without InitVeskNat the VESK chain does not exist, so the filter command fails; the error
  // carries its exit status.
  auto r = AddPortForward(8080, "10.20.1.2", 80);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("exit status"), std::string::npos) << r.error().message();
}

// Binds port 0 (zeroed by the value-initialised address), so the kernel picks a free port;
// getsockname then reads that port back into port.
Fd Listen(const char* address, int& port) {
  Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  inet_pton(AF_INET, address, &addr.sin_addr);
  EXPECT_EQ(bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(listen(fd.get(), 4), 0);
  socklen_t len = sizeof addr;
  getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

TEST_F(PacketFilterTest, PortProbeCountsOnlyLoopbackListeners) {
  int busy = 0;
  int elsewhere = 0;
  Fd on_loopback = Listen("127.0.0.1", busy);
  Fd on_other = Listen("127.0.0.2", elsewhere);
  EXPECT_FALSE(IsPortFree(busy));
  EXPECT_TRUE(IsPortFree(elsewhere));
  // Closing the socket ends the listener, so the probe must then see the port as free.
  on_loopback.reset();
  EXPECT_TRUE(IsPortFree(busy));
}

}  // namespace
}  // namespace vesk::network
