// Networks coming into being: the default network on a clean host, named networks, restore
// after a restart, and their DNS servers answering real clients on the gateway addresses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <regex>
#include <set>
#include <thread>

#include "dns/dns.h"
#include "dns/dns_client.h"
#include "network/netlink.h"
#include "network/network.h"
#include "network/sandbox.h"
#include "util/files.h"

namespace vesk::network {
namespace {

using nettest::Sh;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::string File(const std::string& name) {
  return files::Read(std::string(kNetworksDir) + "/" + name + ".json").value_or("MISSING");
}

std::vector<std::string> AnswerFrom(const std::string& server, const std::string& name) {
  auto reply = dnstest::AskUDP(server, dnstest::Query(0x5151, name, 1));
  if (!reply) return {"no reply"};
  return dnstest::Read(*reply).value_or(dnstest::Reply{}).answers;
}

class LifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    nettest::ExpectSandboxed();
    // Names that are no container's go here: a port nothing listens on, inside the sandbox.
    setenv("VESK_DNS_UPSTREAM", "127.0.0.1:5399", 1);
    auto m = NewNetworkManager();
    ASSERT_TRUE(m) << m.error().message();
    mgr = *m;
  }
  NetManager mgr;
};

TEST_F(LifecycleTest, DefaultNetworkOnACleanHost) {
  // The host has a default route and a subnet of its own outside 10.20.0.0/16.
  ASSERT_TRUE(netlink::AddVeth("h0", "h1"));
  Sh({"ip", "link", "set", "h1", "up"});
  Sh({"ip", "link", "set", "h0", "up"});
  Sh({"ip", "addr", "add", "192.168.77.5/24", "dev", "h0"});
  Sh({"ip", "route", "add", "default", "via", "192.168.77.254"});

  ASSERT_TRUE(mgr.EnsureDefaultNetwork());
  const std::string file = File("vesk0");
  EXPECT_TRUE(std::regex_match(file, std::regex(R"re(\{
  "name": "vesk0",
  "id": "vesk-net-\d+",
  "type": "bridge",
  "driver": "bridge",
  "created": "\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?(Z|[+-]\d\d:\d\d)",
  "subnet": "10.20.1.0/24",
  "gateway": "10.20.1.1",
  "ip_range": "",
  "containers": null,
  "options": null,
  "labels": null,
  "internal": false
\})re")))
      << file;
  EXPECT_THAT(file, ::testing::Not(HasSubstr("0001-01-01")));
  auto br = netlink::LinkByName("vesk0").value();
  EXPECT_TRUE(br.up());
  EXPECT_EQ(netlink::IPv4Addrs(br).value(), std::vector<std::string>{"10.20.1.1/24"});
  EXPECT_THAT(Sh({"iptables", "-t", "nat", "-S", "POSTROUTING"}),
              HasSubstr("-A POSTROUTING -s 10.20.1.0/24 ! -o vesk0 -j MASQUERADE"));

  // Its DNS server answers for the network's containers on the gateway.
  ASSERT_TRUE(NewIPAM(mgr).AllocateIP("vesk0", "id-1", "web"));
  EXPECT_THAT(AnswerFrom("10.20.1.1", "web.vesk0"), ElementsAre("web.vesk0. 3600 IN A 10.20.1.2"));
  auto drill = process::Output({"drill", "@10.20.1.1", "web.vesk0.", "A"});
  ASSERT_TRUE(drill);
  EXPECT_THAT(*drill, HasSubstr("web.vesk0.\t3600\tIN\tA\t10.20.1.2"));

  // A second start changes nothing; after a reboot the bridge comes back from the file.
  const std::string before = File("vesk0");
  ASSERT_TRUE(mgr.EnsureDefaultNetwork());
  EXPECT_EQ(File("vesk0"), before);
  EXPECT_EQ(netlink::LinkByName("vesk0")->index, br.index);
  ASSERT_TRUE(netlink::DeleteLink(br));
  ASSERT_TRUE(mgr.EnsureDefaultNetwork());
  EXPECT_EQ(File("vesk0"), before);
  EXPECT_EQ(netlink::IPv4Addrs(netlink::LinkByName("vesk0").value()).value(),
            std::vector<std::string>{"10.20.1.1/24"});
}

TEST_F(LifecycleTest, DefaultNetworkAvoidsTakenSubnets) {
  Sh({"ip", "route", "add", "10.20.1.7/32", "dev", "lo"});
  ASSERT_TRUE(mgr.EnsureDefaultNetwork());
  const Net n = mgr.GetNetwork("vesk0").value();
  EXPECT_EQ(n.subnet, "10.20.2.0/24");
  EXPECT_EQ(n.gateway, "10.20.2.1");
}

TEST_F(LifecycleTest, NoRoomForTheDefaultNetwork) {
  Sh({"ip", "route", "add", "10.0.0.0/8", "dev", "lo"});
  auto r = mgr.EnsureDefaultNetwork();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "cannot find free subnet: no free subnet found in range 10.20.1.0/24 - 10.20.254.0/24");
  EXPECT_FALSE(mgr.NetworkExists("vesk0"));
}

TEST_F(LifecycleTest, NamedNetwork) {
  auto bad = mgr.CreateNetwork("1net");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "network name \"1net\" is not a valid interface name");

  // Without vesk0 the file is saved, the bring-up fails, and the file stays for the next start.
  auto orphan = mgr.CreateNetwork("early");
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().message(), "vesk0 not found");
  EXPECT_TRUE(mgr.NetworkExists("early"));

  ASSERT_TRUE(mgr.EnsureDefaultNetwork());
  auto dev = mgr.CreateNetwork("dev");
  ASSERT_TRUE(dev) << dev.error().message();
  EXPECT_EQ(dev->subnet, "10.20.3.0/24");  // .1 went to the early network, .2 to vesk0
  EXPECT_EQ(dev->created, kZeroTime);
  ASSERT_TRUE(dev->dns);
  EXPECT_TRUE(dev->dns->IsRunning());
  EXPECT_THAT(File("dev"), HasSubstr(R"("created": "0001-01-01T00:00:00Z",)"));
  EXPECT_TRUE(netlink::LinkByName("dev")->up());
  EXPECT_EQ(netlink::IPv4Addrs(netlink::LinkByName("dev").value()).value(),
            std::vector<std::string>{"10.20.3.1/24"});
  EXPECT_THAT(Sh({"ip", "-o", "link", "show", "aef260e9a"}), HasSubstr("master dev"));
  EXPECT_THAT(Sh({"ip", "-o", "link", "show", "bef260e9a"}), HasSubstr("master vesk0"));
  EXPECT_EQ(Sh({"iptables", "-S", "FORWARD"}),
            "-P FORWARD ACCEPT\n"
            "-A FORWARD -i vesk0 -j ACCEPT\n-A FORWARD -o vesk0 -j ACCEPT\n"
            "-A FORWARD -i dev -j ACCEPT\n-A FORWARD -o dev -j ACCEPT\n");

  ASSERT_TRUE(NewIPAM(mgr).AllocateIP("dev", "id-1", "api"));
  EXPECT_THAT(AnswerFrom("10.20.3.1", "api.dev."), ElementsAre("api.dev. 3600 IN A 10.20.3.2"));
  // Each server answers for its own network only.
  auto other = dnstest::AskUDP("10.20.2.1", dnstest::Query(1, "api.dev", 1));
  ASSERT_TRUE(other);
  EXPECT_EQ(dnstest::Read(*other).value().rcode, 2);
}

TEST_F(LifecycleTest, ConcurrentCreationsGetDifferentSubnets) {
  ASSERT_TRUE(mgr.EnsureDefaultNetwork());
  const std::vector<std::string> names = {"n1", "n2", "n3", "n4"};
  std::vector<std::string> subnets(names.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < names.size(); ++i) {
    threads.emplace_back([&, i] {
      auto n = NewNetworkManager().value().CreateNetwork(names[i]);
      EXPECT_TRUE(n) << n.error().message();
      if (n) subnets[i] = n->subnet;
    });
  }
  for (auto& t : threads)
    t.join();
  std::set<std::string> distinct(subnets.begin(), subnets.end());
  EXPECT_EQ(distinct.size(), names.size());
  EXPECT_FALSE(distinct.count("10.20.1.0/24"));
}

TEST_F(LifecycleTest, RestoreAfterRestart) {
  ASSERT_TRUE(mgr.EnsureDefaultNetwork());
  ASSERT_TRUE(mgr.CreateNetwork("dev"));
  ASSERT_TRUE(NewIPAM(mgr).AllocateIP("dev", "id-1", "api"));
  // A file that calls itself vesk0 under another name is left to EnsureDefaultNetwork.
  ASSERT_TRUE(
      files::Write(std::string(kNetworksDir) + "/x.json",
                   R"({"name": "vesk0", "subnet": "10.20.9.0/24", "gateway": "10.20.9.1"})"));
  // What a restart finds: the dev bridge and its pair gone, no DNS server running.
  StopDNS("dev");
  ASSERT_TRUE(netlink::DeleteLink(netlink::LinkByName("dev").value()));
  ASSERT_TRUE(netlink::DeleteLink(netlink::LinkByName("aef260e9a").value()));

  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(mgr.RestoreNetworks());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "starting DNS for network dev at 10.20.2.1\n");
  EXPECT_TRUE(netlink::LinkByName("dev")->up());
  EXPECT_THAT(Sh({"ip", "-o", "link", "show", "bef260e9a"}), HasSubstr("master vesk0"));
  EXPECT_THAT(AnswerFrom("10.20.2.1", "api.dev"), ElementsAre("api.dev. 3600 IN A 10.20.2.2"));
  EXPECT_FALSE(netlink::LinkByName("vesk0").value().index == 0);
  EXPECT_EQ(netlink::IPv4Addrs(netlink::LinkByName("vesk0").value()).value(),
            std::vector<std::string>{"10.20.1.1/24"});

  // Per-network trouble is printed and the rest goes on.
  ASSERT_TRUE(netlink::DeleteLink(netlink::LinkByName("vesk0").value()));
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(mgr.RestoreNetworks());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "failed to restore network dev: vesk0 not found\n"
            "starting DNS for network dev at 10.20.2.1\n");
}

TEST_F(LifecycleTest, DNSServerRegistry) {
  Net none;
  none.name = "x";
  EXPECT_EQ(mgr.StartDNS(none).error().message(), "network has no gateway for DNS");

  // Another program holds the gateway's DNS port: the default network's server cannot start.
  Sh({"ip", "addr", "add", "10.20.1.1/32", "dev", "lo"});
  Fd blocker(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  const sockaddr_in at = dnstest::Addr("10.20.1.1", 53);
  ASSERT_EQ(bind(blocker.get(), reinterpret_cast<const sockaddr*>(&at), sizeof at), 0);
  Net main;
  main.name = "vesk0";
  main.gateway = "10.20.1.1";
  ::testing::internal::CaptureStdout();
  auto failed = mgr.StartDNS(main);
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "DNS server failed to start on 10.20.1.1:53");
  EXPECT_THAT(out, HasSubstr("DNS UDP error on 10.20.1.1:53: listen udp 10.20.1.1:53: bind: "
                             "address already in use\n"));
  EXPECT_FALSE(main.dns);

  // Nothing was registered, so the next try starts afresh; a further start finds that server.
  blocker.reset();
  ASSERT_TRUE(mgr.StartDNS(main));
  Net again = main;
  again.dns.reset();
  ASSERT_TRUE(mgr.StartDNS(again));
  EXPECT_EQ(again.dns, main.dns);

  StopDNS("vesk0");
  EXPECT_FALSE(main.dns->IsRunning());
  StopDNS("vesk0");  // nothing registered any more
  ASSERT_TRUE(mgr.StartDNS(again));
  EXPECT_NE(again.dns, main.dns);
  StopDNS("vesk0");
}

}  // namespace
}  // namespace vesk::network
