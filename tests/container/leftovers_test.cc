// The one release of what a container holds, against real rules, links, mounts and registries
// inside the test sandbox: a release that is the container's own gives everything back, and one
// that comes after another clean-up took the record never touches what its old address now
// serves.
#include "container/leftovers.h"

#include <gtest/gtest.h>
#include <sys/mount.h>

#include "busybox_container.h"
#include "container/mount_table.h"
#include "name/registry.h"
#include "network/ipam.h"
#include "network/iptables.h"
#include "util/files.h"
#include "util/process.h"

namespace vesk::container {
namespace {

constexpr const char* kID = "1700000000-1";
constexpr const char* kOther = "1700000000-2";

std::string Forwards() {
  return process::Output({"iptables", "-t", "nat", "-S", "VESK"}).value_or("");
}

class LeftoversTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_STREQ(std::getenv("VESK_SANDBOXED"), "1") << "run through tests/harness/sandbox";
    manager_ = testing::RecordOnlyNetworks();
    (void)process::Output({"iptables", "-t", "nat", "-N", "VESK"});
  }

  std::string StateDir() const { return std::string(kStateDir) + "/" + kID; }
  std::string RootDir() const { return std::string(kRootsDir) + "/" + kID; }
  std::string Network() const { return files::Read("/var/lib/vesk/networks/vesk0.json").value(); }

  std::shared_ptr<network::NetManager> manager_;
};

TEST_F(LeftoversTest, AReleaseTakesOnlyWhatIsStillTheContainers) {
  const struct {
    const char* name;
    bool recorded;     // container.json was written for the container
    bool recordLeft;   // and no other clean-up has taken it since
    bool addressMine;  // else the address went to another container meanwhile
  } cases[] = {
      {"a start that failed before its record", false, false, true},
      {"a record still standing", true, true, true},
      {"a record another clean-up took", true, false, false},
  };
  for (const auto& tc : cases) {
    const std::string holder = tc.addressMine ? kID : kOther;
    auto ip =
        network::NewIPAM(*manager_).AllocateIP("vesk0", holder, tc.addressMine ? "web" : "db");
    ASSERT_TRUE(ip) << tc.name << ": " << ip.error().message();
    ASSERT_TRUE(manager_->PortForward(*ip, 8080, 80)) << tc.name;
    ASSERT_TRUE(name::RegisterName("web", kID)) << tc.name;
    ASSERT_TRUE(files::MkdirAll(StateDir() + "/logs"));
    if (tc.recordLeft) {
      ASSERT_TRUE(files::Write(StateDir() + "/container.json", "{}"));
    }
    ASSERT_TRUE(files::MkdirAll(RootDir() + "/merged/data"));
    ASSERT_EQ(mount("vesk-test", (RootDir() + "/merged").c_str(), "tmpfs", 0, nullptr), 0);

    Container c;
    c.ID = kID;
    c.Name = "web";
    c.Network = "vesk0";
    c.IP = *ip;
    c.Ports = {"8080:80"};
    c.NetworkManager = manager_;
    Leftovers held(c);
    if (tc.recorded) held.Recorded();
    ASSERT_TRUE(held.Release()) << tc.name;

    // What is keyed by the container's ID or paths goes in every case.
    EXPECT_FALSE(files::Exists(StateDir())) << tc.name;
    EXPECT_FALSE(files::Exists(RootDir())) << tc.name;
    EXPECT_TRUE(MountPointsMentioning(RootDir()).empty()) << tc.name;
    EXPECT_FALSE(name::GetContainerIDByName("web")) << tc.name;
    EXPECT_EQ(Network().find(kID), std::string::npos) << tc.name;
    // What is keyed by the address stays with whoever holds it now.
    const std::string hosts = files::Read("/var/run/vesk/hosts/vesk0/hosts").value_or("");
    EXPECT_EQ(Forwards().find("--to-destination " + *ip + ":80") != std::string::npos,
              !tc.addressMine)
        << tc.name << "\n"
        << Forwards();
    EXPECT_EQ(Network().find(kOther) != std::string::npos, !tc.addressMine) << tc.name;
    EXPECT_EQ(hosts.find(" db\n") != std::string::npos, !tc.addressMine) << tc.name << "\n"
                                                                         << hosts;
    // A second release gives back nothing more.
    ASSERT_TRUE(held.Release()) << tc.name;
    EXPECT_EQ(Network().find(kOther) != std::string::npos, !tc.addressMine) << tc.name;

    network::RemovePortForward("8080", *ip, "80");
    (void)network::NewIPAM(*manager_).ReleaseIP("vesk0", kOther);
  }
}

// What only the ID tells, as after a daemon that died mid-start: the pair that never moved and
// the address in whichever network holds it.
TEST_F(LeftoversTest, ByIDFindsTheAddressAndThePair) {
  auto ip = network::NewIPAM(*manager_).AllocateIP("vesk0", kID, "web");
  ASSERT_TRUE(ip) << ip.error().message();
  ASSERT_TRUE(process::Output(
      {"ip", "link", "add", "v000000-1", "type", "veth", "peer", "name", "e000000-1"}));
  ASSERT_TRUE(files::MkdirAll(StateDir()));
  ASSERT_TRUE(Leftovers::ByID(kID, manager_).Release());
  EXPECT_EQ(Network().find(kID), std::string::npos);
  const std::string links = process::Output({"ip", "-o", "link"}).value_or("");
  EXPECT_EQ(links.find("000000-1"), std::string::npos) << links;
  EXPECT_FALSE(files::Exists(StateDir()));
}

// Paths are made from the ID: one that is not a plain name (a damaged record) names nothing of
// a container, and nothing is removed.
TEST_F(LeftoversTest, AnIDThatIsNoPlainNameRemovesNothing) {
  ASSERT_TRUE(files::Write("/var/lib/vesk/keep", "data"));
  for (const char* id : {"..", ".", "../images", ""}) {
    Container c;
    c.ID = id;
    ASSERT_TRUE(Leftovers(c).Release()) << id;
  }
  EXPECT_TRUE(files::Exists("/var/lib/vesk/keep"));
}

}  // namespace
}  // namespace vesk::container
