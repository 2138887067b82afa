// The RESTART policy through the real daemon and client: on-failure stops after its bound, a
// down (also one during a restart's delay) is never undone, and always brings the project back
// after the daemon restarted around it and after a machine restart.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <algorithm>

#include "container/restart_policy.h"
#include "daemon/cleanup.h"
#include "restart/fixture.h"

namespace vesk {
namespace {

using testing::Cmd;
using testing::FetchPage;
using namespace std::chrono_literals;

constexpr const char* kWeb =
    "USE_IMAGE busybox\nNAME web\nOPEN_PORT 8080:80\nRESTART always\n"
    "START_WITH [\"httpd\", \"-f\", \"-p\", \"80\", \"-h\", \"/www\"]\n";

class PolicyTest : public testing::ProjectTest {
 protected:
  void TearDown() override {
    ProjectTest::TearDown();
    // The policy's files outlive the daemon on purpose; the next test starts without them.
    EXPECT_TRUE(files::RemoveAll(container::kRestartDir));
  }

  /// The running containers of a project.
  static std::vector<container::Container> Running(const std::string& dir) {
    std::vector<container::Container> out;
    for (auto& c : Containers())
      if (c.CmdPath == dir && system::IsContainerInit(static_cast<pid_t>(c.Pid)))
        out.push_back(std::move(c));
    return out;
  }

  /// Waits (up to `limit`) for a running container of the project other than `old`.
  static container::Container NextRunning(const std::string& dir, const std::string& old,
                                          std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      for (auto& c : Running(dir))
        if (c.ID != old) return c;
      std::this_thread::sleep_for(50ms);
    }
    return {};
  }

  /// Polls `vesk ps -a` of dir until it shows text, up to `limit`.
  bool PsShows(const std::string& dir, const std::string& text, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (Vesk(dir, {"ps", "-a"}).out.find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
};

TEST_F(PolicyTest, OnFailureRestartsUpToItsBoundThenStaysEnded) {
  ASSERT_TRUE(daemon_.Start());
  const std::string dir = Project("crash",
                                  "USE_IMAGE busybox\nRESTART on-failure:2\n"
                                  "START_WITH [\"sh\", \"-c\", \"sleep 1; exit 3\"]\n");
  Up(dir);
  // Three runs of 0.4 s with delays of 0.1 and 0.2 s between them; then nothing more.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  std::string ps;
  for (; std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(100ms)) {
    ps = Vesk(dir, {"ps", "-a", "-q"}).out;
    if (std::count(ps.begin(), ps.end(), '\n') == 3 && Running(dir).empty()) break;
  }
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(Running(dir).empty());
  const std::string all = Vesk(dir, {"ps", "-a"}).out;
  EXPECT_EQ(Vesk(dir, {"ps", "-a", "-q"}).out, ps) << all;
  std::size_t exited = 0;
  for (auto at = all.find("exited (3)"); at != std::string::npos;
       at = all.find("exited (3)", at + 1))
    ++exited;
  EXPECT_EQ(exited, 3u) << all;
  // The last of them was the second restart.
  EXPECT_NE(Vesk(dir, {"inspect"}).out.find("\"restarts\": 2"), std::string::npos)
      << Vesk(dir, {"inspect"}).out;
}

TEST_F(PolicyTest, DownIsNeverUndone) {
  ASSERT_TRUE(daemon_.Start());
  const std::string web = Project("web", kWeb);
  const auto first = Up(web);
  // The kill ends it as any end would (httpd as process 1 ignores the stop signal, and a grace
  // of 0 spares the wait); the down that sent it keeps it ended.
  auto down = Vesk(web, {"down", "-time", "0"});
  ASSERT_EQ(down.exit_code, 0) << down.out << down.err;
  EXPECT_EQ(NextRunning(web, first.ID, 1500ms).ID, "");

  // A restart ends with one container again, not with one more by the policy.
  const auto second = Up(web);
  ASSERT_EQ(Vesk(web, {"restart", "-time", "0"}).exit_code, 0);
  const auto third = NextRunning(web, second.ID);
  std::this_thread::sleep_for(1000ms);
  ASSERT_EQ(Running(web).size(), 1u);
  EXPECT_EQ(Running(web)[0].ID, third.ID);
  EXPECT_EQ(FetchPage("http://127.0.0.1:8080/"), kPage);
  ASSERT_EQ(Vesk(web, {"down", "-time", "0"}).exit_code, 0);

  // Quick ends double the delay; a down while the next start waits cancels it.
  const std::string flaky = Project("flaky",
                                    "USE_IMAGE busybox\nRESTART always\n"
                                    "START_WITH [\"sh\", \"-c\", \"sleep 1; exit 1\"]\n");
  Up(flaky);
  ASSERT_TRUE(PsShows(flaky, "restarting (", 15s)) << Vesk(flaky, {"ps", "-a"}).out;
  auto cancel = Vesk(flaky, {"down", "-time", "0"});
  EXPECT_EQ(cancel.exit_code, 0) << cancel.out << cancel.err;
  std::this_thread::sleep_for(2500ms);
  EXPECT_TRUE(Running(flaky).empty());
  EXPECT_EQ(Vesk(flaky, {"ps", "-a"}).out.find("restarting"), std::string::npos);
}

// Between the end of a container and the record of the one the policy starts next there is the
// release of the ended one, the delay (0.1 s for the first restart), the preparation and the
// liveness window: a down at any of these moments stops the project for good.
TEST_F(PolicyTest, DownBetweenAnEndAndTheNextRecordStopsTheProject) {
  ASSERT_TRUE(daemon_.Start());
  for (const auto after : {0ms, 120ms, 250ms, 400ms}) {
    SCOPED_TRACE(::testing::Message() << "down " << after.count() << " ms after the end");
    const std::string dir = Project("quick" + std::to_string(after.count()),
                                    "USE_IMAGE busybox\nRESTART always\n"
                                    "START_WITH [\"sh\", \"-c\", \"sleep 1.5; exit 1\"]\n");
    // Long enough for its record to be read after the start on a slow (sanitizer) tree.
    const auto first = Up(dir);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (system::IsContainerInit(static_cast<pid_t>(first.Pid)) &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(2ms);
    std::this_thread::sleep_for(after);
    auto down = Vesk(dir, {"down", "-time", "0"});
    EXPECT_EQ(down.exit_code, 0) << down.out << down.err;
    EXPECT_EQ(NextRunning(dir, first.ID, 1500ms).ID, "") << Vesk(dir, {"ps", "-a"}).out;
    EXPECT_EQ(Vesk(dir, {"ps", "-a"}).out.find("restarting"), std::string::npos);
    // Whatever a failed case left must not run into the next one.
    for (const auto& c : Running(dir))
      KillInit(c);
  }
}

TEST_F(PolicyTest, AlwaysComesBackAfterTheDaemonRestartedAroundIt) {
  ASSERT_TRUE(daemon_.Start());
  const std::string web = Project("web", kWeb);
  const auto first = Up(web);
  StopDaemon();
  ASSERT_TRUE(daemon_.Start());
  ASSERT_EQ(Running(web).size(), 1u);
  EXPECT_EQ(Running(web)[0].ID, first.ID) << "a live container is left alone";
  // Its end, long after the daemon that started it stopped, brings the project back.
  KillInit(first);
  const auto next = NextRunning(web, first.ID);
  ASSERT_NE(next.ID, "");
  EXPECT_EQ(next.Name, "web");
  EXPECT_EQ(next.Restarts, 1);
  EXPECT_EQ(FetchPage("http://127.0.0.1:8080/"), kPage);
}

TEST_F(PolicyTest, AlwaysComesBackAfterAMachineRestart) {
  ASSERT_TRUE(daemon_.Start());
  const std::string web = Project("web", kWeb);
  const std::string plain =
      Project("plain", "USE_IMAGE busybox\nNAME plain\nSTART_WITH [\"/loop.sh\"]\n");
  // A project whose folder went with the reboot (a /tmp the machine emptied) cannot come back;
  // the daemon's log says why.
  const std::string gone =
      Project("gone", "USE_IMAGE busybox\nNAME gone\nRESTART always\nSTART_WITH [\"/loop.sh\"]\n");
  const auto a = Up(web);
  const auto b = Up(plain);
  const auto c = Up(gone);
  StopDaemon();

  // What a reboot does: processes, mounts, links, rules and /var/run are gone; /var/lib stays.
  KillInit(a);
  KillInit(b);
  KillInit(c);
  ASSERT_TRUE(files::RemoveAll(gone));
  for (const auto& point : daemon::MountPointsMentioning(container::kRootsDir))
    umount2(point.c_str(), MNT_DETACH);
  Cmd({"ip", "link", "del", "vesk0"});
  for (const char* table : {"filter", "nat"}) {
    Cmd({"iptables", "-t", table, "-F"});
    Cmd({"iptables", "-t", table, "-X"});
  }
  for (const auto& e : std::filesystem::directory_iterator("/var/run/vesk"))
    ASSERT_TRUE(files::RemoveAll(e.path()));
  ASSERT_TRUE(files::RemoveAll("/var/run/veskd.pid"));
  ASSERT_TRUE(files::RemoveAll("/var/run/vesk.sock"));

  ASSERT_TRUE(daemon_.Start());
  const auto next = NextRunning(web, a.ID);
  ASSERT_NE(next.ID, "");
  EXPECT_EQ(next.Name, "web");
  EXPECT_EQ(FetchPage("http://127.0.0.1:8080/"), kPage);
  EXPECT_TRUE(Running(plain).empty()) << "without the policy the clean-up has the last word";
  std::string log;
  for (int i = 0; i < 100 && log.find("Warning: restart of " + gone) == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    log = files::Read("/var/run/veskd.out").value_or("");
  }
  EXPECT_NE(log.find("Warning: restart of " + gone + ": "), std::string::npos) << log;
  // One file per container of the policy that came back: the new one's.
  EXPECT_EQ(Cmd({"ls", container::kRestartDir}), next.ID + "\n");
}

}  // namespace
}  // namespace vesk
