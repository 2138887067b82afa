// Network files, subnet choice against the namespace's real addresses and routes, and bridge
// bring-up. Each case runs in a fresh sandbox: /var/lib/vesk is empty and only lo is up.
#include "network/manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "network/netlink.h"
#include "network/sandbox.h"
#include "util/files.h"

namespace vesk::network {
namespace {

using nettest::Sh;
using ::testing::HasSubstr;

// Builds a bridge record with a fixed id, so records differ only in name, subnet and gateway. The
// cases compare records by their encoded text.
Net Record(const std::string& name, const std::string& subnet, const std::string& gateway) {
  Net n;
  n.name = name;
  n.id = "vesk-net-1";
  n.type = n.driver = "bridge";
  n.subnet = subnet;
  n.gateway = gateway;
  return n;
}

// Reads a network file by base name from kNetworksDir and returns "MISSING" when the read fails,
// so an absent file shows up in the failed comparison instead of throwing from value().
std::string File(const std::string& name) {
  return files::Read(std::string(kNetworksDir) + "/" + name).value_or("MISSING");
}

class NetManagerTest : public ::testing::Test {
 protected:
  // ExpectSandboxed runs first, so a run outside the sandbox stops before the manager touches any
  // network. The ASSERT stops the case if the manager cannot be made.
  void SetUp() override {
    nettest::ExpectSandboxed();
    auto m = NewNetworkManager();
    ASSERT_TRUE(m) << m.error().message();
    mgr = std::move(*m);
  }
  // Moved out of the expected result in SetUp. The cases use it for file, netlink and iptables
  // work alike.
  NetManager mgr;
};

TEST_F(NetManagerTest, SaveGetAndList) {
  struct stat st {};
  // The networks directory already exists before any save. Its permission bits, with the file type
  // masked off, are 0755.
  ASSERT_EQ(stat(kNetworksDir, &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755U);

  const Net dev = Record("dev", "10.20.2.0/24", "10.20.2.1");
  ASSERT_TRUE(mgr.SaveConfig(dev));
  EXPECT_EQ(File("dev.json"), EncodeNet(dev));
  // The save goes through a .tmp sibling that must be gone after success. The final file is 0644.
  EXPECT_FALSE(files::Exists(std::string(kNetworksDir) + "/dev.json.tmp"));
  ASSERT_EQ(stat((std::string(kNetworksDir) + "/dev.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644U);
  EXPECT_TRUE(mgr.NetworkExists("dev"));
  EXPECT_EQ(EncodeNet(mgr.GetNetwork("dev").value()), EncodeNet(dev));

  // Listing goes by file name, skips what cannot be read and ignores .tmp leftovers.
  ASSERT_TRUE(mgr.SaveConfig(Record("vesk0", "10.20.1.0/24", "10.20.1.1")));
  // A file that is not valid JSON. Listing must skip it rather than fail as a whole.
  ASSERT_TRUE(files::Write(std::string(kNetworksDir) + "/broken.json", "{"));
  ASSERT_TRUE(files::Write(std::string(kNetworksDir) + "/a.json.tmp", EncodeNet(dev)));
  // The listed name comes from the file's content, not its file name, so x.json appears as a
  // second vesk0 with its own subnet.
  ASSERT_TRUE(files::Write(std::string(kNetworksDir) + "/x.json",
                           R"({"name": "vesk0", "subnet": "10.20.9.0/24"})"));
  std::vector<std::string> seen;
  const auto listed = mgr.ListNetworks().value();
  for (const auto& n : listed)
    seen.push_back(n.name + " " + n.subnet);
  EXPECT_EQ(seen, (std::vector<std::string>{"dev 10.20.2.0/24", "vesk0 10.20.1.0/24",
                                            "vesk0 10.20.9.0/24"}));
}

TEST_F(NetManagerTest, MissingAndCorruptFiles) {
  auto missing = mgr.GetNetwork("nope");
  ASSERT_FALSE(missing);
  // A missing file gives the ErrNetworkNotFound sentinel with a fixed message. Is still finds that
  // sentinel after Wrap adds context.
  EXPECT_TRUE(missing.error().Is(ErrNetworkNotFound));
  EXPECT_EQ(missing.error().message(), "network not found");
  EXPECT_FALSE(mgr.NetworkExists("nope"));
  EXPECT_TRUE(Wrap(missing.error(), "dns").Is(ErrNetworkNotFound));

  // Valid JSON with a wrongly typed field. The error is a decode error, not ErrNetworkNotFound, so
  // a corrupt file can be told apart from an absent one.
  ASSERT_TRUE(files::Write(std::string(kNetworksDir) + "/bad.json", R"({"subnet": 7})"));
  auto bad = mgr.GetNetwork("bad");
  ASSERT_FALSE(bad);
  EXPECT_FALSE(bad.error().Is(ErrNetworkNotFound));
}

TEST_F(NetManagerTest, FreeSubnetAvoidsFilesAddressesAndRoutes) {
  using Pair = std::pair<std::string, std::string>;
  EXPECT_EQ(mgr.findFreeSubnet().value(), (Pair{"10.20.1.0/24", "10.20.1.1"}));

  // A host address inside the first candidate takes it.
  auto lo = netlink::LinkByName("lo").value();
  ASSERT_TRUE(netlink::AddAddr(lo, "10.20.1.7/32"));
  EXPECT_EQ(mgr.findFreeSubnet().value(), (Pair{"10.20.2.0/24", "10.20.2.1"}));

  // So does a network file; one without a subnet blocks nothing, and .tmp files are not read.
  ASSERT_TRUE(mgr.SaveConfig(Record("dev", "10.20.2.0/24", "10.20.2.1")));
  ASSERT_TRUE(mgr.SaveConfig(Record("empty", "", "")));
  ASSERT_TRUE(files::Write(std::string(kNetworksDir) + "/old.json.tmp",
                           EncodeNet(Record("old", "10.20.3.0/24", "10.20.3.1"))));
  EXPECT_EQ(mgr.findFreeSubnet().value(), (Pair{"10.20.3.0/24", "10.20.3.1"}));

  // And a kernel route.
  Sh({"ip", "route", "add", "10.20.3.0/24", "dev", "lo"});
  EXPECT_EQ(mgr.findFreeSubnet().value(), (Pair{"10.20.4.0/24", "10.20.4.1"}));

  Sh({"ip", "route", "add", "10.0.0.0/8", "dev", "lo"});
  EXPECT_EQ(mgr.findFreeSubnet().error().message(),
            "no free subnet found in range 10.20.1.0/24 - 10.20.254.0/24");
}

TEST_F(NetManagerTest, RestoreDefaultNetworkBridge) {
  const Net main = Record("vesk0", "10.20.1.0/24", "10.20.1.1");
  EXPECT_FALSE(mgr.bridgeExists("vesk0"));
  ASSERT_TRUE(mgr.restoreNetwork(main));
  EXPECT_TRUE(mgr.bridgeExists("vesk0"));
  auto br = netlink::LinkByName("vesk0").value();
  EXPECT_TRUE(br.up());
  EXPECT_EQ(netlink::IPv4Addrs(br).value(), std::vector<std::string>{"10.20.1.1/24"});
  EXPECT_THAT(Sh({"ip", "-d", "-o", "link", "show", "vesk0"}), HasSubstr("mtu 1500"));
  EXPECT_THAT(Sh({"ip", "-d", "-o", "link", "show", "vesk0"}), HasSubstr("bridge"));

  // A second bring-up adds nothing twice.
  ASSERT_TRUE(mgr.restoreNetwork(main));
  EXPECT_EQ(netlink::IPv4Addrs(br).value(), std::vector<std::string>{"10.20.1.1/24"});
  EXPECT_EQ(Sh({"iptables", "-S", "FORWARD"}),
            "-P FORWARD ACCEPT\n-A FORWARD -i vesk0 -j ACCEPT\n-A FORWARD -o vesk0 -j ACCEPT\n");

  // The gateway is joined with the subnet's prefix length, so a gateway that is not a full dotted
  // quad yields the invalid text 10.20.1/24 in the error.
  auto bad = mgr.restoreNetwork(Record("vesk0", "10.20.1.0/24", "10.20.1"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid CIDR address: 10.20.1/24");
}

TEST_F(NetManagerTest, RestoreNamedNetworkJoinsItToTheDefaultBridge) {
  const Net dev = Record("dev", "10.20.2.0/24", "10.20.2.1");
  // Without vesk0 the network's own bridge still comes up before the failure.
  auto failed = mgr.restoreNetwork(dev);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "vesk0 not found");
  auto br = netlink::LinkByName("dev").value();
  EXPECT_TRUE(br.up());
  EXPECT_EQ(netlink::IPv4Addrs(br).value(), std::vector<std::string>{"10.20.2.1/24"});

  // With vesk0 present, restoring dev removes the old dev-veth0 pair and makes the pair named by
  // bridgeLinkNames("dev"). One end is a port of dev, the other a port of vesk0, and both are up.
  ASSERT_TRUE(mgr.restoreNetwork(Record("vesk0", "10.20.1.0/24", "10.20.1.1")));
  // A pair left by older installations goes.
  ASSERT_TRUE(netlink::AddVeth("dev-veth0", "dev-veth1"));
  ASSERT_TRUE(mgr.restoreNetwork(dev));
  EXPECT_FALSE(netlink::LinkByName("dev-veth0"));
  EXPECT_THAT(Sh({"ip", "-o", "link", "show", "aef260e9a"}), HasSubstr("master dev"));
  EXPECT_THAT(Sh({"ip", "-o", "link", "show", "bef260e9a"}), HasSubstr("master vesk0"));
  EXPECT_TRUE(netlink::LinkByName("aef260e9a")->up());
  EXPECT_TRUE(netlink::LinkByName("bef260e9a")->up());

  // An existing pair is left as it is.
  const auto index = netlink::LinkByName("aef260e9a")->index;
  ASSERT_TRUE(mgr.restoreNetwork(dev));
  EXPECT_EQ(netlink::LinkByName("aef260e9a")->index, index);
}

TEST_F(NetManagerTest, RulesNeedTheClient) {
  // A default-constructed manager has no iptables client, so rule setup must fail with this
  // message.
  NetManager bare;
  auto r = bare.setupNetworkIPTables("10.20.1.0/24", "vesk0");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "iptables not initialized");
}

}  // namespace
}  // namespace vesk::network
