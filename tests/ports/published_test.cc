// Published ports through the real daemon and client: a chosen host address, UDP, the daemon's
// listener per TCP port (what WSL2's localhost relay needs to forward a port at all, and what
// carries connections the rules do not catch), and conflicts that name their owner.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <atomic>
#include <thread>

#include "network/port_holder.h"
#include "restart/fixture.h"
#include "util/fd.h"

extern char** environ;

namespace vesk {
namespace {

using testing::Cmd;
using testing::FetchPage;

// httpd on port 80, ended quickly by a stop (as process 1 it would ignore SIGTERM).
constexpr const char* kWeb = "START_WITH [\"/web.sh\"]\n";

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
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

void Pump(int from, int to) {
  char buf[16384];
  for (ssize_t n; (n = read(from, buf, sizeof buf)) > 0;) {
    if (send(to, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) break;
  }
  shutdown(to, SHUT_WR);
}

// What WSL2 does for Windows' localhost: the namespace "win" plays Windows; a connection to its
// 127.0.0.1:PORT is carried to 127.0.0.1:PORT of the distribution (the sandbox) only while the
// distribution's /proc/net/tcp shows a listener on that port, and is closed otherwise.
class WslLocalhostRelay {
 public:
  explicit WslLocalhostRelay(int port) : port_(port) {
    Fd home(open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
    Fd win(open("/var/run/netns/win", O_RDONLY | O_CLOEXEC));
    // The listener is made inside "win" by a thread of its own, and stays there.
    std::thread([&] {
      if (setns(win.get(), CLONE_NEWNET) != 0) return;
      listener_.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      const int one = 1;
      setsockopt(listener_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<std::uint16_t>(port));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (bind(listener_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
          listen(listener_.get(), 16) != 0) {
        listener_.reset();
      }
    }).join();
    EXPECT_TRUE(listener_.valid());
    thread_ = std::thread([this] { Serve(); });
  }
  ~WslLocalhostRelay() {
    stop_ = true;
    thread_.join();
  }
  WslLocalhostRelay(const WslLocalhostRelay&) = delete;
  WslLocalhostRelay& operator=(const WslLocalhostRelay&) = delete;

 private:
  bool Listened() const {
    return network::FindSocket(files::Read("/proc/net/tcp").value_or(""),
                               files::Read("/proc/net/tcp6").value_or(""), "127.0.0.1", true, port_)
        .has_value();
  }

  void Serve() {
    while (!stop_) {
      pollfd p{listener_.get(), POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      Fd win(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!win.valid() || !Listened()) continue;
      Fd distro(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<std::uint16_t>(port_));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (connect(distro.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) continue;
      std::thread there([&] { Pump(win.get(), distro.get()); });
      Pump(distro.get(), win.get());
      there.join();
    }
  }

  int port_;
  Fd listener_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class PublishedPortTest : public testing::ProjectTest {
 protected:
  void SetUp() override {
    ProjectTest::SetUp();
    ASSERT_TRUE(files::Write("/var/lib/vesk/images/busybox/web.sh",
                             "#!/bin/sh\nhttpd -f -p 80 -h /www &\ntrap 'kill $!; exit 143' TERM\n"
                             "wait\n",
                             0755));
    ASSERT_TRUE(files::Write("/var/lib/vesk/images/busybox/udp_echo",
                             files::Read(VESK_UDP_ECHO).value(), 0755));
    // The host's address on its LAN.
    for (const auto& step : std::vector<std::vector<std::string>>{
             {"ip", "link", "add", "lan0", "type", "veth", "peer", "name", "lan1"},
             {"ip", "link", "set", "lan1", "up"},
             {"ip", "addr", "add", "192.168.77.1/24", "dev", "lan0"},
             {"ip", "link", "set", "lan0", "up"}}) {
      ASSERT_TRUE(process::Output(step)) << step[1];
    }
    ASSERT_TRUE(daemon_.Start());
  }

  // What curl says of a page: the page, or its error line.
  static std::string Curl(const std::string& url, const std::vector<std::string>& prefix = {}) {
    std::vector<std::string> argv = prefix;
    argv.insert(argv.end(), {"curl", "-sS", "-m", "2", url});
    auto done = process::CombinedOutput(argv);
    return done ? *done : done.error().message();
  }

  static bool Refused(const std::string& curl) {
    return curl == "exit status 7";  // curl's "failed to connect"
  }

  static std::optional<network::PortHolder> Holder(int port) {
    return network::FindPortHolder("0.0.0.0", "tcp", port);
  }
};

TEST_F(PublishedPortTest, PageAnswersThroughTheWslLocalhostRelayOnlyWhileListened) {
  for (const auto& step : std::vector<std::vector<std::string>>{
           {"ip", "netns", "add", "win"}, {"ip", "-n", "win", "link", "set", "lo", "up"}}) {
    ASSERT_TRUE(process::Output(step)) << step[1];
  }
  const std::vector<std::string> in_win = {"ip", "netns", "exec", "win"};
  {
    const WslLocalhostRelay relay(8080);
    const auto web = Up(Project("web", std::string("USE_IMAGE busybox\nNAME web\nOPEN_PORT "
                                                   "8080:80\n") +
                                           kWeb));
    // The port is veskd's, as `ss -ltnp` shows it, for as long as the container runs.
    auto holder = Holder(8080);
    ASSERT_TRUE(holder);
    EXPECT_EQ(holder->process, "veskd");
    EXPECT_EQ(FetchPage("http://127.0.0.1:8080/"), kPage);
    EXPECT_EQ(Curl("http://127.0.0.1:8080/", in_win), kPage);

    // A daemon started again while the container runs takes the port again.
    StopDaemon();
    EXPECT_FALSE(Holder(8080));
    ASSERT_TRUE(daemon_.Start());
    holder = Holder(8080);
    ASSERT_TRUE(holder);
    EXPECT_EQ(holder->process, "veskd");
    EXPECT_EQ(Curl("http://127.0.0.1:8080/", in_win), kPage);

    auto down = Vesk(projects_.path(), {"down", "-name", "web"});
    EXPECT_EQ(down.out, "Container stopped\n") << down.err;
    for (int i = 0; i < 100 && Holder(8080); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(Holder(8080));
    EXPECT_NE(Curl("http://127.0.0.1:8080/", in_win), kPage);
  }
  Cmd({"ip", "netns", "del", "win"});
}

// A connection the rules do not catch reaches the listener and is relayed to the container.
TEST_F(PublishedPortTest, ListenerRelaysWhatTheRulesDoNotCatch) {
  Up(Project("web", std::string("USE_IMAGE busybox\nNAME web\nOPEN_PORT 8080:3000\n") +
                        "START_WITH [\"httpd\", \"-f\", \"-p\", \"3000\", \"-h\", \"/www\"]\n"));
  ASSERT_EQ(FetchPage("http://127.0.0.1:8080/"), kPage);
  ASSERT_TRUE(process::Output({"iptables", "-t", "nat", "-F", "VESK"}));
  EXPECT_EQ(Curl("http://127.0.0.1:8080/"), kPage);
  EXPECT_EQ(Curl("http://192.168.77.1:8080/"), kPage);
}

TEST_F(PublishedPortTest, LoopbackOnlyLanOnlyAndUdp) {
  const auto local = Up(Project(
      "local", std::string("USE_IMAGE busybox\nNAME local\nOPEN_PORT 127.0.0.1:8081:80\n") + kWeb));
  const auto lan = Up(Project(
      "lan", std::string("USE_IMAGE busybox\nNAME lan\nOPEN_PORT 192.168.77.1:8082:80\n") + kWeb));
  const auto udp =
      Up(Project("udp",
                 "USE_IMAGE busybox\nNAME udp\nOPEN_PORT 5353:7/udp\n"
                 "OPEN_PORT 127.0.0.1:5354:7/udp\nSTART_WITH [\"/udp_echo\", \"7\"]\n"));

  EXPECT_EQ(FetchPage("http://127.0.0.1:8081/"), kPage);
  EXPECT_TRUE(Refused(Curl("http://192.168.77.1:8081/"))) << Curl("http://192.168.77.1:8081/");
  EXPECT_EQ(FetchPage("http://192.168.77.1:8082/"), kPage);
  EXPECT_TRUE(Refused(Curl("http://127.0.0.1:8082/"))) << Curl("http://127.0.0.1:8082/");
  auto ps = Vesk(projects_.path(), {"ps"});
  EXPECT_NE(ps.out.find("  127.0.0.1:8081:80  "), std::string::npos) << ps.out;
  EXPECT_NE(ps.out.find("  5353:7/udp, 127.0.0.1:5354:7/udp  "), std::string::npos) << ps.out;

  // UDP echo, on every address and on loopback only.
  const auto echo = [](const char* address, int port) {
    Fd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    timeval limit{0, 300000};
    setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET, address, &a.sin_addr);
    connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    char buf[64];
    for (int i = 0; i < 10; ++i) {
      send(fd.get(), "marco", 5, 0);
      const ssize_t n = recv(fd.get(), buf, sizeof buf, 0);
      if (n > 0) return std::string(buf, static_cast<std::size_t>(n));
    }
    return std::string("no answer");
  };
  EXPECT_EQ(echo("127.0.0.1", 5353), "marco");
  EXPECT_EQ(echo("192.168.77.1", 5353), "marco");
  EXPECT_EQ(echo("127.0.0.1", 5354), "marco");
  EXPECT_EQ(echo("192.168.77.1", 5354), "no answer");
  // UDP ports need no listener.
  EXPECT_FALSE(Holder(5353));
  (void)local, (void)lan, (void)udp;
}

// The sweep of chain VESK at a daemon's start keeps what a running container publishes, whatever
// its address and protocol, and removes the rest; the listeners come back with the daemon.
TEST_F(PublishedPortTest, RestartKeepsForwardsOfEveryFormAndSweepsTheStaleOnes) {
  Up(Project("web", std::string("USE_IMAGE busybox\nNAME web\nOPEN_PORT 127.0.0.1:8081:80\n"
                                "OPEN_PORT 192.168.77.1:8082:80\nOPEN_PORT 5353:7/udp\n") +
                        kWeb));
  const std::string rules = Cmd({"iptables", "-t", "nat", "-S", "VESK"});
  ASSERT_EQ(Forwards(), 3) << rules;
  StopDaemon();
  // A forward nobody publishes, on one address and over UDP.
  ASSERT_TRUE(
      process::Output({"iptables", "-t", "nat", "-A", "VESK", "-d", "127.0.0.1", "-p", "udp",
                       "--dport", "5353", "-j", "DNAT", "--to-destination", "10.20.1.2:7"}));
  ASSERT_TRUE(daemon_.Start());
  EXPECT_EQ(Cmd({"iptables", "-t", "nat", "-S", "VESK"}), rules);
  EXPECT_EQ(FetchPage("http://127.0.0.1:8081/"), kPage);
  auto holder = network::FindPortHolder("192.168.77.1", "tcp", 8082);
  ASSERT_TRUE(holder);
  EXPECT_EQ(holder->process, "veskd");
}

TEST_F(PublishedPortTest, RefusedPortsSayWhy) {
  const auto web =
      Up(Project("web", std::string("USE_IMAGE busybox\nNAME web\nOPEN_PORT 8080:80\n") + kWeb));
  const Background host_server(
      {"busybox", "httpd", "-f", "-p", "10.20.1.1:8084", "-h", "/var/lib/vesk/images/busybox"});
  for (int i = 0; i < 100 && !network::FindPortHolder("10.20.1.1", "tcp", 8084); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  struct Case {
    std::string ports;
    std::string error;
  };
  const Case cases[] = {
      {"OPEN_PORT 127.0.0.1:8080:3000\n",
       "host port 8080 is already used by container web (ID " + web.ID + ")"},
      {"OPEN_PORT 8084:80\n",
       fmt::format("host port 8084 is in use by process busybox (pid {})", host_server.pid())},
      {"OPEN_PORT 203.0.113.9:8085:80\n",
       "host address 203.0.113.9 is not an address of this host"},
      {"OPEN_PORT 8086:80/sctp\n", "line 2: protocol: \"sctp\" is not tcp or udp"},
  };
  for (const auto& c : cases) {
    auto up = Vesk(Project("other", "USE_IMAGE busybox\n" + c.ports + kWeb), {"up"});
    EXPECT_EQ(up.exit_code, 1) << c.ports;
    EXPECT_NE((up.out + up.err).find(c.error), std::string::npos) << c.ports << up.out << up.err;
  }
  // Another protocol, or another address than a container's loopback-only one, is free.
  const auto both = Up(Project("both", std::string("USE_IMAGE busybox\nNAME both\n"
                                                   "OPEN_PORT 8080:80/udp\n") +
                                           kWeb));
  EXPECT_FALSE(both.ID.empty());
}

}  // namespace
}  // namespace vesk
