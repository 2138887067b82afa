// A restarted container and a neighbour on its bridge: the container's interface has a hardware
// address derived from its IPv4 address, so the address given again after a restart comes back
// with the same one, and its announcement puts right at once a neighbour's entry that names
// another. The neighbour is a network namespace of the test's own with a port on the bridge; both
// ways of making the pair (netlink, and the `ip` commands) are taken.
#include <chrono>
#include <thread>

#include "e2e/runtime_fixture.h"

namespace vesk {
namespace {

using testing::Cmd;

constexpr const char* kAddress = "10.20.1.2";
// 02:42 and the four bytes of 10.20.1.2.
constexpr const char* kHardware = "02:42:0a:14:01:02";

class NeighbourTest : public testing::RuntimeFixture,
                      public ::testing::WithParamInterface<bool /* ip commands */> {
 protected:
  bool StartsDaemon() const override { return false; }

  void SetUp() override {
    RuntimeFixture::SetUp();
    if (GetParam()) setenv("VESK_IP_COMMANDS", "1", 1);
    ASSERT_TRUE(daemon_.Start());
  }

  void TearDown() override {
    unsetenv("VESK_IP_COMMANDS");
    (void)Cmd({"ip", "netns", "del", "nb"});
  }

  // The neighbour "nb" at 10.20.1.250, a port of the bridge, which the network must have by now.
  void AddNeighbour() {
    const std::vector<std::vector<std::string>> steps = {
        {"ip", "netns", "add", "nb"},
        {"ip", "link", "add", "nbh", "type", "veth", "peer", "name", "nbc", "netns", "nb"},
        {"ip", "link", "set", "nbh", "master", "vesk0"},
        {"ip", "link", "set", "nbh", "up"},
        {"ip", "-n", "nb", "addr", "add", "10.20.1.250/24", "dev", "nbc"},
        {"ip", "-n", "nb", "link", "set", "nbc", "up"},
    };
    for (const auto& step : steps)
      ASSERT_TRUE(process::Output(step)) << step[0] << " " << step[1] << " " << step[2];
  }

  // The page of the container's web server as the neighbour fetches it, trying for at most
  // `limit` (the server may still be starting).
  static std::string FetchFromNeighbour(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string page;
    while (page != "hello from web\n" && std::chrono::steady_clock::now() < deadline) {
      // (busybox's own -T crashes it when the time is up.)
      page = Cmd({"ip", "netns", "exec", "nb", "timeout", "1", "busybox", "wget", "-q", "-O-",
                  fmt::format("http://{}/", kAddress)});
      if (page != "hello from web\n") std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return page;
  }

  // The links of the container as it sees them.
  std::string OwnLinks(const std::string& project) {
    return Vesk(project, {"exec", "-name", "web", "--", "ip", "-o", "link", "show"}).out;
  }

  // What the neighbour's ARP table says of the container's address.
  static std::string NeighbourEntry() {
    return Cmd({"ip", "-n", "nb", "neigh", "show", kAddress, "dev", "nbc"});
  }
};

TEST_P(NeighbourTest, RestartedContainerKeepsItsHardwareAddressAndAnnouncesIt) {
  const std::string web =
      Project("web",
              "USE_IMAGE busybox\nNAME web\n"
              // httpd goes into the background; the loop ends on SIGTERM, so stops are quick.
              "START_WITH [\"sh\", \"-c\", \"httpd -p 80 -h /www && exec /loop.sh\"]\n");
  auto up = Vesk(web, {"up"});
  ASSERT_EQ(up.exit_code, 0) << up.out << up.err;
  ASSERT_NE(up.out.find(fmt::format("IP: {}\n", kAddress)), std::string::npos) << up.out;
  EXPECT_NE(OwnLinks(web).find(std::string("link/ether ") + kHardware), std::string::npos)
      << OwnLinks(web);

  AddNeighbour();
  ASSERT_EQ(FetchFromNeighbour(std::chrono::seconds(5)), "hello from web\n");
  EXPECT_NE(NeighbourEntry().find(kHardware), std::string::npos) << NeighbourEntry();
  // An entry naming another hardware address, as one learnt from a container that held the
  // address before (with an address of its own) would.
  ASSERT_TRUE(process::Output({"ip", "-n", "nb", "neigh", "replace", kAddress, "lladdr",
                               "02:00:00:00:00:01", "dev", "nbc", "nud", "stale"}));

  ASSERT_EQ(Vesk(web, {"down"}).exit_code, 0);
  up = Vesk(web, {"up"});
  ASSERT_EQ(up.exit_code, 0) << up.out << up.err;
  ASSERT_NE(up.out.find(fmt::format("IP: {}\n", kAddress)), std::string::npos) << up.out;
  // The announcement went out before the start was reported; its arrival is only a moment's
  // work of the kernel.
  std::string entry = NeighbourEntry();
  for (int i = 0; i < 20 && entry.find(kHardware) == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    entry = NeighbourEntry();
  }
  EXPECT_NE(entry.find(std::string("lladdr ") + kHardware), std::string::npos) << entry;
  // And the neighbour gets through without waiting for its entry to age out (5 s and more).
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(FetchFromNeighbour(std::chrono::seconds(2)), "hello from web\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_NE(OwnLinks(web).find(std::string("link/ether ") + kHardware), std::string::npos)
      << OwnLinks(web);

  ASSERT_EQ(Vesk(web, {"down"}).exit_code, 0);
  ExpectNothingLeft();
}

INSTANTIATE_TEST_SUITE_P(BothWaysOfMakingThePair, NeighbourTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& p) {
                           return p.param ? "IPCommands" : "Netlink";
                         });

}  // namespace
}  // namespace vesk
