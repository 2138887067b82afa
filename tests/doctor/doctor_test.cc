// The host check inside the sandbox: a healthy sandbox (a running veskd, a loopback registry
// over trusted TLS, a loopback DNS upstream, group vesk) reports only OK, through the library,
// `veskd doctor` and `vesk doctor` alike; each fault made on purpose shows its line with the fix.
#include "doctor/doctor.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <functional>
#include <thread>

#include "image/fake_registry.h"
#include "network/net.h"
#include "support/temp_dir.h"
#include "support/veskd_process.h"
#include "util/fd.h"
#include "util/files.h"

namespace vesk::doctor {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// These ports are fixed. The fake upstream aborts if its port is already bound, so two fixtures
// cannot be alive at once.
constexpr int kRegistryPort = 5443;
constexpr int kUpstreamPort = 5353;

// Fails the current test when the command cannot run or reports failure. The ASSERT only returns
// from Sh itself, so callers carry on unless they test HasFatalFailure. The message reads argv[1],
// so each call passes at least two words.
void Sh(std::vector<std::string> argv) {
  process::Command cmd;
  cmd.argv = argv;
  auto done = process::Run(cmd);
  ASSERT_TRUE(done && done->ok()) << argv[0] << " " << argv[1] << ": "
                                  << (done ? done->err : done.error().message());
}

// A resolver on loopback that answers every query with the query itself, flagged as a reply.
class FakeUpstream {
 public:
  // The socket is created in the member initializer. A failed bind aborts the whole binary,
  // because the constructor cannot report a test failure.
  FakeUpstream() : fd_(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kUpstreamPort);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
    // The 50 ms poll timeout keeps the loop from blocking in recvfrom. The thread therefore
    // notices stop_ within about one timeout after the destructor sets it.
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_.get(), POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        char buf[512];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n =
            recvfrom(fd_.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        // Anything shorter than the 12-byte DNS header is ignored.
        if (n < 12) continue;
        // Byte 2 is the first flags byte, and 0x80 is its QR bit. Setting it turns the echoed
        // query into a reply with the same id and question.
        buf[2] = static_cast<char>(buf[2] | 0x80);
        // The reply goes back to the address the datagram came from.
        sendto(fd_.get(), buf, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from),
               len);
      }
    });
  }
  // stop_ is set before join. Otherwise the polling thread would never leave its loop and join
  // would wait forever.
  ~FakeUpstream() {
    stop_ = true;
    thread_.join();
  }
  static std::string address() { return "127.0.0.1:" + std::to_string(kUpstreamPort); }

 private:
  // Members are destroyed after the destructor body, so the socket closes only after the thread
  // has been joined.
  Fd fd_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Members are built in declaration order, so the upstream is already listening before SetUp runs.
// They are torn down in reverse, so held_ and the daemon go first.
class DoctorTest : public ::testing::Test {
 public:
  void SetUp() override {
    // Setup bind-mounts over /etc/group and /etc/passwd, writes under /var/run and /var/lib, and
    // changes links and iptables. It therefore refuses to run outside the sandbox.
    ASSERT_STREQ(std::getenv("VESK_SANDBOXED"), "1") << "run through tests/harness/sandbox";
    // Account files of this namespace only: group vesk with alice; bob outside it.
    ASSERT_TRUE(files::Write("/var/run/doctor-group", "root:x:0:\nvesk:x:4242:alice\n"));
    ASSERT_TRUE(files::Write("/var/run/doctor-passwd",
                             "root:x:0:0:root:/root:/bin/sh\n"
                             "alice:x:1000:1000::/home/alice:/bin/sh\n"
                             "bob:x:1001:1001::/home/bob:/bin/sh\n"));
    Sh({"mount", "--bind", "/var/run/doctor-group", "/etc/group"});
    Sh({"mount", "--bind", "/var/run/doctor-passwd", "/etc/passwd"});
    certs_ = testing::TestCerts::Make(dir_.path());
    registry_ = std::make_unique<testing::FakeRegistry>(certs_, kRegistryPort);
    // "/v2/" is the only path the fake registry is given to answer.
    registry_->Serve("/v2/", {.status = 200, .body = "{}", .headers = {}});
    // These point the default settings at the fakes. Fault cases then override the matching
    // Settings fields.
    setenv("VESK_REGISTRY", (registry_->host() + "/vesk/").c_str(), 1);
    setenv("VESK_REGISTRY_CA", certs_.ca.c_str(), 1);
    setenv("VESK_DNS_UPSTREAM", FakeUpstream::address().c_str(), 1);
    // Cleared so that a value from the environment running the tests cannot reach the checks.
    unsetenv("SUDO_USER");
  }

  /// Saves a network record with this gateway and brings its bridge up with the address.
  void Network(const std::string& name, const std::string& gateway, const std::string& subnet) {
    network::Net net;
    net.name = name;
    // Type and driver both get "bridge".
    net.type = net.driver = "bridge";
    net.gateway = gateway;
    net.subnet = subnet;
    ASSERT_TRUE(files::MkdirAll("/var/lib/vesk/networks"));
    ASSERT_TRUE(files::Write("/var/lib/vesk/networks/" + name + ".json", network::EncodeNet(net)));
    Sh({"ip", "link", "add", name, "type", "bridge"});
    // The gateway always gets a /24, whatever subnet is passed; each caller passes a /24.
    Sh({"ip", "addr", "add", gateway + "/24", "dev", name});
    Sh({"ip", "link", "set", name, "up"});
  }

  testing::TempDir dir_;
  testing::TestCerts certs_;
  std::unique_ptr<testing::FakeRegistry> registry_;
  FakeUpstream upstream_;
  testing::VeskdProcess daemon_;
  // Kept in the fixture so a bound port stays taken until teardown, which is after doctor::Run.
  Fd held_;  // a port a case keeps taken
};

// Returns a pointer into checks, valid while that vector lives, or nullptr when no check has the
// name.
const Check* Find(const std::vector<Check>& checks, const std::string& name) {
  for (const auto& c : checks) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

TEST_F(DoctorTest, HealthySandboxShowsOnlyOK) {
  ASSERT_TRUE(daemon_.Start());
  const auto checks = doctor::Run(DefaultSettings());
  // At least 18 checks, and every one of them must be OK.
  ASSERT_GE(checks.size(), 18u);
  for (const auto& c : checks)
    EXPECT_EQ(c.level, Level::kOK) << FormatLine(c);
  // The daemon holds port 53 on the gateway of its vesk0 bridge, 10.20.1.1.
  EXPECT_THAT(Find(checks, "port 53")->detail, HasSubstr("held by veskd on 10.20.1.1:53/udp"));

  // The same report from the daemon's program and, through the socket, from the client.
  for (const auto& program : {testing::kVeskd, testing::kVesk}) {
    // Each program must print exactly one line per check, each starting "OK ", and exit 0 with
    // nothing on stderr.
    const auto run = testing::RunProgram(program, {"doctor"});
    EXPECT_EQ(run.exit_code, 0) << program << "\n" << run.out << run.err;
    EXPECT_EQ(run.err, "");
    std::istringstream lines(run.out);
    int count = 0;
    for (std::string line; std::getline(lines, line); ++count) {
      EXPECT_THAT(line, StartsWith("OK ")) << program;
    }
    EXPECT_EQ(count, static_cast<int>(checks.size())) << program;
  }
}

TEST_F(DoctorTest, AFailureMakesBothProgramsExitOne) {
  ASSERT_TRUE(daemon_.Start());
  // Mode 0666 lets anyone connect to the socket. Both programs then exit 1, but only veskd
  // prefixes its error with "Error: ".
  ASSERT_EQ(chmod("/var/run/vesk.sock", 0666), 0);
  const auto veskd = testing::RunProgram(testing::kVeskd, {"doctor"});
  EXPECT_EQ(veskd.exit_code, 1);
  EXPECT_EQ(veskd.err, "Error: 1 check failed\n");
  EXPECT_THAT(veskd.out, HasSubstr("FAIL  control socket"));
  const auto vesk = testing::RunProgram(testing::kVesk, {"doctor"});
  EXPECT_EQ(vesk.exit_code, 1);
  EXPECT_EQ(vesk.err, "1 check failed\n");
  EXPECT_THAT(vesk.out, HasSubstr("fix: chown 0:4242 /var/run/vesk.sock && chmod 0660"));
}

TEST_F(DoctorTest, AUserWithoutRightsIsToldTheCheckNeedsRoot) {
  // bob may not read the registry's CA in the test's directory, so his check gives up on the
  // handshake: the registry in this process must not die writing to him.
  std::signal(SIGPIPE, SIG_IGN);
  ASSERT_TRUE(daemon_.Start());
  // bob is outside group vesk: the healthy daemon's socket refuses him.
  const auto run = testing::RunProgram(
      "/usr/bin/setpriv",
      {"--reuid=1001", "--regid=1001", "--clear-groups", testing::kVeskd, "doctor"});
  std::istringstream lines(run.out);
  std::string socket_line, pid_line;
  for (std::string line; std::getline(lines, line);) {
    // The spaces around each name keep other lines that mention these words from matching.
    if (line.find(" control socket ") != std::string::npos) socket_line = line;
    if (line.find(" pid file ") != std::string::npos) pid_line = line;
  }
  EXPECT_THAT(socket_line, StartsWith("WARN  control socket")) << run.out << run.err;
  EXPECT_THAT(socket_line, HasSubstr("only root and group vesk may connect"));
  EXPECT_THAT(socket_line, HasSubstr("fix: run the check as root (sudo veskd doctor), or ask the "
                                     "daemon with vesk doctor"));
  // A refused connection must not be reported as a crashed daemon. The pid file stays OK because
  // the daemon is running.
  EXPECT_THAT(run.out, ::testing::Not(HasSubstr("crashed daemon")));
  EXPECT_THAT(pid_line, StartsWith("OK    pid file")) << run.out;
}

// The free space each operation needs is the figure the check holds the host to.
TEST_F(DoctorTest, FreeSpaceIsHeldToTheThresholdsOfUpAndImageImport) {
  struct Case {
    const char* size;
    Level level;
    const char* detail;
  };
  // The thresholds are 512 MiB for pulls and imports and 1 GiB for up. 1m is below both, so both
  // are named. 768m meets the import threshold but not up's. 1100m is 1100/1024 ≈ 1.07 GiB, shown
  // as 1.1 GiB, and passes.
  const Case cases[] = {
      {"1m", Level::kFail, "; vesk up needs 1.0 GiB, image pulls and imports 512 MiB"},
      {"768m", Level::kFail, "768 MiB free on /var/lib/vesk/room; vesk up needs 1.0 GiB"},
      {"1100m", Level::kOK, "1.1 GiB free on /var/lib/vesk/room"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(files::MkdirAll("/var/lib/vesk/room"));
    // A fresh tmpfs of the case's size is mounted each round and unmounted at the end, so the next
    // round does not stack a mount on it.
    Sh({"mount", "-t", "tmpfs", "-o", std::string("size=") + c.size, "room", "/var/lib/vesk/room"});
    Settings s = DefaultSettings();
    s.state_dir = "/var/lib/vesk/room";
    const auto checks = doctor::Run(s);
    const Check* free = Find(checks, "free space");
    ASSERT_NE(free, nullptr);
    EXPECT_EQ(free->level, c.level) << c.size << ": " << FormatLine(*free);
    EXPECT_THAT(free->detail, HasSubstr(c.detail)) << c.size;
    Sh({"umount", "/var/lib/vesk/room"});
  }
}

// One fault made on purpose, the line it must turn bad, and the fix that line must give.
struct Fault {
  std::string title;
  // Creates the fault and may change the Settings passed to doctor::Run.
  std::function<void(DoctorTest&, Settings&)> make;
  std::string check;
  Level level;
  // Matched as a substring of the check's fix, not in full.
  std::string fix;
};

// Lets gtest print a parameter by its title.
void PrintTo(const Fault& f, std::ostream* os) {
  *os << f.title;
}

class FaultTest : public DoctorTest, public ::testing::WithParamInterface<Fault> {};

TEST_P(FaultTest, ShowsItsLineWithTheFix) {
  Settings s = DefaultSettings();
  GetParam().make(*this, s);
  // An ASSERT inside make only returns from the lambda. This stops the test before it runs checks
  // against a half-made fault.
  if (HasFatalFailure()) return;
  const auto checks = doctor::Run(s);
  const Check* c = Find(checks, GetParam().check);
  ASSERT_NE(c, nullptr) << GetParam().check;
  EXPECT_EQ(c->level, GetParam().level) << FormatLine(*c);
  EXPECT_THAT(c->fix, HasSubstr(GetParam().fix)) << FormatLine(*c);
  // The line must carry its fix after two spaces.
  EXPECT_THAT(FormatLine(*c), HasSubstr("  fix: ")) << "the fix is on the check's own line";
}

const Fault kFaults[] = {
    {"ForwardingOff",
     [](DoctorTest& t, Settings&) {
       ASSERT_TRUE(t.daemon_.Start());
       // Written through the sandbox's proc after the daemon is up, so the forwarding check sees
       // it off.
       ASSERT_TRUE(files::Write("/proc/sys/net/ipv4/ip_forward", "0\n"));
     },
     "ip_forward", Level::kFail, "sysctl -w net.ipv4.ip_forward=1"},
    {"SocketModeWrong",
     [](DoctorTest& t, Settings&) {
       ASSERT_TRUE(t.daemon_.Start());
       ASSERT_EQ(chmod("/var/run/vesk.sock", 0666), 0);
     },
     "control socket", Level::kFail, "chmod 0660 /var/run/vesk.sock"},
    {"StaleSocket",
     [](DoctorTest&, Settings&) {
       // A socket file bound with no listener and no daemon. The Fd closes when the lambda ends,
       // but the file stays on disk.
       Fd fd(socket(AF_UNIX, SOCK_STREAM, 0));
       sockaddr_un a{};
       a.sun_family = AF_UNIX;
       // 18 is the path's length. The zeroed sun_path supplies the terminating NUL.
       std::string("/var/run/vesk.sock").copy(a.sun_path, 18);
       ASSERT_EQ(bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
     },
     "control socket", Level::kFail, "veskd up, which replaces it"},
    {"Port53Taken",
     [](DoctorTest& t, Settings&) {
       auto& f = t;
       f.Network("vesk0", "10.20.1.1", "10.20.1.0/24");
       // Stored in the fixture rather than a local, so the port stays bound while the checks run.
       f.held_ = Fd(socket(AF_INET, SOCK_DGRAM, 0));
       sockaddr_in a{};
       a.sin_family = AF_INET;
       a.sin_port = htons(53);
       // The gateway address the bridge got just above.
       inet_pton(AF_INET, "10.20.1.1", &a.sin_addr);
       ASSERT_EQ(bind(f.held_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
     },
     "port 53", Level::kFail, "stop that program or make it listen elsewhere"},
    {"RegistryDown", [](DoctorTest&, Settings& s) { s.registry_host = "127.0.0.1:1"; }, "registry",
     Level::kFail, "check VESK_REGISTRY"},
    {"RegistryNotTrusted", [](DoctorTest&, Settings& s) { s.registry_ca.reset(); }, "registry",
     Level::kFail, "set VESK_REGISTRY_CA"},
    {"UpstreamSilent", [](DoctorTest&, Settings& s) { s.dns_upstream = "127.0.0.1:9"; },
     "dns upstream", Level::kFail, "set VESK_DNS_UPSTREAM"},
    {"StaleForward",
     [](DoctorTest&, Settings&) {
       // A VESK nat chain with a DNAT rule that no container accounts for. The expected fix has
       // the "-m tcp" form that iptables -S prints.
       Sh({"iptables", "-t", "nat", "-N", "VESK"});
       Sh({"iptables", "-t", "nat", "-A", "VESK", "-p", "tcp", "--dport", "8080", "-j", "DNAT",
           "--to-destination", "10.20.1.9:80"});
     },
     "port forwards", Level::kFail,
     "iptables -t nat -D VESK -p tcp -m tcp --dport 8080 -j DNAT --to-destination 10.20.1.9:80"},
    {"StaleLink",
     [](DoctorTest& t, Settings&) {
       t.Network("vesk0", "10.20.1.1", "10.20.1.0/24");
       // A veth pair named like a container link and attached to vesk0, with no container behind
       // it.
       Sh({"ip", "link", "add", "v12345678", "type", "veth", "peer", "name", "e12345678"});
       Sh({"ip", "link", "set", "v12345678", "master", "vesk0"});
     },
     "container links", Level::kFail, "ip link del v12345678"},
    {"StalePidFile",
     [](DoctorTest&, Settings&) { ASSERT_TRUE(files::Write("/var/run/veskd.pid", "999999")); },
     "pid file", Level::kFail, "rm /var/run/veskd.pid"},
    {"BridgeGoneUnderADaemon",
     [](DoctorTest& t, Settings&) {
       ASSERT_TRUE(t.daemon_.Start());
       // The bridge is deleted under the running daemon.
       Sh({"ip", "link", "del", "vesk0"});
     },
     "bridges", Level::kFail, "veskd down, then veskd up"},
    {"MissingCommand",
     [](DoctorTest& t, Settings& s) {
       // ip and iptables are there; nsenter is not.
       const std::string bin = t.dir_.Join("bin");
       // ip and iptables are empty scripts marked executable. path_env holds only this directory,
       // so nsenter cannot be found.
       ASSERT_TRUE(files::MkdirAll(bin));
       for (const char* p : {"ip", "iptables"}) {
         ASSERT_TRUE(files::Write(bin + "/" + p, "#!/bin/sh\n", 0755));
       }
       s.path_env = bin;
     },
     "command nsenter", Level::kFail, "install the package util-linux"},
    {"OverlayRefused",
     [](DoctorTest&, Settings& s) {
       // An overlay mount cannot serve as the upper layer of another one.
       const std::string d = "/var/lib/vesk/stack";
       for (const char* sub : {"/l", "/u", "/w", "/m"})
         ASSERT_TRUE(files::MkdirAll(d + sub));
       // The overlay's merged directory becomes state_dir.
       Sh({"mount", "-t", "overlay", "stack", "-o",
           "lowerdir=" + d + "/l,upperdir=" + d + "/u,workdir=" + d + "/w", d + "/m"});
       s.state_dir = d + "/m";
     },
     "kernel overlay", Level::kFail, "a file system overlay accepts as upper layer"},
    {"DiskFull",
     [](DoctorTest&, Settings& s) {
       ASSERT_TRUE(files::MkdirAll("/var/lib/vesk/small"));
       // A 1 MiB tmpfs, below every free-space threshold.
       Sh({"mount", "-t", "tmpfs", "-o", "size=1m", "small", "/var/lib/vesk/small"});
       s.state_dir = "/var/lib/vesk/small";
     },
     "free space", Level::kFail, "free space on the file system of /var/lib/vesk/small"},
    {"UserOutsideTheGroup", [](DoctorTest&, Settings& s) { s.user = "bob"; }, "group member",
     Level::kWarn, "usermod -aG vesk bob"},
};

// Test names come from the titles, so each title must be a valid test-name identifier.
INSTANTIATE_TEST_SUITE_P(Faults, FaultTest, ::testing::ValuesIn(kFaults),
                         [](const auto& param_info) { return param_info.param.title; });

}  // namespace
}  // namespace vesk::doctor
