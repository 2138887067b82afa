// Health checks through the real veskd and vesk in the test sandbox: a check that turns the
// container healthy and, after its retries, unhealthy; the start period whose failures do not
// count; `up -wait` returning on healthy and failing with the last check's output; and no checker
// thread or check process left once the container is down.
#include "container/health.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "e2e/runtime_fixture.h"
#include "util/files.h"

namespace vesk {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

class HealthTest : public testing::RuntimeFixture {
 protected:
  // The one running container's ID.
  static std::string OnlyID() {
    std::string id;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/var/run/vesk/containers", ec))
      id = e.path().filename().string();
    return id;
  }

  // The daemon's threads named as checkers.
  int CheckerThreads() const {
    int n = 0;
    std::error_code ec;
    const std::string tasks = fmt::format("/proc/{}/task", daemon_.pid());
    for (const auto& t : std::filesystem::directory_iterator(tasks, ec)) {
      if (files::Read(t.path().string() + "/comm").value_or("") == "vesk-health\n") ++n;
    }
    return n;
  }

  // Processes whose command line holds `marker`.
  static int ProcessesWith(const std::string& marker) {
    int n = 0;
    std::error_code ec;
    for (const auto& p : std::filesystem::directory_iterator("/proc", ec)) {
      std::string cmdline = files::Read(p.path().string() + "/cmdline").value_or("");
      for (char& ch : cmdline)
        if (ch == '\0') ch = ' ';
      if (cmdline.find(marker) != std::string::npos) ++n;
    }
    return n;
  }

  static std::string Ps(const std::string& dir) { return Vesk(dir, {"ps", "-a"}).out; }
};

constexpr const char* kLoop = "START_WITH [\"/loop.sh\"]\n";

TEST_F(HealthTest, HealthyThenUnhealthyAfterRetriesAndNothingLeftAfterDown) {
  const std::string dir =
      Project("ok", std::string("USE_IMAGE busybox\n") + kLoop +
                        "HEALTHCHECK interval=100ms timeout=2s retries=3 [\"sh\", \"-c\", "
                        "\"echo probe-marker; test ! -e /tmp/sick\"]\n");
  ASSERT_EQ(CheckerThreads(), 0);
  const auto began = steady_clock::now();
  auto up = Vesk(dir, {"up", "-wait"});
  ASSERT_EQ(up.exit_code, 0) << up.out << up.err;
  EXPECT_NE(up.out.find("Health: healthy\n"), std::string::npos) << up.out;
  EXPECT_LT(steady_clock::now() - began, std::chrono::seconds(5));
  const std::string id = OnlyID();
  EXPECT_EQ(CheckerThreads(), 1);
  EXPECT_NE(Ps(dir).find("(healthy)"), std::string::npos) << Ps(dir);

  const auto sick = Vesk(dir, {"exec", "-hash", id, "sh", "-c", ": > /tmp/sick"});
  ASSERT_EQ(sick.exit_code, 0) << sick.out << sick.err;
  // Every state on the way: unhealthy exactly when three failures in a row counted.
  std::optional<container::HealthState> state;
  for (int i = 0; i < 1000; ++i) {
    state = container::ReadHealth(id);
    ASSERT_TRUE(state);
    EXPECT_EQ(state->failing >= 3, state->status == "unhealthy") << state->failing;
    if (state->status == "unhealthy") break;
    EXPECT_EQ(state->status, "healthy");
    std::this_thread::sleep_for(milliseconds(5));
  }
  ASSERT_EQ(state->status, "unhealthy");
  EXPECT_LE(state->runs.size(), container::kHealthRunsKept);
  EXPECT_EQ(state->runs.back().exit_code, 1);
  EXPECT_EQ(state->runs.back().output, "probe-marker\n");
  EXPECT_NE(Ps(dir).find("(unhealthy)"), std::string::npos) << Ps(dir);

  const std::string inspect = Vesk(dir, {"inspect"}).out;
  EXPECT_NE(inspect.find("\"health\": {\n    \"status\": \"unhealthy\""), std::string::npos)
      << inspect;
  EXPECT_NE(inspect.find("\"output\": \"probe-marker\\n\""), std::string::npos) << inspect;

  ASSERT_EQ(Vesk(dir, {"down"}).exit_code, 0);
  // The supervision joins its checker once the init is reaped, which a loaded machine may show
  // a moment after the down has answered.
  for (int i = 0; i < 100 && CheckerThreads() != 0; ++i)
    std::this_thread::sleep_for(milliseconds(20));
  EXPECT_EQ(CheckerThreads(), 0);
  EXPECT_EQ(ProcessesWith("probe-marker"), 0);
  ExpectNothingLeft();
}

TEST_F(HealthTest, StartPeriodFailuresDoNotCountAndWaitFailsWithTheOutput) {
  const std::string dir =
      Project("bad", std::string("USE_IMAGE busybox\n") + kLoop +
                         "HEALTHCHECK interval=100ms retries=1 start=2s [\"sh\", \"-c\", "
                         "\"echo db not ready; exit 3\"]\n");
  const auto began = steady_clock::now();
  testing::Background up(dir, {"up", "-wait"});
  // Within the start period (its checker started a moment ago): failures are recorded, but none
  // counts.
  std::string id;
  for (int i = 0; i < 500 && (id.empty() || !files::Exists(container::HealthFile(id))); ++i) {
    std::this_thread::sleep_for(milliseconds(10));
    id = OnlyID();
  }
  std::this_thread::sleep_for(milliseconds(700));
  auto state = container::ReadHealth(id);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->status, "starting");
  EXPECT_EQ(state->failing, 0);
  ASSERT_FALSE(state->runs.empty());
  EXPECT_EQ(state->runs.back().exit_code, 3);
  EXPECT_NE(Ps(dir).find("(health: starting)"), std::string::npos) << Ps(dir);

  const process::Completed done = up.Wait();
  EXPECT_NE(done.exit_code, 0);
  EXPECT_GE(steady_clock::now() - began, milliseconds(2000));
  EXPECT_NE(up.out().find("container " + id.substr(0, 12) + " is unhealthy: db not ready"),
            std::string::npos)
      << up.out();
  ASSERT_EQ(Vesk(dir, {"down"}).exit_code, 0);
  ExpectNothingLeft();
}

TEST_F(HealthTest, WaitFailsWhenTheContainerEndsAndReturnsAtOnceWithoutACheck) {
  const std::string ends = Project(
      "ends",
      "USE_IMAGE busybox\nSTART_WITH [\"sleep\", \"1\"]\n"
      "HEALTHCHECK interval=100ms retries=100 [\"sh\", \"-c\", \"echo still down; false\"]\n");
  auto up = Vesk(ends, {"up", "-wait"});
  EXPECT_NE(up.exit_code, 0);
  EXPECT_NE(up.err.find("ended before it was healthy: still down"), std::string::npos) << up.err;
  // The answer comes at the end of the process; its release follows on the supervision's thread.
  for (int i = 0; i < 250 && !OnlyID().empty(); ++i)
    std::this_thread::sleep_for(milliseconds(20));
  ASSERT_EQ(OnlyID(), "");

  const std::string plain = Project("plain", std::string("USE_IMAGE busybox\n") + kLoop);
  const auto began = steady_clock::now();
  auto quick = Vesk(plain, {"up", "-wait"});
  ASSERT_EQ(quick.exit_code, 0) << quick.err;
  EXPECT_EQ(quick.out.find("Health"), std::string::npos) << quick.out;
  EXPECT_LT(steady_clock::now() - began, std::chrono::seconds(3));
  EXPECT_EQ(CheckerThreads(), 0);
  EXPECT_EQ(files::Exists(container::HealthFile(OnlyID())), false);
  ASSERT_EQ(Vesk(plain, {"down"}).exit_code, 0);
  ExpectNothingLeft();
}

}  // namespace
}  // namespace vesk
