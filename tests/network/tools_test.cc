// The host network tools against the real kernel, inside the sandbox's network namespace.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string_view>
#include <thread>
#include <vector>

#include "network/ip_command.h"
#include "network/iptables_client.h"
#include "network/link_address.h"
#include "network/netlink.h"
#include "network/rule_batch.h"
#include "network/sandbox.h"
#include "support/temp_dir.h"
#include "util/files.h"

namespace vesk::network {
namespace {

using nettest::Sh;
using ::testing::HasSubstr;
using ::testing::Not;

// Exact element match, used for chain names and address strings.
bool Contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

class HostToolsTest : public ::testing::Test {
 protected:
  // Every case creates and deletes real links, so it must run in the sandbox's namespace.
  void SetUp() override { nettest::ExpectSandboxed(); }
};

TEST_F(HostToolsTest, NetlinkBuildsBridgeWithAddressAndVethPort) {
  // A new bridge starts down, with the MTU asked for.
  ASSERT_TRUE(netlink::AddBridge("br-t", 1500));
  auto br = netlink::LinkByName("br-t");
  ASSERT_TRUE(br);
  EXPECT_FALSE(br->up());
  EXPECT_THAT(Sh({"ip", "-o", "link", "show", "br-t"}), HasSubstr("mtu 1500"));

  // IPv4Addrs reports the address with its prefix length, and the address can be set while the
  // bridge is still down.
  ASSERT_TRUE(netlink::AddAddr(*br, "10.9.0.1/24"));
  EXPECT_EQ(netlink::IPv4Addrs(*br).value(), std::vector<std::string>{"10.9.0.1/24"});
  ASSERT_TRUE(netlink::SetUp(*br));
  EXPECT_TRUE(netlink::LinkByName("br-t")->up());

  ASSERT_TRUE(netlink::AddVeth("va-t", "vb-t"));
  auto va = netlink::LinkByName("va-t");
  ASSERT_TRUE(va);
  ASSERT_TRUE(netlink::LinkByName("vb-t"));
  // SetMaster makes one end of the pair a port of the bridge.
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
  // An address with an octet of 300 is refused.
  EXPECT_FALSE(netlink::AddAddr(lo, "10.9.0.300/24"));
}

TEST_F(HostToolsTest, AllAddressesKeepTheirPrefixLength) {
  auto lo = netlink::LinkByName("lo").value();
  ASSERT_TRUE(netlink::AddAddr(lo, "10.9.9.9/32"));
  // AllAddrs covers every link and keeps prefix lengths. The IPv6 loopback is checked only when ip
  // shows it on lo.
  auto all = netlink::AllAddrs().value();
  EXPECT_TRUE(Contains(all, "127.0.0.1/8"));
  EXPECT_TRUE(Contains(all, "10.9.9.9/32"));
  if (Sh({"ip", "-6", "addr", "show", "dev", "lo"}).find("::1/128") != std::string::npos) {
    EXPECT_TRUE(Contains(all, "::1/128"));
  }
}

TEST_F(HostToolsTest, IpCommands) {
  // LinkShow succeeds for an existing link and fails for an unknown one.
  EXPECT_TRUE(ipcmd::LinkShow("lo"));
  EXPECT_FALSE(ipcmd::LinkShow("no-such-link"));

  ASSERT_TRUE(netlink::AddBridge("br-t", 1500));
  auto br = netlink::LinkByName("br-t").value();
  ASSERT_TRUE(netlink::AddAddr(br, "10.9.0.1/24"));
  ASSERT_TRUE(netlink::SetUp(br));
  // Once the bridge has an address and is up, its connected route appears in the text RouteShow4
  // returns.
  EXPECT_THAT(ipcmd::RouteShow4().value(), HasSubstr("10.9.0.0/24 dev br-t"));

  // A learnt link-layer address is forgotten only for its own address and device; with none to
  // forget nothing happens.
  ASSERT_TRUE(netlink::AddBridge("br-u", 1500));
  ASSERT_TRUE(netlink::SetUp(netlink::LinkByName("br-u").value()));
  // Each entry is split on spaces into ip neigh add arguments. Having the same address on two
  // devices and a second address on br-t checks that NeighDel matches address and device together.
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

  // After LinkDel the link is gone. Its result is not checked, here or on the repeated call.
  ipcmd::LinkDel("br-t");
  EXPECT_FALSE(ipcmd::LinkShow("br-t"));
  ipcmd::LinkDel("br-t");  // gone already: nothing to report
}

TEST_F(HostToolsTest, AttachAnEndInsideAnotherNamespace) {
  // The child's sleeping process is killed and reaped when child leaves scope at the end of the
  // case.
  nettest::NetnsChild child;
  ASSERT_GT(child.pid(), 0);
  ASSERT_TRUE(netlink::AddBridge("br-t", 1500));
  ASSERT_TRUE(ipcmd::AddVethPair("vh-t", "vc-t"));
  ASSERT_TRUE(ipcmd::SetMaster("vh-t", "br-t"));
  ASSERT_TRUE(ipcmd::SetUp("vh-t"));
  // After SetNetns the end exists only in the child's namespace, so LinkShow here fails.
  ASSERT_TRUE(ipcmd::SetNetns("vc-t", child.pid()));
  EXPECT_FALSE(ipcmd::LinkShow("vc-t"));

  // InNetns runs ip with these arguments inside the child's namespace. nsenter then confirms the
  // address from outside.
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
  // With a pid that has no process, the namespace cannot be entered, so the lambda's true is not
  // returned.
  EXPECT_FALSE(ipcmd::RunInNetns(4194303, [] { return true; }));
  // The default route made through netlink is the one `ip route add default via` makes.
  const auto in_child = [&](std::vector<std::string> ip) {
    std::vector<std::string> argv = {"nsenter", "-t", std::to_string(child.pid()), "-n", "ip"};
    argv.insert(argv.end(), ip.begin(), ip.end());
    return Sh(argv);
  };
  const auto add_route = [] { return netlink::AddDefaultRoute("10.9.0.1").has_value(); };
  ASSERT_TRUE(ipcmd::RunInNetns(child.pid(), add_route));
  // ip -d shows the route type, protocol and scope, so the later comparison checks that netlink
  // sets the same protocol and scope as ip route add.
  const std::string ours = in_child({"-4", "-d", "route", "show", "table", "main"});
  EXPECT_THAT(ours, HasSubstr("unicast default via 10.9.0.1 dev vc-t proto boot scope global \n"));
  EXPECT_FALSE(ipcmd::RunInNetns(child.pid(), add_route)) << "a second default route is refused";
  // Our route is removed first so ip can add its own. The two detailed listings must then match
  // exactly.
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
    // Runs nsenter with ip directly, with output and errors combined, and trims trailing newlines
    // and spaces. InNetns must then fail with exactly that text.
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

  // vh-t already exists, so a second pair using that name fails with "exists" in the message.
  auto dup = ipcmd::AddVethPair("vh-t", "vx-t");
  ASSERT_FALSE(dup);
  EXPECT_THAT(dup.error().message(), HasSubstr("exists"));

  // ExecArgv enters the pid's mount, UTS, IPC, network and PID namespaces plus its root and
  // working directory. It then ends the options with -- before the command.
  EXPECT_EQ(ipcmd::ExecArgv(42, {"sh", "-c", "id"}),
            (std::vector<std::string>{"nsenter", "-t", "42", "-m", "-u", "-i", "-n", "-p", "-r",
                                      "-w", "--", "sh", "-c", "id"}));
}

TEST_F(HostToolsTest, DerivedHardwareAddressesAndTheirAnnouncement) {
  const std::pair<const char*, const char*> derived[] = {
      {"10.20.1.3", "02:42:0a:14:01:03"},
      {"10.20.254.255", "02:42:0a:14:fe:ff"},
      {"0.0.0.0", "02:42:00:00:00:00"},
      {"10.20.1", ""},
      {"10.20.1.256", ""},
      {"fe80::1", ""},
  };
  for (const auto& [ip, mac] : derived)
    EXPECT_EQ(lladdr::ForIPv4(ip), mac) << ip;

  // Each way of making a pair gives the peer the address asked for.
  ASSERT_TRUE(netlink::AddVeth("va-t", "vb-t", "02:42:0a:09:01:02"));
  EXPECT_THAT(Sh({"ip", "-o", "link", "show", "vb-t"}), HasSubstr("link/ether 02:42:0a:09:01:02"));
  ASSERT_TRUE(ipcmd::AddVethPair("vh-t", "vc-t", "02:42:0a:09:01:03"));
  EXPECT_THAT(Sh({"ip", "-o", "link", "show", "vc-t"}), HasSubstr("link/ether 02:42:0a:09:01:03"));
  EXPECT_FALSE(netlink::AddVeth("vx-t", "vy-t", "not a mac"));
  EXPECT_FALSE(netlink::LinkByName("vx-t"));

  // A neighbour here whose entry for 10.9.1.2 names another hardware address takes the one
  // announced from the other end, in a namespace of its own.
  nettest::NetnsChild child;
  ASSERT_GT(child.pid(), 0);
  ASSERT_TRUE(ipcmd::SetNetns("vc-t", child.pid()));
  ASSERT_TRUE(ipcmd::InNetns(child.pid(), {"addr", "add", "10.9.1.2/24", "dev", "vc-t"}));
  ASSERT_TRUE(ipcmd::InNetns(child.pid(), {"link", "set", "vc-t", "up"}));
  Sh({"ip", "addr", "add", "10.9.1.1/24", "dev", "vh-t"});
  Sh({"ip", "link", "set", "vh-t", "up"});
  // The entry is put in the stale state with a wrong address, so only an announcement can change
  // it to vc-t's 02:42:0a:09:01:03.
  Sh({"ip", "neigh", "replace", "10.9.1.2", "lladdr", "02:00:00:00:00:01", "dev", "vh-t", "nud",
      "stale"});
  // Announces from inside the child on vc-t. The EXPECT inside records any error text, and the
  // bool comes back through RunInNetns.
  const auto announce = [&child] {
    return ipcmd::RunInNetns(child.pid(), [] {
      auto sent = lladdr::Announce("vc-t", "10.9.1.2");
      EXPECT_TRUE(sent) << sent.error().message();
      return sent.has_value();
    });
  };
  EXPECT_TRUE(announce());
  // The kernel may pass over an announcement that comes too soon after the entry's last change
  // (its lock time), which a slow machine (a sanitizer tree) makes likelier: announced again
  // every 300 ms for up to 3 s.
  std::string entry;
  // Polls every 10 ms for up to 300 tries and announces again on every thirtieth try. The loop
  // stops as soon as the new address appears.
  for (int i = 0; i < 300 && entry.find("02:42:0a:09:01:03") == std::string::npos; ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (i > 0 && i % 30 == 0) announce();
    entry = Sh({"ip", "neigh", "show", "10.9.1.2", "dev", "vh-t"});
  }
  EXPECT_THAT(entry, HasSubstr("lladdr 02:42:0a:09:01:03"));

  // An unknown link fails with its name in the message, and an unparsable address also fails.
  auto missing = lladdr::Announce("no-such-link", "10.9.1.2");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), HasSubstr("no-such-link"));
  EXPECT_FALSE(lladdr::Announce("vh-t", "not an address"));
  // Deleting one end removes each pair, because the peer goes with it.
  Sh({"ip", "link", "del", "va-t"});
  Sh({"ip", "link", "del", "vh-t"});
}

// The client is made for every start and stop; whether `iptables` works is asked again whenever
// the program the search path leads to is another file or a changed one.
TEST_F(HostToolsTest, PacketFilterClientFollowsTheProgram) {
  // With the temporary directory first on PATH, a script named iptables placed there is found
  // before the real program.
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
      // Writing a new file and renaming it over the old one gives a new inode at the same path.
      ASSERT_TRUE(files::Write(fake + ".new", step.script, 0755));
      ASSERT_EQ(std::rename((fake + ".new").c_str(), fake.c_str()), 0);
    }
    // Two New calls per step show the answer holds while nothing changes. A failing program's exit
    // status appears in the message.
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
  // The nat table's listing includes its four built-in chains.
  auto chains = ipt->ListChains("nat").value();
  for (const char* c : {"PREROUTING", "INPUT", "OUTPUT", "POSTROUTING"}) {
    EXPECT_TRUE(Contains(chains, c)) << c;
  }
  EXPECT_FALSE(Contains(chains, "T1"));
  ASSERT_TRUE(ipt->NewChain("nat", "T1"));
  EXPECT_TRUE(Contains(ipt->ListChains("nat").value(), "T1"));
  // Creating an existing chain fails. The message shows the command line, with --wait added, and
  // its exit status.
  auto again = ipt->NewChain("nat", "T1");
  ASSERT_FALSE(again);
  EXPECT_THAT(again.error().message(),
              HasSubstr("running [iptables -t nat -N T1 --wait]: exit status 1: "));

  const std::vector<std::string> rule = {"-p", "tcp", "--dport", "81", "-j", "ACCEPT"};
  EXPECT_FALSE(ipt->Exists("filter", "INPUT", rule).value());
  // AppendUnique checks before adding, so the second call adds nothing. -S shows the rule once,
  // with -m tcp added by iptables.
  ASSERT_TRUE(ipt->AppendUnique("filter", "INPUT", rule));
  ASSERT_TRUE(ipt->AppendUnique("filter", "INPUT", rule));
  EXPECT_TRUE(ipt->Exists("filter", "INPUT", rule).value());
  EXPECT_EQ(Sh({"iptables", "-S", "INPUT"}),
            "-P INPUT ACCEPT\n-A INPUT -p tcp -m tcp --dport 81 -j ACCEPT\n");

  // RunIPTables passes raw arguments. Deleting a rule that T1 lacks fails, while appending one
  // works.
  EXPECT_FALSE(RunIPTables({"-t", "nat", "-D", "T1", "-j", "ACCEPT"}));
  EXPECT_TRUE(RunIPTables({"-t", "nat", "-A", "T1", "-j", "ACCEPT"}));
}

// Rule appends that arrive while one is being made are made together in one transaction, and
// when that fails each caller still gets its own command's result and text.
TEST_F(HostToolsTest, ConcurrentAppendsJoinOneTransaction) {
  testing::TempDir bin;
  const std::string log = bin.path() + "/log", go = bin.path() + "/go";
  const std::string fail_restore = bin.path() + "/fail-restore";
  // The iptables script blocks on --dport 1 until the go file exists, logs every run and fails
  // with "bad rule" on --dport 66. iptables-restore logs its arguments and sorted input, and exits
  // nonzero while fail-restore exists.
  ASSERT_TRUE(
      files::Write(bin.path() + "/iptables",
                   "#!/bin/sh\n"
                   "case \"$*\" in *'--dport 1 '*) while [ ! -e " +
                       go +
                       " ]; do sleep 0.01; done ;; esac\n"
                       "echo \"iptables $*\" >>" +
                       log +
                       "\n"
                       "case \"$*\" in *'--dport 66 '*) echo 'bad rule' >&2; exit 1 ;; esac\n",
                   0755));
  ASSERT_TRUE(files::Write(
      bin.path() + "/iptables-restore",
      "#!/bin/sh\n{ echo \"restore $*\"; sort; } >>" + log + "\n[ ! -e " + fail_restore + " ]\n",
      0755));
  const std::string path = std::getenv("PATH");
  setenv("PATH", (bin.path() + ":" + path).c_str(), 1);
  // A DNAT append to the nat chain VESK for the given destination port.
  const auto rule = [](int port) {
    return std::vector<std::string>{"-t",
                                    "nat",
                                    "-A",
                                    "VESK",
                                    "-p",
                                    "tcp",
                                    "--dport",
                                    std::to_string(port),
                                    "-j",
                                    "DNAT",
                                    "--to-destination",
                                    "10.0.0.9:80"};
  };
  // The first append holds its run until the others wait behind it.
  const auto round = [&](const std::vector<int>& later) {
    (void)std::remove(go.c_str());
    (void)std::remove(log.c_str());
    // results[0] belongs to the first append, and results[i + 1] to later[i].
    std::vector<Status> results(later.size() + 1);
    std::vector<std::thread> threads;
    threads.emplace_back([&] { results[0] = AppendRule(rule(1)); });
    // The first append gets 100 ms to start and block in its run. The later appends then get 300
    // ms to queue behind it before go is created.
    usleep(100000);
    for (std::size_t i = 0; i < later.size(); ++i)
      threads.emplace_back([&, i] { results[i + 1] = AppendRule(rule(later[i])); });
    usleep(300000);
    EXPECT_TRUE(files::Write(go, ""));
    for (auto& t : threads)
      t.join();
    return results;
  };
  const std::string first =
      "iptables -t nat -A VESK -p tcp --dport 1 -j DNAT --to-destination 10.0.0.9:80\n";

  // Port 1 runs alone through iptables. Ports 2 to 4, which queued behind it, go to one
  // iptables-restore --noflush as -A lines inside *nat and COMMIT. The log sorts that input, so
  // arrival order does not matter.
  for (const auto& r : round({2, 3, 4}))
    EXPECT_TRUE(r) << r.error().message();
  EXPECT_EQ(files::Read(log).value_or(""),
            first +
                "restore --noflush\n"
                "*nat\n"
                "-A VESK -p tcp --dport 2 -j DNAT --to-destination 10.0.0.9:80\n"
                "-A VESK -p tcp --dport 3 -j DNAT --to-destination 10.0.0.9:80\n"
                "-A VESK -p tcp --dport 4 -j DNAT --to-destination 10.0.0.9:80\n"
                "COMMIT\n");

  // When the batch fails, each queued append is run on its own with iptables. Port 2 succeeds and
  // port 66 gets its own command and error text.
  ASSERT_TRUE(files::Write(fail_restore, ""));
  auto results = round({2, 66});
  EXPECT_TRUE(results[0]);
  EXPECT_TRUE(results[1]);
  ASSERT_FALSE(results[2]);
  EXPECT_EQ(results[2].error().message(),
            "running [iptables -t nat -A VESK -p tcp --dport 66 -j DNAT --to-destination "
            "10.0.0.9:80]: exit status 1: bad rule");
  const std::string after = files::Read(log).value_or("");
  EXPECT_THAT(after, HasSubstr("restore --noflush\n"));
  EXPECT_THAT(after, HasSubstr("iptables -t nat -A VESK -p tcp --dport 2 -j DNAT"));
  EXPECT_THAT(after, HasSubstr("iptables -t nat -A VESK -p tcp --dport 66 -j DNAT"));
  setenv("PATH", path.c_str(), 1);
}

// With the real programs: ten appends at once all land, each once.
TEST_F(HostToolsTest, ConcurrentAppendsAllLand) {
  // The chain must exist before any append to it.
  ASSERT_TRUE(RunIPTables({"-t", "nat", "-N", "VESK"}));
  std::vector<std::thread> threads;
  std::vector<Status> results(10);
  for (int i = 0; i < 10; ++i) {
    threads.emplace_back([&, i] {
      results[static_cast<std::size_t>(i)] =
          AppendRule({"-t", "nat", "-A", "VESK", "-p", "tcp", "--dport", std::to_string(8100 + i),
                      "-j", "DNAT", "--to-destination", fmt::format("10.20.1.{}:80", 2 + i)});
    });
  }
  for (auto& t : threads)
    t.join();
  for (const auto& r : results)
    EXPECT_TRUE(r) << r.error().message();
  const std::string rules = Sh({"iptables", "-t", "nat", "-S", "VESK"});
  for (int i = 0; i < 10; ++i) {
    const std::string line =
        fmt::format("-A VESK -p tcp -m tcp --dport {} -j DNAT --to-destination 10.20.1.{}:80\n",
                    8100 + i, 2 + i);
    const auto at = rules.find(line);
    EXPECT_NE(at, std::string::npos) << line;
    // Searching again from just past the first hit must fail, so each rule appears exactly once.
    EXPECT_EQ(rules.find(line, at + 1), std::string::npos) << "twice: " << line;
  }
}

}  // namespace
}  // namespace vesk::network
