// What a project's VeskFile says about its stop: STOP_SIGNAL, the signal down and restart send
// first, and INIT on, an init as process 1 that passes signals on to the project's process,
// reaps orphans and ends with the project's status. The real veskd and vesk in the test sandbox.
#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "e2e/runtime_fixture.h"

namespace vesk {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

std::vector<std::string> Live() {
  std::vector<std::string> ids;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/var/run/vesk/containers", ec))
    ids.push_back(e.path().filename().string());
  return ids;
}

bool NoneLive() {
  for (int i = 0; i < 250 && !Live().empty(); ++i)
    std::this_thread::sleep_for(milliseconds(20));
  return Live().empty();
}

class StopInitTest : public testing::RuntimeFixture {
 protected:
  // The client's run in dir and how long it took.
  milliseconds Took(const std::string& dir, const std::vector<std::string>& args) {
    const auto start = steady_clock::now();
    const process::Completed done = Vesk(dir, args);
    EXPECT_EQ(done.exit_code, 0) << done.err;
    return std::chrono::duration_cast<milliseconds>(steady_clock::now() - start);
  }
};

TEST_F(StopInitTest, TheStopSignalAndTheInitEndAProgramThatIgnoresTerm) {
  // As process 1, busybox sleep and a shell without a TERM trap never see SIGTERM: only the kill
  // at the end of the grace period ends them.
  const struct {
    std::string name;
    std::string lines;
    bool quick;
  } cases[] = {
      {"plain", "START_WITH [\"sleep\", \"1000\"]\n", false},
      {"init", "INIT on\nSTART_WITH [\"sleep\", \"1000\"]\n", true},
      {"usr1",
       "STOP_SIGNAL SIGUSR1\nSTART_WITH [\"sh\", \"-c\", \"trap 'exit 0' USR1; while true; do "
       "sleep 0.1; done\"]\n",
       true},
      {"number",
       "STOP_SIGNAL 10\nSTART_WITH [\"sh\", \"-c\", \"trap 'exit 0' USR1; while true; do sleep "
       "0.1; done\"]\n",
       true},
      {"term",
       "START_WITH [\"sh\", \"-c\", \"trap 'exit 0' USR1; while true; do sleep 0.1; done\"]\n",
       false},
      // The init passes a STOP_SIGNAL on as it does SIGTERM.
      {"both",
       "INIT on\nSTOP_SIGNAL QUIT\nSTART_WITH [\"sh\", \"-c\", \"trap 'exit 0' QUIT; trap '' TERM; "
       "while true; do sleep 0.1; done\"]\n",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = Project(c.name, "USE_IMAGE busybox\nNAME " + c.name + "\n" + c.lines);
    ASSERT_EQ(Vesk(dir, {"up"}).exit_code, 0);
    const milliseconds down = Took(dir, {"down", "-time", "5"});
    if (c.quick) {
      EXPECT_LE(down, milliseconds(1500));
    } else {
      EXPECT_GE(down, milliseconds(4900));
    }
    EXPECT_TRUE(Live().empty());
  }
  // restart sends the same signal.
  const std::string dir = projects_.path() + "/usr1";
  ASSERT_EQ(Vesk(dir, {"up"}).exit_code, 0);
  EXPECT_LE(Took(dir, {"restart", "-time", "5"}), milliseconds(3000));
  ASSERT_EQ(Live().size(), 1u);
  EXPECT_LE(Took(dir, {"down", "-time", "5"}), milliseconds(1500));
  ExpectNothingLeft();
}

TEST_F(StopInitTest, TheStopSignalIsKeptInTheRecordOnlyWhenGiven) {
  const std::string dir = Project(
      "rec", "USE_IMAGE busybox\nSTOP_SIGNAL SIGQUIT\nINIT on\nSTART_WITH [\"sleep\", \"1000\"]\n");
  const std::string plain =
      Project("plain", "USE_IMAGE busybox\nSTART_WITH [\"sleep\", \"1000\"]\n");
  ASSERT_EQ(Vesk(dir, {"up"}).exit_code, 0);
  ASSERT_EQ(Live().size(), 1u);
  const std::string with = Live().front();
  ASSERT_EQ(Vesk(plain, {"up"}).exit_code, 0);
  ASSERT_EQ(Live().size(), 2u);
  const std::string without = Live().front() == with ? Live().back() : Live().front();
  const auto record = [](const std::string& id) {
    return files::Read("/var/run/vesk/containers/" + id + "/container.json").value_or("");
  };
  EXPECT_TRUE(record(with).ends_with("\"stop_signal\": 3,\n  \"init\": true\n}")) << record(with);
  EXPECT_TRUE(std::regex_search(record(without), std::regex("\"pid\": [0-9]+\n\\}$")))
      << record(without);
  EXPECT_EQ(Vesk(dir, {"down", "-time", "0"}).exit_code, 0);
  EXPECT_EQ(Vesk(plain, {"down", "-time", "0"}).exit_code, 0);
  ExpectNothingLeft();
}

TEST_F(StopInitTest, TheInitReapsOrphansAndEndsWithTheProgramsStatus) {
  // The subshell leaves a sleep behind that ends after a moment, re-parented to process 1; the
  // project's process itself (exec'd sleep) never waits for it.
  const std::string zombie = "START_WITH [\"sh\", \"-c\", \"(sleep 0.2 &); exec sleep 1000\"]\n";
  const struct {
    std::string name;
    bool init;
    bool zombies;
  } cases[] = {{"plain", false, true}, {"init", true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = Project(c.name, std::string("USE_IMAGE busybox\nNAME ") + c.name +
                                                "\n" + (c.init ? "INIT on\n" : "") + zombie);
    ASSERT_EQ(Vesk(dir, {"up"}).exit_code, 0);
    std::this_thread::sleep_for(milliseconds(800));
    const process::Completed states =
        Vesk(dir, {"exec", "-name", c.name, "--", "sh", "-c", "cat /proc/[0-9]*/stat"});
    EXPECT_EQ(states.exit_code, 0) << states.err;
    EXPECT_EQ(std::regex_search(states.out, std::regex("\\) Z ")), c.zombies) << states.out;
    // The program is still there, under the init or as process 1.
    EXPECT_NE(states.out.find("(sleep) S"), std::string::npos) << states.out;
    EXPECT_EQ(Vesk(dir, {"down", "-time", "0"}).exit_code, 0);
  }

  // The program's own end is the container's: its code, and 128 plus a signal that ended it.
  const struct {
    std::string name;
    std::string script;
    std::string status;
  } ends[] = {
      {"seven", "sleep 1; exit 7", "exited \\(7\\)"},
      {"killed", "sleep 1; kill -KILL $$", "exited \\(137\\)"},
  };
  for (const auto& e : ends) {
    SCOPED_TRACE(e.name);
    const std::string dir =
        Project(e.name, "USE_IMAGE busybox\nNAME " + e.name +
                            "\nINIT on\nSTART_WITH [\"sh\", \"-c\", \"" + e.script + "\"]\n");
    ASSERT_EQ(Vesk(dir, {"up"}).exit_code, 0);
    ASSERT_TRUE(NoneLive());
    std::string ps;
    for (int i = 0; i < 250; ++i) {
      ps = Vesk(dir, {"ps", "-a"}).out;
      if (ps.find(" " + e.name + " ") != std::string::npos) break;
      std::this_thread::sleep_for(milliseconds(20));
    }
    EXPECT_TRUE(std::regex_search(ps, std::regex(" " + e.name + " +busybox +" + e.status))) << ps;
  }
  ExpectNothingLeft();
}

}  // namespace
}  // namespace vesk
