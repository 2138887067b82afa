// The start-up clean-up called directly, against hand-made leftovers: which containers count as
// dead, which mounts go, and which network files are removed, skipped or kept.
#include "daemon/cleanup.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include "container/container.h"
#include "network/net.h"
#include "util/files.h"
#include "util/process.h"

namespace vesk {
namespace {

// InitCleanUp reports on stdout, so capturing it gives the whole report as one string for exact
// comparison.
std::string CleanUpReport() {
  ::testing::internal::CaptureStdout();
  daemon::InitCleanUp();
  return ::testing::internal::GetCapturedStdout();
}

// State and root directories of a container are both keyed by its id under fixed directories.
std::string StateDir(const std::string& id) {
  return std::string(container::kStateDir) + "/" + id;
}
std::string RootDir(const std::string& id) {
  return std::string(container::kRootsDir) + "/" + id;
}

class CleanUpTest : public ::testing::Test {
 protected:
  // These tests make real mounts, links, interfaces and firewall rules under system paths. They
  // refuse to run unless the sandbox sets VESK_SANDBOXED to 1.
  void SetUp() override {
    ASSERT_STREQ(std::getenv("VESK_SANDBOXED"), "1") << "run through tests/harness/sandbox";
  }
};

TEST_F(CleanUpTest, ContainersWithoutALiveInitAreRemovedWithTheirRoots) {
  // None of these pid files names a container's init; a live host process (this test) is no
  // better than a missing file.
  const struct {
    std::string id;
    std::optional<std::string> pid;
  } cases[] = {
      {"1700000000-1", std::nullopt},
      {"1700000000-2", "0"},
      {"1700000000-3", std::to_string(getpid())},
      {"1700000000-4", " " + std::to_string(getpid())},
      {"1700000000-5", "4194304"},
  };
  // The exact comparison below fixes the report order: each dead container in id order, then the
  // orphaned root.
  std::string expected;
  for (const auto& c : cases) {
    ASSERT_TRUE(files::MkdirAll(StateDir(c.id) + "/logs"));
    if (c.pid) {
      ASSERT_TRUE(files::Write(StateDir(c.id) + "/" + c.id + ".pid", *c.pid));
    }
    ASSERT_TRUE(files::MkdirAll(RootDir(c.id) + "/upper"));
    expected += "InitCleanUp: removing dead container " + c.id + "\n";
  }
  // A root without a state directory, and a link where a state directory would be.
  ASSERT_TRUE(files::MkdirAll(RootDir("1700000000-9") + "/merged"));
  expected += "InitCleanUp: removing orphaned lib container 1700000000-9\n";
  ASSERT_TRUE(files::MkdirAll("/var/run/elsewhere"));
  // The link for 1700000000-7 gets no report line, and both the link and its target survive the
  // clean-up.
  ASSERT_EQ(symlink("/var/run/elsewhere", (StateDir("1700000000-7")).c_str()), 0);

  EXPECT_EQ(CleanUpReport(), expected);
  for (const auto& c : cases) {
    EXPECT_FALSE(files::Exists(StateDir(c.id))) << c.id;
    EXPECT_FALSE(files::Exists(RootDir(c.id))) << c.id;
  }
  EXPECT_FALSE(files::Exists(RootDir("1700000000-9")));
  EXPECT_TRUE(files::Exists(StateDir("1700000000-7")));
  EXPECT_TRUE(files::Exists("/var/run/elsewhere"));
}

TEST_F(CleanUpTest, UnmountAllTakesOnlyTheContainersOwnMountsDeepestFirst) {
  // Container 1700000000-1 must not take the mounts of 1700000000-12 along, although its path
  // is a prefix of the other's.
  const std::string mine = RootDir("1700000000-1");
  const std::string other = RootDir("1700000000-12");
  // A nested mount under mine, plus one in the other container whose path has mine as a string
  // prefix.
  for (const std::string& dir : {mine + "/merged", mine + "/merged/data", other + "/merged"}) {
    ASSERT_TRUE(files::MkdirAll(dir));
    ASSERT_EQ(mount("vesk-test", dir.c_str(), "tmpfs", 0, nullptr), 0) << dir;
  }
  // Deepest first: the nested mount precedes its parent, so its parent is not still holding a
  // mount when it is unmounted.
  EXPECT_EQ(daemon::MountPointsMentioning(mine),
            (std::vector<std::string>{mine + "/merged/data", mine + "/merged"}));
  // Afterwards the other container's mount remains, so a bare string prefix is not enough to match
  // a container's mounts.
  daemon::unmountAll(mine);
  EXPECT_TRUE(daemon::MountPointsMentioning(mine).empty());
  EXPECT_EQ(daemon::MountPointsMentioning(other), std::vector<std::string>{other + "/merged"});

  // Pass 3 detaches every container mount, but nothing else under /var/lib/vesk.
  ASSERT_TRUE(files::MkdirAll("/var/lib/vesk/volumes"));
  ASSERT_EQ(mount("vesk-test", "/var/lib/vesk/volumes", "tmpfs", 0, nullptr), 0);
  // Clears every mount under kRootsDir, while the volumes tmpfs elsewhere under /var/lib/vesk
  // stays mounted.
  daemon::cleanOrphanedMounts();
  EXPECT_TRUE(daemon::MountPointsMentioning(container::kRootsDir).empty());
  EXPECT_EQ(daemon::MountPointsMentioning("/var/lib/vesk/volumes"),
            std::vector<std::string>{"/var/lib/vesk/volumes"});
}

TEST_F(CleanUpTest, NetworkFilesRemovedSkippedOrKept) {
  // Builds an encoded bridge network on subnet.0/24 with the gateway at .1. A used one gets a
  // container entry at .2.
  auto record = [](const std::string& name, const std::string& subnet, bool used) {
    network::Net n;
    n.name = name;
    n.id = "vesk-net-" + name;
    n.type = n.driver = "bridge";
    n.subnet = subnet + ".0/24";
    n.gateway = subnet + ".1";
    if (used) {
      n.containers.emplace();
      (*n.containers)["1700000000-1"] = {"1700000000-1", "web", subnet + ".2"};
    }
    return network::EncodeNet(n);
  };
  const struct {
    std::string file, content;
    bool kept;
  } cases[] = {
      {"broken.json", "{\"name\": ", true},
      {"busy.json", record("busy", "10.20.3", true), true},
      {"old.json", record("vesk0", "10.20.4", false), true},  // a default network by its name
      {"spare.json", record("spare", "10.20.5", false), false},
      {"notes.txt", "not a network", true},
      {"vesk0.json", record("vesk0", "10.20.1", false), true},
  };
  ASSERT_TRUE(files::MkdirAll(network::kNetworksDir));
  for (const auto& c : cases)
    ASSERT_TRUE(files::Write(std::string(network::kNetworksDir) + "/" + c.file, c.content));

  // Only two lines are expected: the skip of the unreadable JSON first, and the removal of spare
  // last. In-use networks, the network named vesk0 whatever its file is called, and non-.json
  // files are kept without a word.
  const std::string report = CleanUpReport();
  EXPECT_TRUE(report.starts_with("InitCleanUp: skipping network file broken.json: ")) << report;
  EXPECT_TRUE(report.ends_with("\nInitCleanUp: removing unused network spare\n")) << report;
  EXPECT_EQ(std::count(report.begin(), report.end(), '\n'), 2) << report;
  for (const auto& c : cases) {
    auto now = files::Read(std::string(network::kNetworksDir) + "/" + c.file);
    // Kept files must also be byte-for-byte unchanged.
    EXPECT_EQ(now.has_value(), c.kept) << c.file;
    if (now) {
      EXPECT_EQ(*now, c.content) << c.file;
    }
  }
}

TEST_F(CleanUpTest, UnusedNetworkGoesWithItsRulesAndPorts) {
  auto sh = [](const std::string& script) {
    auto done = process::CombinedOutput({"sh", "-c", script});
    EXPECT_TRUE(done) << script << ": " << (done ? "" : done.error().message());
  };
  // What a network and a container on it left: the bridge with a port, and the rules.
  network::Net n;
  n.name = "spare";
  n.id = "vesk-net-spare";
  n.type = n.driver = "bridge";
  n.subnet = "10.20.5.0/24";
  n.gateway = "10.20.5.1";
  ASSERT_TRUE(files::MkdirAll(network::kNetworksDir));
  ASSERT_TRUE(files::Write(std::string(network::kNetworksDir) + "/spare.json", EncodeNet(n)));
  // The bridge named after the network, with one end of a veth pair attached to it as a container
  // would leave it.
  sh("ip link add spare type bridge && ip link add v0000beef type veth peer name e0000beef && "
     "ip link set v0000beef master spare");
  sh("iptables -A FORWARD -i spare -j ACCEPT && iptables -A FORWARD -o spare -j ACCEPT && "
     "iptables -t nat -A POSTROUTING -s 10.20.5.0/24 ! -o spare -j MASQUERADE && "
     "iptables -t nat -A POSTROUTING -d 10.20.5.0/24 -j MASQUERADE");

  // Removing the unused network also removes the bridge, both veth ends, and every FORWARD and nat
  // rule naming the bridge or its subnet.
  EXPECT_EQ(CleanUpReport(), "InitCleanUp: removing unused network spare\n");
  const std::string links = process::Output({"ip", "-o", "link"}).value_or("");
  for (const char* link : {"spare", "v0000beef", "e0000beef"}) {
    // In `ip -o link` output each name follows ": ", so this finds the interface itself.
    EXPECT_EQ(links.find(std::string(": ") + link), std::string::npos) << link << "\n" << links;
  }
  const std::string rules = process::Output({"iptables", "-S", "FORWARD"}).value_or("") +
                            process::Output({"iptables", "-t", "nat", "-S"}).value_or("");
  EXPECT_EQ(rules.find("spare"), std::string::npos) << rules;
  EXPECT_EQ(rules.find("10.20.5.0/24"), std::string::npos) << rules;
}

TEST_F(CleanUpTest, ForwardsNoContainerHoldsAreRemoved) {
  // A daemon killed during a start: its forward is in the chain, its container is not.
  ASSERT_TRUE(process::Output({"iptables", "-t", "nat", "-N", "VESK"}));
  ASSERT_TRUE(process::Output({"iptables", "-t", "nat", "-A", "VESK", "-p", "tcp", "--dport",
                               "8080", "-j", "DNAT", "--to-destination", "10.20.1.7:80"}));
  EXPECT_EQ(CleanUpReport(), "InitCleanUp: removing stale port forward 8080 -> 10.20.1.7:80\n");
  // Only the chain's creation line remains: the chain is kept and its stale DNAT rule is gone.
  EXPECT_EQ(process::Output({"iptables", "-t", "nat", "-S", "VESK"}).value_or(""), "-N VESK\n");
}

}  // namespace
}  // namespace vesk
