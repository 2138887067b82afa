// The daemon turns on route_localnet so that published ports answer on 127.0.0.1; its guard rule
// keeps the host's loopback services out of reach of a neighbour that routes 127.0.0.0/8 to the
// host. Two namespaces joined by a veth pair: the sandbox is the host, "nb" the neighbour.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include "network/iptables.h"
#include "restart/fixture.h"

extern char** environ;

namespace vesk {
namespace {

using testing::Cmd;

// A program running in the background for the length of a test.
class Background {
 public:
  explicit Background(std::vector<std::string> argv) {
    std::vector<char*> args;
    for (auto& a : argv)
      args.push_back(a.data());
    args.push_back(nullptr);
    if (posix_spawnp(&pid_, args[0], nullptr, nullptr, args.data(), environ) != 0) pid_ = -1;
  }
  ~Background() {
    if (pid_ > 0) kill(pid_, SIGKILL), waitpid(pid_, nullptr, 0);
  }
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

 private:
  pid_t pid_ = -1;
};

class LoopbackGuardTest : public testing::ProjectTest {
 protected:
  void SetUp() override {
    ProjectTest::SetUp();
    const std::vector<std::vector<std::string>> steps = {
        {"ip", "netns", "add", "nb"},
        {"ip", "link", "add", "vh", "type", "veth", "peer", "name", "vn", "netns", "nb"},
        {"ip", "addr", "add", "10.99.0.1/24", "dev", "vh"},
        {"ip", "link", "set", "vh", "up"},
        {"ip", "-n", "nb", "addr", "add", "10.99.0.2/24", "dev", "vn"},
        {"ip", "-n", "nb", "link", "set", "vn", "up"},
        // The neighbour sends 127.0.0.0/8 to the host (its own lo stays down, so no local route
        // takes those addresses first).
        {"ip", "-n", "nb", "route", "add", "127.0.0.0/8", "via", "10.99.0.1", "dev", "vn"},
        {"ip", "netns", "exec", "nb", "sysctl", "-qw", "net.ipv4.conf.all.route_localnet=1"},
    };
    for (const auto& step : steps)
      ASSERT_TRUE(process::Output(step)) << step[0] << " " << step[1] << " " << step[2];
    ASSERT_TRUE(files::MkdirAll("/var/run/www"));
    ASSERT_TRUE(files::Write("/var/run/www/index.html", "private\n"));
  }

  void TearDown() override {
    ProjectTest::TearDown();
    Cmd({"ip", "netns", "del", "nb"});
  }

  // What the neighbour gets from the host's loopback listener, or "blocked".
  static std::string FromNeighbour() {
    auto done = process::Output(
        {"ip", "netns", "exec", "nb", "curl", "-sS", "-m", "1", "http://127.0.0.1:7000/"});
    return done ? *done : "blocked";
  }

  static std::string GuardRules() {
    return Cmd({"iptables", "-S", network::kLoopbackChain}) + Cmd({"iptables", "-S", "INPUT"});
  }
};

TEST_F(LoopbackGuardTest, NeighbourCannotReachLoopbackPublishedPortsAndOutsideStillWork) {
  const Background listener(
      {"busybox", "httpd", "-f", "-p", "127.0.0.1:7000", "-h", "/var/run/www"});
  const Background outside({"ip", "netns", "exec", "nb", "busybox", "httpd", "-f", "-p",
                            "10.99.0.2:7001", "-h", "/var/run/www"});
  ASSERT_EQ(testing::FetchPage("http://127.0.0.1:7000/"), "private\n");

  // route_localnet alone opens the host's loopback to the neighbour.
  ASSERT_TRUE(files::Write("/proc/sys/net/ipv4/conf/all/route_localnet", "1\n"));
  EXPECT_EQ(FromNeighbour(), "private\n");

  ASSERT_TRUE(daemon_.Start());
  EXPECT_EQ(files::Read("/proc/sys/net/ipv4/conf/all/route_localnet").value(), "1\n");
  EXPECT_EQ(FromNeighbour(), "blocked");

  // Published ports still answer on the host's 127.0.0.1, and containers reach the outside.
  const auto web =
      Up(Project("web",
                 "USE_IMAGE busybox\nNAME web\nOPEN_PORT 8080:80\n"
                 "START_WITH [\"httpd\", \"-f\", \"-p\", \"80\", \"-h\", \"/www\"]\n"));
  EXPECT_EQ(testing::FetchPage("http://127.0.0.1:8080/"), kPage);
  auto out = Vesk(projects_.path(),
                  {"exec", "-name", "web", "--", "wget", "-qO-", "http://10.99.0.2:7001/"});
  EXPECT_EQ(out.out, "private\n") << out.err;
  EXPECT_EQ(FromNeighbour(), "blocked");

  // Without the daemon's rule the exposure is back.
  ASSERT_TRUE(process::Output({"iptables", "-D", "INPUT", "-j", network::kLoopbackChain}));
  EXPECT_EQ(FromNeighbour(), "private\n");
}

TEST_F(LoopbackGuardTest, StartingTwiceLeavesOneGuardFirstInInput) {
  // A rule of the host's own that would accept everything must not come before the guard.
  ASSERT_TRUE(process::Output({"iptables", "-A", "INPUT", "-j", "ACCEPT"}));
  ASSERT_TRUE(daemon_.Start());
  StopDaemon();
  ASSERT_TRUE(daemon_.Start());
  ASSERT_TRUE(network::InitVeskNat());
  EXPECT_EQ(GuardRules(),
            "-N VESK-LOOPBACK\n"
            "-A VESK-LOOPBACK -d 127.0.0.0/8 ! -i lo -m conntrack ! --ctstate "
            "RELATED,ESTABLISHED,DNAT -j DROP\n"
            "-P INPUT ACCEPT\n"
            "-A INPUT -j VESK-LOOPBACK\n"
            "-A INPUT -j ACCEPT\n");
}

}  // namespace
}  // namespace vesk
