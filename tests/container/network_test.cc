// The host side of a container's network set-up against real links inside the test sandbox.
#include "container/network.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <memory>
#include <thread>

#include "network/manager.h"
#include "util/process.h"

namespace vesk::container {
namespace {

bool Ip(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"ip"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto done = process::CombinedOutput(argv);
  if (!done) ADD_FAILURE() << done.error().message();
  return bool(done);
}

std::string LinkLine(const std::string& name) {
  return process::CombinedOutput({"ip", "-d", "-o", "link", "show", name}).value_or("absent");
}

// The same inside the network namespace that `netns` holds.
std::string LinkLineIn(int netns, const std::string& name) {
  std::string line = "no namespace";
  std::thread([&] {
    if (setns(netns, CLONE_NEWNET) == 0) line = LinkLine(name);
  }).join();
  return line;
}

// Links an earlier container with the same ID suffix left behind do not stop a start: whatever
// holds one of the two names goes, and the new pair takes both, its host end up on the bridge and
// the container's end made directly in the network namespace prepared for the init.
TEST(SetupNetworkTest, LinksLeftWithTheSameSuffixGiveWay) {
  ASSERT_STREQ(std::getenv("VESK_SANDBOXED"), "1") << "run through tests/harness/sandbox";
  auto made = network::NewNetworkManager();
  ASSERT_TRUE(made) << made.error().message();
  auto manager = std::make_shared<network::NetManager>(std::move(*made));
  network::Net net;
  net.name = "vesk0";
  net.type = net.driver = "bridge";
  net.subnet = "10.20.1.0/24";
  net.gateway = "10.20.1.1";
  ASSERT_TRUE(manager->SaveConfig(net));
  ASSERT_TRUE(Ip({"link", "add", "vesk0", "type", "bridge"}));

  const struct {
    const char* left;
    std::vector<std::vector<std::string>> make;
  } cases[] = {
      {"nothing", {}},
      {"a whole pair", {{"link", "add", "v12345678", "type", "veth", "peer", "name", "e12345678"}}},
      {"the host end's name", {{"link", "add", "v12345678", "type", "bridge"}}},
      {"the container end's name", {{"link", "add", "e12345678", "type", "bridge"}}},
      {"both names, apart",
       {{"link", "add", "v12345678", "type", "bridge"},
        {"link", "add", "e12345678", "type", "bridge"}}},
  };
  for (const auto& tc : cases) {
    for (const auto& args : tc.make)
      ASSERT_TRUE(Ip(args)) << tc.left;
    Container c;
    c.ID = "1700000000-12345678";
    c.Network = "vesk0";
    c.NetworkManager = manager;
    ASSERT_TRUE(SetupNetwork(c, {})) << tc.left;
    EXPECT_EQ(c.HostVeth, "v12345678");
    EXPECT_EQ(c.PeerName, "e12345678");
    const std::string host = LinkLine("v12345678"), peer = LinkLine("e12345678");
    EXPECT_NE(host.find("master vesk0"), std::string::npos) << tc.left << ": " << host;
    EXPECT_NE(host.find(",UP"), std::string::npos) << tc.left << ": " << host;
    EXPECT_NE(host.find("veth"), std::string::npos) << tc.left << ": " << host;
    EXPECT_EQ(peer, "absent") << tc.left;
    ASSERT_TRUE(c.Netns && c.PeerInside) << tc.left;
    const std::string inside = LinkLineIn(c.Netns->get(), "e12345678");
    EXPECT_NE(inside.find("veth"), std::string::npos) << tc.left << ": " << inside;
    ASSERT_TRUE(CleanupNetwork(c));
    EXPECT_EQ(LinkLine("e12345678"), "absent") << tc.left;
    EXPECT_EQ(LinkLineIn(c.Netns->get(), "e12345678"), "absent") << tc.left;
  }
}

}  // namespace
}  // namespace vesk::container
