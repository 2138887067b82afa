// The daemon restarted around containers: what still runs keeps everything it had, what ended
// while no daemon watched is cleared, and a machine restart (an empty /var/run) clears every
// container root and every network left without containers.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include "container/health.h"
#include "daemon/cleanup.h"
#include "restart/fixture.h"

namespace vesk {
namespace {

using testing::Cmd;
using testing::FetchPage;

class RestartTest : public testing::ProjectTest {};

std::string VethOf(const std::string& id, char side) {
  return side + (id.size() > 8 ? id.substr(id.size() - 8) : id);
}

TEST_F(RestartTest, LiveContainerKeepsEverythingTheDeadOneLosesEverything) {
  ASSERT_TRUE(daemon_.Start());
  const auto live =
      Up(Project("live",
                 "USE_IMAGE busybox\nNAME live\nOPEN_PORT 8080:80\nVOLUME data:/data\n"
                 "START_WITH [\"httpd\", \"-f\", \"-p\", \"80\", \"-h\", \"/www\"]\n"));
  const auto dead = Up(Project("dead",
                               "USE_IMAGE busybox\nNAME dead\nVOLUME scratch:/data\n"
                               "START_WITH [\"/loop.sh\"]\n"));
  ASSERT_EQ(live.IP, "10.20.1.2");
  ASSERT_EQ(dead.IP, "10.20.1.3");
  const std::string dead_root = std::string(container::kRootsDir) + "/" + dead.ID;
  ASSERT_FALSE(daemon::MountPointsMentioning(dead_root).empty());

  StopDaemon();
  KillInit(dead);  // ends while no daemon watches
  ASSERT_TRUE(daemon_.Start());

  EXPECT_EQ(testing::ProjectTest::StartupReport(),
            "InitCleanUp: removing dead container " + dead.ID + "\n");

  // The live one: both directories, address, hosts line, name, volume user, published port.
  EXPECT_TRUE(files::Exists(std::string(container::kStateDir) + "/" + live.ID + "/container.json"));
  EXPECT_TRUE(files::Exists(std::string(container::kRootsDir) + "/" + live.ID));
  const std::string net = files::Read("/var/lib/vesk/networks/vesk0.json").value();
  EXPECT_NE(net.find("\"" + live.ID + "\": {"), std::string::npos) << net;
  EXPECT_NE(net.find("\"ip\": \"10.20.1.2\""), std::string::npos) << net;
  const std::string hosts = files::Read("/var/run/vesk/hosts/vesk0/hosts").value();
  EXPECT_NE(hosts.find("10.20.1.2       live\n"), std::string::npos) << hosts;
  const std::string names = files::Read("/var/run/vesk/names/registry.json").value();
  EXPECT_NE(names.find("\"live\""), std::string::npos) << names;
  const std::string volumes = files::Read("/var/run/vesk/volumes/registry.json").value();
  EXPECT_NE(volumes.find(live.ID), std::string::npos) << volumes;
  EXPECT_EQ(FetchPage("http://127.0.0.1:8080/"), kPage);
  auto ps = Vesk(projects_.path(), {"ps"});
  EXPECT_NE(ps.out.find("live"), std::string::npos) << ps.out;

  // The dead one: state, root, mounts, links, name, volume mark, address and hosts line.
  EXPECT_FALSE(files::Exists(std::string(container::kStateDir) + "/" + dead.ID));
  EXPECT_FALSE(files::Exists(dead_root));
  EXPECT_TRUE(daemon::MountPointsMentioning(dead_root).empty());
  const std::string links = Cmd({"ip", "-o", "link"});
  EXPECT_EQ(links.find(VethOf(dead.ID, 'v')), std::string::npos) << links;
  EXPECT_EQ(links.find(VethOf(dead.ID, 'e')), std::string::npos) << links;
  EXPECT_EQ(names.find("\"dead\""), std::string::npos) << names;
  EXPECT_EQ(volumes.find(dead.ID), std::string::npos) << volumes;
  EXPECT_NE(volumes.find("\"scratch\""), std::string::npos) << "volumes themselves stay";
  EXPECT_EQ(net.find(dead.ID), std::string::npos) << net;
  EXPECT_EQ(net.find("10.20.1.3"), std::string::npos) << net;
  EXPECT_EQ(hosts.find("dead"), std::string::npos) << hosts;

  // The freed address goes to the next container.
  const auto next =
      Up(Project("next", "USE_IMAGE busybox\nNAME next\nSTART_WITH [\"/loop.sh\"]\n"));
  EXPECT_EQ(next.IP, "10.20.1.3");
}

// A container started by an earlier daemon ends while this one runs without supervising it: the
// next request clears all of it at once, so its name is free again for the next start.
TEST_F(RestartTest, AContainerEndingUnsupervisedIsClearedByTheNextRequest) {
  ASSERT_TRUE(daemon_.Start());
  const std::string dir = Project("orphan",
                                  "USE_IMAGE busybox\nNAME orphan\nOPEN_PORT 8085:80\n"
                                  "VOLUME keep:/data\nSTART_WITH [\"/loop.sh\"]\n");
  const auto first = Up(dir);
  StopDaemon();
  ASSERT_TRUE(daemon_.Start());
  EXPECT_EQ(testing::ProjectTest::StartupReport(), "");
  KillInit(first);

  auto ps = Vesk(projects_.path(), {"ps"});
  EXPECT_EQ(ps.out.find("orphan"), std::string::npos) << ps.out;
  const std::string root = std::string(container::kRootsDir) + "/" + first.ID;
  EXPECT_FALSE(files::Exists(std::string(container::kStateDir) + "/" + first.ID));
  EXPECT_FALSE(files::Exists(root));
  EXPECT_TRUE(daemon::MountPointsMentioning(root).empty());
  EXPECT_EQ(Cmd({"iptables", "-t", "nat", "-S", "VESK"}), "-N VESK\n");
  EXPECT_EQ(files::Read("/var/run/vesk/names/registry.json").value_or(""), "{\n  \"names\": []\n}");
  const std::string volumes = files::Read("/var/run/vesk/volumes/registry.json").value_or("");
  EXPECT_EQ(volumes.find(first.ID), std::string::npos) << volumes;
  EXPECT_NE(volumes.find("\"keep\""), std::string::npos) << "the volume itself stays";
  EXPECT_NE(files::Read("/var/lib/vesk/networks/vesk0.json").value().find("\"containers\": {}"),
            std::string::npos);
  EXPECT_TRUE(files::Read("/var/run/vesk/hosts/vesk0/hosts")
                  .value_or("")
                  .ends_with("# containers vesk-net\n"));

  const auto second = Up(dir);
  EXPECT_EQ(second.Name, "orphan");
  EXPECT_NE(second.ID, first.ID);
}

TEST_F(RestartTest, MachineRestartClearsEveryRootAndEveryEmptyNetwork) {
  ASSERT_TRUE(daemon_.Start());
  const auto a = Up(Project("a", "USE_IMAGE busybox\nNAME a\nSTART_WITH [\"/loop.sh\"]\n"));
  const auto b =
      Up(Project("b", "USE_IMAGE busybox\nNAME b\nNETWORK side\nSTART_WITH [\"/loop.sh\"]\n"));
  ASSERT_EQ(b.Network, "side");
  StopDaemon();

  // What a reboot does: processes, mounts, links, rules and /var/run are gone; /var/lib stays.
  KillInit(a);
  KillInit(b);
  for (const auto& point : daemon::MountPointsMentioning(container::kRootsDir))
    umount2(point.c_str(), MNT_DETACH);
  for (const char* link : {"vesk0", "side"})
    Cmd({"ip", "link", "del", link});
  for (const char* table : {"filter", "nat"}) {
    Cmd({"iptables", "-t", table, "-F"});
    Cmd({"iptables", "-t", table, "-X"});
  }
  for (const auto& e : std::filesystem::directory_iterator("/var/run/vesk"))
    ASSERT_TRUE(files::RemoveAll(e.path()));
  ASSERT_TRUE(files::RemoveAll("/var/run/veskd.pid"));
  ASSERT_TRUE(files::RemoveAll("/var/run/vesk.sock"));

  ASSERT_TRUE(daemon_.Start());
  const auto [first, second] = std::minmax(a.ID, b.ID);
  EXPECT_EQ(testing::ProjectTest::StartupReport(),
            "InitCleanUp: removing orphaned lib container " + first +
                "\n"
                "InitCleanUp: removing orphaned lib container " +
                second +
                "\n"
                "InitCleanUp: removing unused network side\n");
  EXPECT_EQ(Cmd({"ls", "-A", container::kRootsDir, "/var/lib/vesk/networks"}),
            "/var/lib/vesk/containers:\n\n/var/lib/vesk/networks:\nvesk0.json\n");
  EXPECT_NE(files::Read("/var/lib/vesk/networks/vesk0.json").value().find("\"containers\": {}"),
            std::string::npos);
  EXPECT_TRUE(Cmd({"ip", "link", "show", "side"}).starts_with("ERR ")) << "bridge side stays";
  EXPECT_EQ(Cmd({"ip", "-br", "link", "show", "vesk0"}).substr(0, 5), "vesk0");
}

// Every way of stopping a container sends its STOP_SIGNAL first: a program that ignores SIGTERM
// and ends on SIGQUIT ends at once instead of after the grace period's kill.
TEST_F(RestartTest, EveryStopSendsTheContainersStopSignal) {
  struct Case {
    const char* name;
    bool withDaemon;  // false: the daemon is stopped and `veskd teardown` stops the container
  };
  for (const Case& tc : {Case{"down", true}, Case{"teardown", false}}) {
    SCOPED_TRACE(tc.name);
    ASSERT_TRUE(daemon_.Start());
    const auto c =
        Up(Project(tc.name,
                   "USE_IMAGE busybox\nSTOP_SIGNAL SIGQUIT\nSTART_WITH [\"sh\", \"-c\", "
                   "\"trap '' TERM; trap 'exit 7' QUIT; while :; do sleep 0.1; done\"]\n"));
    const auto since = std::chrono::steady_clock::now();
    process::Completed stop;
    if (tc.withDaemon) {
      stop = Vesk(projects_.Join(tc.name), {"down"});
    } else {
      StopDaemon();
      stop = testing::RunProgram(testing::kVeskd, {"teardown"});
    }
    EXPECT_EQ(stop.exit_code, 0) << stop.out << stop.err;
    EXPECT_LT(std::chrono::steady_clock::now() - since, std::chrono::seconds(5));
    // It ended through its QUIT trap, not by the kill.
    if (tc.withDaemon) {
      const auto ps = Vesk(projects_.path(), {"ps", "-a"});
      EXPECT_NE(ps.out.find("exited (7)"), std::string::npos) << ps.out;
      StopDaemon();
    } else {
      // Without its daemon, this test is the reaper of the init.
      int status = 0;
      ASSERT_EQ(waitpid(static_cast<pid_t>(c.Pid), &status, WNOHANG), c.Pid);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7) << status;
    }
  }
}

// The health check is part of what the next daemon adopts: it goes on checking a container it
// did not start, from the state the first daemon left.
TEST_F(RestartTest, HealthChecksGoOnAfterTheDaemonRestarted) {
  ASSERT_TRUE(daemon_.Start());
  const std::string dir = Project("checked",
                                  "USE_IMAGE busybox\nSTART_WITH [\"/loop.sh\"]\n"
                                  "HEALTHCHECK interval=100ms timeout=2s retries=2 "
                                  "[\"sh\", \"-c\", \"test ! -e /tmp/sick\"]\n");
  auto up = Vesk(dir, {"up", "-wait"});
  ASSERT_EQ(up.exit_code, 0) << up.out << up.err;
  ASSERT_EQ(Containers().size(), 1u);
  const std::string id = Containers()[0].ID;
  StopDaemon();
  const auto before = container::ReadHealth(id);
  ASSERT_TRUE(before && before->status == "healthy");
  ASSERT_TRUE(daemon_.Start());

  const auto sick = Vesk(dir, {"exec", "-hash", id, "sh", "-c", ": > /tmp/sick"});
  ASSERT_EQ(sick.exit_code, 0) << sick.out << sick.err;
  std::optional<container::HealthState> after;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (; std::chrono::steady_clock::now() < deadline;
       std::this_thread::sleep_for(std::chrono::milliseconds(50))) {
    after = container::ReadHealth(id);
    if (after && after->status == "unhealthy") break;
  }
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->status, "unhealthy");
  EXPECT_EQ(after->failing, 2);
  // The checks of the first daemon are still among the last five, before the new ones.
  ASSERT_FALSE(after->runs.empty());
  EXPECT_EQ(after->runs.front().exit_code, 0);
  EXPECT_NE(Vesk(dir, {"ps", "-a"}).out.find("(unhealthy)"), std::string::npos);
}

}  // namespace
}  // namespace vesk
