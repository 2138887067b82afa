// How containers stop and start again: the grace period of down and restart, a restart that
// brings the project back with its name, volumes and ports. The real veskd and vesk in the test
// sandbox.
#include <chrono>
#include <filesystem>
#include <regex>
#include <string>

#include "container/record.h"
#include "e2e/runtime_fixture.h"
#include "support/temp_dir.h"

namespace vesk {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// A process 1 that ignores the stop signal, as node or python without a handler does.
constexpr const char* kDeaf =
    "USE_IMAGE busybox\nNAME deaf\nOPEN_PORT 8091:80\nSTART_WITH [\"sh\", \"-c\", \"trap '' "
    "TERM; echo up; while true; do sleep 0.1; done\"]\n";

// The IDs of the live containers.
std::vector<std::string> Live() {
  std::vector<std::string> ids;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/var/run/vesk/containers", ec))
    ids.push_back(e.path().filename().string());
  return ids;
}

container::Container Record(const std::string& id) {
  auto text = files::Read("/var/run/vesk/containers/" + id + "/container.json");
  EXPECT_TRUE(text) << id;
  auto record = container::DecodeRecord(text.value_or("{}"));
  EXPECT_TRUE(record);
  return record.value_or(container::Container{});
}

struct Timed {
  process::Completed result;
  milliseconds took;
};

class LifecycleTest : public testing::RuntimeFixture {
 protected:
  Timed Time(const std::string& dir, std::vector<std::string> args) {
    const auto start = steady_clock::now();
    process::Completed r = Vesk(dir, std::move(args));
    return {r, std::chrono::duration_cast<milliseconds>(steady_clock::now() - start)};
  }
};

TEST_F(LifecycleTest, DownWaitsTheGivenTimeForAProgramThatIgnoresTheStopSignal) {
  const std::string dir = Project("deaf", kDeaf);
  const struct {
    std::vector<std::string> args;
    milliseconds at_least, at_most;
  } cases[] = {
      {{"down", "-time", "0"}, milliseconds(0), milliseconds(1500)},
      {{"down", "-name", "deaf", "-time=2"}, milliseconds(1900), milliseconds(4500)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    ASSERT_EQ(Vesk(dir, {"up"}).exit_code, 0);
    const Timed down = Time(dir, c.args);
    EXPECT_EQ(down.result.out, "Container stopped\n");
    EXPECT_EQ(down.result.exit_code, 0) << down.result.err;
    EXPECT_GE(down.took, c.at_least);
    EXPECT_LE(down.took, c.at_most);
    EXPECT_TRUE(Live().empty());
  }
  EXPECT_EQ(Vesk(dir, {"down", "-time", "-1"}).err, "time must be 0 or more seconds\n");
  ExpectNothingLeft();
}

TEST_F(LifecycleTest, RestartBringsTheProjectBackWithItsNameVolumesAndPorts) {
  testing::TempDir data;
  const std::string dir =
      Project("again", std::string(kDeaf) + "VOLUME " + data.path() + ":/data\n");
  ASSERT_EQ(Vesk(dir, {"up"}).exit_code, 0);
  ASSERT_EQ(Live().size(), 1u);
  const std::string first = Live().front();
  const container::Container before = Record(first);

  // From elsewhere, by name: the project comes from the record, not the client's directory.
  const Timed restart = Time(projects_.path(), {"restart", "-name", "deaf", "-time", "1"});
  EXPECT_EQ(restart.result.exit_code, 0) << restart.result.err;
  EXPECT_TRUE(std::regex_search(restart.result.out,
                                std::regex("^Container stopped\n(.*\n)*Container \\S+ started\n")))
      << restart.result.out;
  EXPECT_GE(restart.took, milliseconds(900));
  EXPECT_LE(restart.took, milliseconds(4500));
  ASSERT_EQ(Live().size(), 1u);
  const std::string second = Live().front();
  EXPECT_NE(second, first);
  const container::Container after = Record(second);
  EXPECT_EQ(after.Name, "deaf");
  EXPECT_EQ(after.CmdPath, dir);
  EXPECT_EQ(after.Volumes, before.Volumes);
  EXPECT_EQ(after.Ports, before.Ports);
  EXPECT_EQ(Vesk(dir, {"exec", "-name", "deaf", "--", "ls", "-d", "/data"}).out, "/data\n");

  // From the project directory, killed at once.
  const Timed here = Time(dir, {"restart", "-time", "0"});
  EXPECT_EQ(here.result.exit_code, 0) << here.result.err;
  EXPECT_LE(here.took, milliseconds(2500));
  ASSERT_EQ(Live().size(), 1u);
  EXPECT_NE(Live().front(), second);

  EXPECT_EQ(Vesk(dir, {"restart", "-name", "nobody"}).exit_code, 1);
  EXPECT_EQ(Vesk(dir, {"down", "-time", "0"}).out, "Container stopped\n");
  EXPECT_EQ(Vesk(dir, {"restart"}).err, "no containers started from this directory\n");
  ExpectNothingLeft();
}

}  // namespace
}  // namespace vesk
