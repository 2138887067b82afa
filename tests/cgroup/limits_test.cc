// Containers' limits through the real daemon and client on this host's cgroup tree: the memory
// limit's kill and its report, the default pids limit against a fork bomb, the CPU quota, the
// figures of `vesk stats`, and the groups' removal on every way a container ends. The sandbox
// gives each run a cgroup subtree of its own (VESK_SANDBOX_CGROUPS), below which the daemon
// makes its groups; nothing here touches the host's groups beyond it.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <functional>
#include <regex>
#include <sstream>
#include <thread>

#include "desktop/inventory.h"
#include "e2e/runtime_fixture.h"
#include "util/dir.h"

namespace vesk::testing {
namespace {

using namespace std::chrono_literals;

constexpr int kDefaultPids = 32;

// Waits at most `limit` for the condition.
bool Until(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

std::string IdOf(const std::string& up) {
  std::smatch m;
  if (!std::regex_search(up, m, std::regex("Container (\\S+) started"))) return {};
  return m[1];
}

// "12.5 MiB" back into bytes.
double Bytes(const std::string& text) {
  std::istringstream in(text);
  double v = 0;
  std::string unit;
  in >> v >> unit;
  const std::string units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  for (const auto& u : units) {
    if (u == unit) return v;
    v *= 1024;
  }
  return -1;
}

class LimitsTest : public RuntimeFixture {
 protected:
  bool StartsDaemon() const override { return false; }

  void SetUp() override {
    RuntimeFixture::SetUp();
    if (HasFatalFailure()) return;
    std::istringstream dirs(
        std::getenv("VESK_SANDBOX_CGROUPS") ? std::getenv("VESK_SANDBOX_CGROUPS") : "");
    for (std::string d; dirs >> d;)
      subtrees_.push_back(d);
    if (subtrees_.empty()) GTEST_SKIP() << "this host gives the sandbox no cgroup subtree";
    setenv("VESK_PIDS_LIMIT", std::to_string(kDefaultPids).c_str(), 1);
    ASSERT_TRUE(daemon_.Start());
    unsetenv("VESK_PIDS_LIMIT");
  }

  void TearDown() override {
    if (!subtrees_.empty()) ExpectNoGroups();
  }

  // The daemon's group of the container in one controller's hierarchy.
  std::string Group(const std::string& controller, const std::string& id) const {
    for (const auto& d : subtrees_) {
      if (d.starts_with("/sys/fs/cgroup/" + controller + "/")) return d + "/vesk/" + id;
    }
    return subtrees_.front() + "/daemon/vesk/" + id;  // v2: one tree, below the "daemon" parent
  }

  std::string Up(const std::string& name, const std::string& veskfile) {
    const auto up = Vesk(Project(name, veskfile), {"up"});
    EXPECT_TRUE(up.ok()) << up.out << up.err;
    return IdOf(up.out);
  }

  void ExpectNoGroups() {
    EXPECT_TRUE(Until([] { return ContainerGroups().empty(); }, 5s)) << ContainerGroups();
  }

  std::string Status(const std::string& id) {
    const auto ps = Vesk(projects_.path(), {"ps", "-a"});
    std::istringstream lines(ps.out);
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with(id + " ")) return line;
    }
    return {};
  }

  std::vector<std::string> subtrees_;
};

TEST_F(LimitsTest, TheMemoryLimitsKillIsToldAsOutOfMemoryAndOtherKillsAreNot) {
  // Where swap is on and the kernel does not count it per group, a hog swaps instead of dying.
  const std::string swaps = files::Read("/proc/swaps").value_or("");
  const std::string memory = Group("memory", "..");  // the subtree's own memory group
  if (std::count(swaps.begin(), swaps.end(), '\n') > 1 &&
      !files::Exists(memory + "/memory.memsw.limit_in_bytes") &&
      !files::Exists(memory + "/memory.swap.max")) {
    GTEST_SKIP() << "swap that no group limit covers";
  }
  const struct {
    std::string name;
    std::string start;
    std::string status;   // in ps -a, before the age
    std::string ended;    // inspect's "ended", logs -previous's last words
    std::string inspect;  // inspect's "status" and "signal"
  } cases[] = {
      // The program that outgrows the limit is the one killed; the shell ends with its status.
      {"hog", "sleep 0.5; busybox dd if=/dev/zero of=/dev/null bs=64M count=1; exit $?",
       "out of memory (limit 16 MiB), ", "out of memory (limit 16 MiB)",
       "\"status\": \"killed\",[\\s\\S]*\"signal\": 9,"},
      // The same status from a kill of another kind under the same limit is no memory kill.
      {"other", "sleep 0.5; sh -c 'kill -9 $$'; exit $?", "exited (137) ", "exit status 137",
       "\"status\": \"exited\",[\\s\\S]*\"signal\": null,"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = Up(c.name,
                              "USE_IMAGE busybox\nLIMIT_MEMORY 16m\nSTART_WITH [\"sh\", "
                              "\"-c\", \"" +
                                  c.start + "\"]\n");
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(files::Read(Group("memory", id) + "/memory.limit_in_bytes").value_or("missing"),
              "16777216\n");
    ASSERT_TRUE(Until([&] { return Status(id).find(" ago") != std::string::npos; })) << Status(id);
    EXPECT_NE(Status(id).find(c.status), std::string::npos) << Status(id);
    const auto logs = Vesk(projects_.path() + "/" + c.name, {"logs", "-previous"});
    EXPECT_TRUE(logs.out.ends_with(" ended: " + c.ended + "\n")) << logs.out;
    const auto inspect = Vesk(projects_.path() + "/" + c.name, {"inspect"});
    EXPECT_NE(inspect.out.find("\"ended\": \"" + c.ended + "\""), std::string::npos) << inspect.out;
    EXPECT_TRUE(std::regex_search(inspect.out, std::regex(c.inspect))) << inspect.out;
  }
  ExpectNothingLeft();
}

TEST_F(LimitsTest, AForkBombStaysWithinTheDefaultPidsLimitAndTheDaemonGoesOnServing) {
  // Each bomber forks until it is refused, which ends it, and the loop starts another: the
  // container keeps every task it may have, for as long as it runs.
  const std::string bomb =
      Up("bomb",
         "USE_IMAGE busybox\nSTART_WITH [\"sh\", \"-c\", \"(while true; do sh -c 'while true; do "
         "sleep 20 & done' 2>/dev/null; done) & exec sleep 20\"]\n");
  ASSERT_FALSE(bomb.empty());
  const std::string pids = Group("pids", bomb);
  EXPECT_EQ(files::Read(pids + "/pids.max").value_or("missing"),
            std::to_string(kDefaultPids) + "\n");
  // Refused forks are counted once the limit is reached.
  ASSERT_TRUE(Until([&] {
    const std::string events = files::Read(pids + "/pids.events").value_or("");
    return !events.empty() && events != "max 0\n";
  })) << files::Read(pids + "/pids.events").value_or("missing");
  const int current = std::stoi(files::Read(pids + "/pids.current").value_or("0"));
  EXPECT_LE(current, kDefaultPids);
  EXPECT_GE(current, kDefaultPids / 2);

  const auto t0 = std::chrono::steady_clock::now();
  const auto ps = Vesk(projects_.path(), {"ps"});
  EXPECT_TRUE(ps.ok()) << ps.err;
  EXPECT_NE(ps.out.find(bomb), std::string::npos) << ps.out;
  const std::string other = Up("other", "USE_IMAGE busybox\nSTART_WITH [\"sleep\", \"20\"]\n");
  EXPECT_FALSE(other.empty());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  EXPECT_TRUE(Vesk(projects_.path(), {"down", "-hash", bomb, "-time", "0"}).ok());
  EXPECT_TRUE(Vesk(projects_.path(), {"down", "-hash", other, "-time", "0"}).ok());
  ExpectNothingLeft();
}

TEST_F(LimitsTest, ACpuLimitHoldsABusyLoopToItsShareOfACore) {
  const std::string id =
      Up("spin",
         "USE_IMAGE busybox\nLIMIT_CPUS 0.5\nSTART_WITH [\"sh\", \"-c\", \"while true; "
         "do :; done\"]\n");
  ASSERT_FALSE(id.empty());
  const std::string usage = Group("cpuacct", id) + "/cpuacct.usage";
  // The group's own CPU time over a window, not the wall clock: a loaded machine may give the
  // loop less than its share, never more. A few windows, the first that fits counts.
  std::vector<double> shares;
  for (int attempt = 0; attempt < 4; ++attempt) {
    const auto read = [&] { return std::stod(files::Read(usage).value_or("0")); };
    const double a = read();
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(1500ms);
    const double b = read();
    const double ns = static_cast<double>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0)
            .count());
    shares.push_back((b - a) / ns);
    if (shares.back() >= 0.4 && shares.back() <= 0.6) break;
  }
  EXPECT_GE(shares.back(), 0.4) << ::testing::PrintToString(shares);
  EXPECT_LE(shares.back(), 0.6) << ::testing::PrintToString(shares);
  for (double s : shares)
    EXPECT_LE(s, 0.6) << ::testing::PrintToString(shares);
  // What exec starts in the container is held to the same limits: it runs in the same groups.
  const auto exec = Vesk(projects_.path(), {"exec", "-hash", id, "cat", "/proc/self/cgroup"});
  EXPECT_TRUE(exec.ok()) << exec.out << exec.err;
  for (const char* controller : {"cpu", "memory", "pids"}) {
    const std::string group = Group(controller, id);
    const std::string below = group.substr(group.find('/', std::string("/sys/fs/cgroup/").size()));
    EXPECT_NE(exec.out.find(":" + std::string(controller) + ":" + below + "\n"), std::string::npos)
        << controller << " " << below << "\n"
        << exec.out;
  }
  EXPECT_TRUE(Vesk(projects_.path(), {"down", "-hash", id, "-time", "0"}).ok());
  ExpectNothingLeft();
}

TEST_F(LimitsTest, StatsFiguresMoveWithTheWork) {
  // "busy" spins on half a core holding a 10 MB text and four tasks; "idle" only sleeps.
  const std::string busy =
      Up("busy",
         "USE_IMAGE busybox\nNAME busy\nLIMIT_CPUS 0.5\nSTART_WITH [\"sh\", \"-c\", \"x=$(seq "
         "1 1500000); sleep 20 & sleep 20 & sleep 20 & while true; do :; done\"]\n");
  const std::string idle =
      Up("idle", "USE_IMAGE busybox\nNAME idle\nSTART_WITH [\"sleep\", \"20\"]\n");
  ASSERT_FALSE(busy.empty());
  ASSERT_FALSE(idle.empty());
  ASSERT_TRUE(Until([&] {
    return files::Read(Group("pids", busy) + "/pids.current").value_or("") == "4\n";
  })) << files::Read(Group("pids", busy) + "/pids.current").value_or("missing");

  // A pipe gets one table, with or without -no-stream.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"stats", "-no-stream"}, std::vector<std::string>{"stats"}}) {
    const auto stats = Vesk(projects_.path(), args);
    ASSERT_TRUE(stats.ok()) << stats.out << stats.err;
    std::map<std::string, std::vector<std::string>> rows;  // NAME: columns
    std::istringstream lines(stats.out);
    std::string header;
    std::getline(lines, header);
    EXPECT_TRUE(header.starts_with("CONTAINER ID   NAME   CPU %")) << stats.out;
    for (std::string line; std::getline(lines, line);) {
      std::vector<std::string> cols;
      std::regex gap("   +");
      for (std::sregex_token_iterator it(line.begin(), line.end(), gap, -1), end; it != end; ++it)
        cols.push_back(*it);
      ASSERT_EQ(cols.size(), 8U) << line;
      rows[cols[1]] = cols;
    }
    ASSERT_EQ(rows.size(), 2U) << stats.out;
    const auto cpu = [&](const std::string& n) { return std::stod(rows[n][2]); };
    const auto mem = [&](const std::string& n) {
      return Bytes(rows[n][3].substr(0, rows[n][3].find(" / ")));
    };
    EXPECT_GT(cpu("busy"), 20) << stats.out;
    EXPECT_LT(cpu("busy"), 65) << stats.out;
    EXPECT_LT(cpu("idle"), 10) << stats.out;
    EXPECT_GT(mem("busy"), mem("idle") + 5e6) << stats.out;
    EXPECT_EQ(rows["busy"][7], "4") << stats.out;
    EXPECT_EQ(rows["idle"][7], "1") << stats.out;
    EXPECT_TRUE(rows["idle"][3].ends_with(" GiB")) << "no limit: the host's memory " << stats.out;
    // The container's link has carried its address's announcement at least.
    EXPECT_NE(rows["idle"][5], "-- / --") << stats.out;
    EXPECT_EQ(rows["idle"][0], idle.substr(0, 12));
  }
  // The desktop app's inventory reads the same counters straight from the groups.
  const auto script = RunProgram("sh", {"-c", std::string(desktop::kInventoryStateScript)});
  desktop::Inventory inv;
  desktop::AddInventoryState(inv, script.out);
  ASSERT_TRUE(inv.Usage.contains(busy) && inv.Usage.contains(idle)) << script.out;
  EXPECT_GT(inv.Usage.at(busy).CpuNs.value_or(0),
            inv.Usage.at(idle).CpuNs.value_or(0) + 100'000'000)
      << script.out;
  EXPECT_GT(inv.Usage.at(busy).Memory.value_or(0),
            inv.Usage.at(idle).Memory.value_or(0) + 5'000'000)
      << script.out;

  const auto one = Vesk(projects_.path(), {"stats", "-name", "idle"});
  EXPECT_TRUE(one.ok());
  EXPECT_EQ(std::count(one.out.begin(), one.out.end(), '\n'), 2) << one.out;
  const auto none = Vesk(projects_.path(), {"stats", "-name", "nosuch"});
  EXPECT_FALSE(none.ok());
  EXPECT_EQ(none.out + none.err, "container named \"nosuch\" not found\n");
  EXPECT_TRUE(Vesk(projects_.path(), {"down", "-hash", busy, "-time", "0"}).ok());
  EXPECT_TRUE(Vesk(projects_.path(), {"down", "-hash", idle, "-time", "0"}).ok());
  ExpectNothingLeft();
}

TEST_F(LimitsTest, GroupsGoWithTheContainerAndStayWithAnAdoptedOne) {
  const std::string kept = "USE_IMAGE busybox\nSTART_WITH [\"sleep\", \"60\"]\n";
  // A start that fails leaves no group.
  const auto failed = Vesk(Project("fails", "USE_IMAGE busybox\nSTART_WITH [\"false\"]\n"), {"up"});
  EXPECT_FALSE(failed.ok());
  ExpectNoGroups();
  // A down takes the group.
  const std::string downed = Up("downed", kept);
  ASSERT_FALSE(downed.empty());
  EXPECT_TRUE(files::Exists(Group("memory", downed)));
  EXPECT_TRUE(Vesk(projects_.path() + "/downed", {"down", "-time", "0"}).ok());
  ExpectNoGroups();

  // A crashed daemon: the container that died meanwhile loses its group at the next start, the
  // one still running keeps it.
  const std::string dies = Up("dies", kept);
  const std::string lives = Up("lives", kept);
  ASSERT_FALSE(dies.empty());
  ASSERT_FALSE(lives.empty());
  daemon_.Kill();
  const std::string pid =
      files::Read("/var/run/vesk/containers/" + dies + "/" + dies + ".pid").value_or("");
  ASSERT_FALSE(pid.empty());
  ASSERT_EQ(kill(std::stoi(pid), SIGKILL), 0);
  ASSERT_TRUE(Until(
      [&] { return files::Read(Group("pids", dies) + "/pids.current").value_or("0\n") == "0\n"; }));
  EXPECT_TRUE(files::Exists(Group("pids", dies)));
  ASSERT_TRUE(daemon_.Start());
  EXPECT_FALSE(files::Exists(Group("pids", dies)));
  EXPECT_FALSE(files::Exists(Group("memory", dies)));
  EXPECT_TRUE(files::Exists(Group("pids", lives)));
  EXPECT_EQ(files::Read(Group("pids", lives) + "/pids.current").value_or(""), "1\n");
  EXPECT_TRUE(Vesk(projects_.path() + "/lives", {"down", "-time", "0"}).ok());
  ExpectNoGroups();
}

}  // namespace
}  // namespace vesk::testing
