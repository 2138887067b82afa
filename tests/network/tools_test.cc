// The host network tools against the real kernel, inside the sandbox's network namespace.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string_view>

#include "network/ip_command.h"
#include "network/iptables_client.h"
#include "network/netlink.h"
#include "network/sandbox.h"
#include "support/temp_dir.h"
#include "util/files.h"

namespace vesk::network {
namespace {

using nettest::Sh;
using ::testing::HasSubstr;
using ::testing::Not;

bool Contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

class HostToolsTest : public ::testing::Test {
 protected:
  void SetUp() override { nettest::ExpectSandboxed(); }
};

TEST_F(HostToolsTest, NetlinkBuildsBridgeWithAddressAndVethPort) {
  ASSERT_TRUE(netlink::AddBridge("br-t", 1500));
  auto br = netlink::LinkByName("br-t");
  ASSERT_TRUE(br);
  EXPECT_FALSE(br->up());
  EXPECT_THAT(Sh({"ip", "-o", "link", "show", "br-t"}), HasSubstr("mtu 1500"));

  ASSERT_TRUE(netlink::AddAddr(*br, "10.9.0.1/24"));
  EXPECT_EQ(netlink::IPv4Addrs(*br).value(), std::vector<std::string>{"10.9.0.1/24"});
  ASSERT_TRUE(netlink::SetUp(*br));
  EXPECT_TRUE(netlink::LinkByName("br-t")->up());

  ASSERT_TRUE(netlink::AddVeth("va-t", "vb-t"));
  auto va = netlink::LinkByName("va-t");
  ASSERT_TRUE(va);
  ASSERT_TRUE(netlink::LinkByName("vb-t"));
  ASSERT_TRUE(netlink::SetMaster(*va, *br));
  EXPECT_THAT(Sh({"ip", "-o", "link", "show", "va-t"}), HasSubstr("master br-t"));

  // Deleting one end of a pair takes the peer with it.
  ASSERT_TRUE(netlink::DeleteLink(*va));
  EXPECT_FALSE(netlink::LinkByName("va-t"));
  EXPECT_FALSE(netlink::LinkByName("vb-t"));
  ASSERT_TRUE(netlink::DeleteLink(*br));
  EXPECT_FALSE(netlink::LinkByName("br-t"));
}

TEST_F(HostToolsTest, NetlinkRefusals) {
  EXPECT_FALSE(netlink::LinkByName("no-such-link"));
  // Sixteen bytes is one more than the kernel allows for a link name; it must not be cut short.
  EXPECT_FALSE(netlink::AddBridge("abcdefghijklmnop", 1500));
  EXPECT_FALSE(netlink::AddVeth("va-t", "abcdefghijklmnop"));
  EXPECT_FALSE(netlink::LinkByName("va-t"));
  EXPECT_TRUE(netlink::AddBridge("abcdefghijklmno", 1500));
  EXPECT_FALSE(netlink::AddBridge("abcdefghijklmno", 1500));
  auto lo = netlink::LinkByName("lo").value();
  EXPECT_FALSE(netlink::AddAddr(lo, "10.9.0.300/24"));
}

TEST_F(HostToolsTest, AllAddressesKeepTheirPrefixLength) {
  auto lo = netlink::LinkByName("lo").value();
  ASSERT_TRUE(netlink::AddAddr(lo, "10.9.9.9/32"));
  auto all = netlink::AllAddrs().value();
  EXPECT_TRUE(Contains(all, "127.0.0.1/8"));
  EXPECT_TRUE(Contains(all, "10.9.9.9/32"));
  if (Sh({"ip", "-6", "addr", "show", "dev", "lo"}).find("::1/128") != std::string::npos) {
    EXPECT_TRUE(Contains(all, "::1/128"));
  }
}

TEST_F(HostToolsTest, IpCommands) {
  EXPECT_TRUE(ipcmd::LinkShow("lo"));
  EXPECT_FALSE(ipcmd::LinkShow("no-such-link"));

  ASSERT_TRUE(netlink::AddBridge("br-t", 1500));
  auto br = netlink::LinkByName("br-t").value();
  ASSERT_TRUE(netlink::AddAddr(br, "10.9.0.1/24"));
  ASSERT_TRUE(netlink::SetUp(br));
  EXPECT_THAT(ipcmd::RouteShow4().value(), HasSubstr("10.9.0.0/24 dev br-t"));

  // A learnt link-layer address is forgotten only for its own address and device; with none to
  // forget nothing happens.
  ASSERT_TRUE(netlink::AddBridge("br-u", 1500));
  ASSERT_TRUE(netlink::SetUp(netlink::LinkByName("br-u").value()));
  for (const char* neigh :
       {"10.9.0.7 lladdr 02:00:00:00:00:07 dev br-t", "10.9.0.8 lladdr 02:00:00:00:00:08 dev br-t",
        "10.9.0.7 lladdr 02:00:00:00:00:17 dev br-u"}) {
    std::vector<std::string> argv = {"ip", "neigh", "add"};
    std::istringstream words(neigh);
    for (std::string w; words >> w;)
      argv.push_back(w);
    Sh(argv);
  }
  ipcmd::NeighDel("10.9.0.7", "br-t");
  ipcmd::NeighDel("10.9.0.9", "br-t");
  const std::string left = Sh({"ip", "neigh", "show"});
  EXPECT_THAT(left, Not(HasSubstr("10.9.0.7 dev br-t")));
  EXPECT_THAT(left, HasSubstr("10.9.0.8 dev br-t"));
  EXPECT_THAT(left, HasSubstr("10.9.0.7 dev br-u"));
  ipcmd::LinkDel("br-u");

  ipcmd::LinkDel("br-t");
  EXPECT_FALSE(ipcmd::LinkShow("br-t"));
  ipcmd::LinkDel("br-t");  // gone already: nothing to report
}

TEST_F(HostToolsTest, AttachAnEndInsideAnotherNamespace) {
  nettest::NetnsChild child;
  ASSERT_GT(child.pid(), 0);
  ASSERT_TRUE(netlink::AddBridge("br-t", 1500));
  ASSERT_TRUE(ipcmd::AddVethPair("vh-t", "vc-t"));
  ASSERT_TRUE(ipcmd::SetMaster("vh-t", "br-t"));
  ASSERT_TRUE(ipcmd::SetUp("vh-t"));
  ASSERT_TRUE(ipcmd::SetNetns("vc-t", child.pid()));
  EXPECT_FALSE(ipcmd::LinkShow("vc-t"));

  ASSERT_TRUE(ipcmd::InNetns(child.pid(), {"addr", "add", "10.9.0.2/24", "dev", "vc-t"}));
  ASSERT_TRUE(ipcmd::InNetns(child.pid(), {"link", "set", "vc-t", "up"}));
  ASSERT_TRUE(ipcmd::InNetns(child.pid(), {"link", "set", "lo", "up"}));
  EXPECT_THAT(Sh({"nsenter", "-t", std::to_string(child.pid()), "-n", "ip", "-o", "addr"}),
              HasSubstr("10.9.0.2/24"));
  // A netlink change made from inside the namespace lands there, and only there.
  EXPECT_TRUE(ipcmd::RunInNetns(child.pid(), [] {
    auto link = netlink::LinkByName("vc-t");
    return link && netlink::AddAddr(*link, "10.9.0.3/24");
  }));
  EXPECT_THAT(Sh({"nsenter", "-t", std::to_string(child.pid()), "-n", "ip", "-o", "addr"}),
              HasSubstr("10.9.0.3/24"));
  EXPECT_FALSE(ipcmd::RunInNetns(child.pid(), [] {
    auto link = netlink::LinkByName("vc-t");
    return link && netlink::AddAddr(*link, "10.9.0.3/24");
  })) << "an address the link has already is refused, as ip addr add refuses it";
  EXPECT_FALSE(
      ipcmd::RunInNetns(child.pid(), [] { return netlink::LinkByName("vh-t").has_value(); }));
  EXPECT_FALSE(ipcmd::RunInNetns(4194303, [] { return true; }));
  // The default route made through netlink is the one `ip route add default via` makes.
  const auto in_child = [&](std::vector<std::string> ip) {
    std::vector<std::string> argv = {"nsenter", "-t", std::to_string(child.pid()), "-n", "ip"};
    argv.insert(argv.end(), ip.begin(), ip.end());
    return Sh(argv);
  };
  const auto add_route = [] { return netlink::AddDefaultRoute("10.9.0.1").has_value(); };
  ASSERT_TRUE(ipcmd::RunInNetns(child.pid(), add_route));
  const std::string ours = in_child({"-4", "-d", "route", "show", "table", "main"});
  EXPECT_THAT(ours, HasSubstr("unicast default via 10.9.0.1 dev vc-t proto boot scope global \n"));
  EXPECT_FALSE(ipcmd::RunInNetns(child.pid(), add_route)) << "a second default route is refused";
  in_child({"route", "del", "default"});
  ASSERT_TRUE(ipcmd::InNetns(child.pid(), {"route", "add", "default", "via", "10.9.0.1"}));
  EXPECT_EQ(in_child({"-4", "-d", "route", "show", "table", "main"}), ours);

  // A failed change reports what the tool printed.
  auto bad = ipcmd::InNetns(child.pid(), {"link", "set", "no-such-link", "up"});
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), HasSubstr("no-such-link"));
  // Whichever way the command is run, the error is the text nsenter running ip prints, also
  // when there is no such process to enter.
  const struct {
    int pid;
    std::vector<std::string> args;
  } failing[] = {
      {child.pid(), {"link", "set", "no-such-link", "up"}},
      {child.pid(), {"addr", "add", "10.9.0.2/24", "dev", "vc-t"}},
      {4194303, {"link", "set", "lo", "up"}},
  };
  for (const auto& tc : failing) {
    std::vector<std::string> argv = {"nsenter", "-t", std::to_string(tc.pid), "-n", "ip"};
    argv.insert(argv.end(), tc.args.begin(), tc.args.end());
    process::Command cmd;
    cmd.argv = argv;
    cmd.capture = process::Capture::kCombined;
    auto expected = process::Run(cmd);
    ASSERT_TRUE(expected);
    ASSERT_FALSE(expected->ok());
    std::string text = expected->out;
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
      text.pop_back();
    auto got = ipcmd::InNetns(tc.pid, tc.args);
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error().message(), text);
  }

  auto dup = ipcmd::AddVethPair("vh-t", "vx-t");
  ASSERT_FALSE(dup);
  EXPECT_THAT(dup.error().message(), HasSubstr("exists"));

  EXPECT_EQ(ipcmd::ExecArgv(42, {"sh", "-c", "id"}),
            (std::vector<std::string>{"nsenter", "-t", "42", "-m", "-u", "-i", "-n", "-p", "-r",
                                      "-w", "--", "sh", "-c", "id"}));
}

// The client is made for every start and stop; whether `iptables` works is asked again whenever
// the program the search path leads to is another file or a changed one.
TEST_F(HostToolsTest, PacketFilterClientFollowsTheProgram) {
  testing::TempDir bin;
  const std::string fake = bin.path() + "/iptables";
  const std::string path = std::getenv("PATH");
  setenv("PATH", (bin.path() + ":" + path).c_str(), 1);
  const struct {
    const char* what;
    const char* script;  // nullptr: no stand-in, the real program
    bool works;
  } steps[] = {
      {"the real program", nullptr, true},
      {"a stand-in that fails", "#!/bin/sh\necho broken >&2\nexit 3\n", false},
      {"a stand-in that works", "#!/bin/sh\necho 'iptables v0 (stand-in)'\n", true},
      {"the same file, changed to fail", "#!/bin/sh\necho 'broken again' >&2\nexit 3\n", false},
      {"the real program again", nullptr, true},
  };
  for (const auto& step : steps) {
    if (step.script == nullptr) {
      (void)std::remove(fake.c_str());
    } else if (std::string_view(step.what).starts_with("the same file")) {
      ASSERT_TRUE(files::Write(fake, step.script, 0755));  // in place: same inode
    } else {
      ASSERT_TRUE(files::Write(fake + ".new", step.script, 0755));
      ASSERT_EQ(std::rename((fake + ".new").c_str(), fake.c_str()), 0);
    }
    for (int again = 0; again < 2; ++again) {
      auto ipt = IPTables::New();
      EXPECT_EQ(bool(ipt), step.works) << step.what;
      if (!ipt) {
        EXPECT_THAT(ipt.error().message(),
                    HasSubstr("running [iptables --version]: exit status 3"));
      }
    }
  }
  setenv("PATH", path.c_str(), 1);
}

TEST_F(HostToolsTest, PacketFilterClient) {
  auto ipt = IPTables::New();
  ASSERT_TRUE(ipt);
  auto chains = ipt->ListChains("nat").value();
  for (const char* c : {"PREROUTING", "INPUT", "OUTPUT", "POSTROUTING"}) {
    EXPECT_TRUE(Contains(chains, c)) << c;
  }
  EXPECT_FALSE(Contains(chains, "T1"));
  ASSERT_TRUE(ipt->NewChain("nat", "T1"));
  EXPECT_TRUE(Contains(ipt->ListChains("nat").value(), "T1"));
  auto again = ipt->NewChain("nat", "T1");
  ASSERT_FALSE(again);
  EXPECT_THAT(again.error().message(),
              HasSubstr("running [iptables -t nat -N T1 --wait]: exit status 1: "));

  const std::vector<std::string> rule = {"-p", "tcp", "--dport", "81", "-j", "ACCEPT"};
  EXPECT_FALSE(ipt->Exists("filter", "INPUT", rule).value());
  ASSERT_TRUE(ipt->AppendUnique("filter", "INPUT", rule));
  ASSERT_TRUE(ipt->AppendUnique("filter", "INPUT", rule));
  EXPECT_TRUE(ipt->Exists("filter", "INPUT", rule).value());
  EXPECT_EQ(Sh({"iptables", "-S", "INPUT"}),
            "-P INPUT ACCEPT\n-A INPUT -p tcp -m tcp --dport 81 -j ACCEPT\n");

  EXPECT_FALSE(RunIPTables({"-t", "nat", "-D", "T1", "-j", "ACCEPT"}));
  EXPECT_TRUE(RunIPTables({"-t", "nat", "-A", "T1", "-j", "ACCEPT"}));
}

}  // namespace
}  // namespace vesk::network
