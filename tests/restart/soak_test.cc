// The daemon under sustained use and abuse: rounds of concurrent starts and stops, a race for one
// name, garbage on the control socket, and the daemon killed with containers running and in the
// middle of starts. After every phase nothing of any container may be left: no mount, link, port
// forward, address, hosts line, name or root. Bounded to a couple of minutes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <future>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "restart/fixture.h"
#include "support/socket_client.h"

namespace vesk {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;
using testing::Cmd;

class SoakTest : public testing::ProjectTest {
 protected:
  static process::Completed UpIn(const std::string& dir, const std::string& op) {
    return testing::RunProgram("env", {"-C", dir, testing::kVesk, op});
  }

  // The client run in every directory at once; results in the order of dirs.
  static std::vector<process::Completed> AtOnce(const std::vector<std::string>& dirs,
                                                const std::string& op) {
    std::vector<std::future<process::Completed>> running;
    for (const auto& d : dirs)
      running.push_back(std::async(std::launch::async, [d, op] { return UpIn(d, op); }));
    std::vector<process::Completed> done;
    for (auto& r : running)
      done.push_back(r.get());
    return done;
  }

  std::vector<std::string> Projects(const std::string& prefix, int n, bool ports) {
    std::vector<std::string> dirs;
    for (int i = 0; i < n; ++i) {
      const std::string name = prefix + std::to_string(i);
      const std::string port = ports ? fmt::format("OPEN_PORT {}:80\n", 8200 + i) : "";
      dirs.push_back(Project(
          name, "USE_IMAGE busybox\nNAME " + name + "\n" + port + "START_WITH [\"/loop.sh\"]\n"));
    }
    return dirs;
  }

  // Nothing of any container is left.
  void ExpectNothingLeft(const std::string& phase) {
    EXPECT_EQ(Cmd({"ls", "-A", "/var/run/vesk/containers", "/var/lib/vesk/containers"}),
              "/var/lib/vesk/containers:\n\n/var/run/vesk/containers:\n")
        << phase;
    EXPECT_EQ(files::Read("/proc/self/mountinfo").value().find("/var/lib/vesk/containers/"),
              std::string::npos)
        << phase;
    const std::regex container_link(": [ve][0-9-]{8}[@:]");
    std::string links = Cmd({"ip", "-o", "link"});
    for (int i = 0; i < 250 && std::regex_search(links, container_link); ++i) {
      std::this_thread::sleep_for(milliseconds(20));
      links = Cmd({"ip", "-o", "link"});
    }
    EXPECT_FALSE(std::regex_search(links, container_link)) << phase << "\n" << links;
    EXPECT_EQ(Cmd({"iptables", "-t", "nat", "-S", "VESK"}), "-N VESK\n") << phase;
    EXPECT_EQ(files::Read("/var/run/vesk/names/registry.json").value_or("{\n  \"names\": []\n}"),
              "{\n  \"names\": []\n}")
        << phase;
    EXPECT_NE(files::Read("/var/lib/vesk/networks/vesk0.json").value().find("\"containers\": {}"),
              std::string::npos)
        << phase;
    const std::string hosts = files::Read("/var/run/vesk/hosts/vesk0/hosts").value_or("");
    EXPECT_TRUE(hosts.ends_with("# containers vesk-net\n")) << phase << "\n" << hosts;
  }

  // Kills the daemon with SIGKILL once `ready` holds (or after 10 s), then every container.
  void KillEverythingWhen(const std::function<bool()>& ready) {
    for (int i = 0; i < 1000 && !ready(); ++i)
      std::this_thread::sleep_for(milliseconds(10));
    daemon_.Kill();
    for (const auto& c : Containers())
      KillInit(c);
    KillOrphans();
  }
};

TEST_F(SoakTest, StartsStopsRacesGarbageAndKilledDaemons) {
  const auto soak_end = steady_clock::now() + std::chrono::minutes(2);
  ASSERT_TRUE(daemon_.Start());

  // Rounds of ten concurrent starts, then ten concurrent stops.
  const auto dirs = Projects("soak", 10, true);
  for (int round = 0; round < 3 && steady_clock::now() < soak_end; ++round) {
    for (const auto& up : AtOnce(dirs, "up"))
      EXPECT_EQ(up.exit_code, 0) << "round " << round << ": " << up.out << up.err;
    for (const auto& down : AtOnce(dirs, "down"))
      EXPECT_EQ(down.out, "Container stopped\n") << "round " << round << ": " << down.err;
    ExpectNothingLeft(fmt::format("round {}", round));
  }

  // Six projects race for one name: one wins, the others are refused.
  std::vector<std::string> racers;
  for (int i = 0; i < 6; ++i) {
    racers.push_back(Project("racer" + std::to_string(i),
                             "USE_IMAGE busybox\nNAME same\nSTART_WITH [\"/loop.sh\"]\n"));
  }
  int won = 0;
  for (const auto& up : AtOnce(racers, "up"))
    won += up.exit_code == 0 ? 1 : 0;
  EXPECT_EQ(won, 1);
  auto down = testing::RunProgram(testing::kVesk, {"down", "-name", "same"});
  EXPECT_EQ(down.out, "Container stopped\n") << down.err;
  ExpectNothingLeft("name race");

  // Garbage on the socket, all at once: nothing is started, and the daemon keeps serving.
  const std::vector<std::string> garbage = {
      "",
      "\x01\x02\x03\xff",
      "{\"op\":\"UP\",\"path\":",
      "{\"op\":\"UP\",\"path\":\"/nonexistent\"}",
      "{\"op\":\"EXEC\",\"name\":\"nobody\",\"cmd\":[\"sh\"]}",
      "{\"op\":\"DOWN\",\"hash\":\"../../etc\"}",
      "{\"op\":\"LOGS\",\"hash\":\"..\",\"type\":\"../../../etc/passwd\"}",
      std::string(70000, '{'),
      "[1,2,3]",
      "PING",
  };
  std::vector<std::future<std::string>> sent;
  for (int copy = 0; copy < 5; ++copy) {
    for (const auto& g : garbage) {
      sent.push_back(std::async(std::launch::async,
                                [g] { return testing::Exchange("/var/run/vesk.sock", g); }));
    }
  }
  for (auto& s : sent)
    (void)s.get();
  EXPECT_EQ(testing::Exchange("/var/run/vesk.sock", "ping"), "pong");
  ExpectNothingLeft("garbage");

  // The daemon killed with containers running, which end while it is away.
  for (const auto& up : AtOnce({dirs.begin(), dirs.begin() + 4}, "up"))
    EXPECT_EQ(up.exit_code, 0) << up.out << up.err;
  KillEverythingWhen([] { return true; });
  ASSERT_TRUE(daemon_.Start());
  ExpectNothingLeft("killed with containers running");

  // The daemon killed in the middle of starts.
  std::future<std::vector<process::Completed>> starting =
      std::async(std::launch::async, [&dirs] { return AtOnce(dirs, "up"); });
  KillEverythingWhen([] { return Forwards() >= 2; });
  (void)starting.get();
  KillOrphans();
  ASSERT_TRUE(daemon_.Start());
  ExpectNothingLeft("killed in the middle of starts");
  EXPECT_LT(steady_clock::now(), soak_end + std::chrono::minutes(1)) << "the soak overran";
}

}  // namespace
}  // namespace vesk
