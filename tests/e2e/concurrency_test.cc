// Many UP and DOWN requests at once against one veskd: different projects all start and stop,
// one named project runs once, one host port ends with the outcomes preparation allows, and
// nothing of any container is left afterwards.
#include <algorithm>
#include <future>
#include <set>
#include <string>

#include "e2e/runtime_fixture.h"

namespace vesk {
namespace {

using testing::Cmd;

class ConcurrencyTest : public testing::RuntimeFixture {
 protected:
  // Runs the client once per directory, all at once; results in the order of dirs.
  std::vector<process::Completed> AtOnce(const std::vector<std::string>& dirs,
                                         const std::vector<std::string>& args) {
    std::vector<std::future<process::Completed>> running;
    for (const auto& d : dirs) {
      running.push_back(std::async(std::launch::async, [d, args] { return Vesk(d, args); }));
    }
    std::vector<process::Completed> done;
    for (auto& r : running)
      done.push_back(r.get());
    return done;
  }

  std::vector<std::string> Projects(const std::string& prefix, int n, const std::string& extra) {
    std::vector<std::string> dirs;
    for (int i = 0; i < n; ++i) {
      const std::string name = prefix + std::to_string(i);
      dirs.push_back(Project(
          name, "USE_IMAGE busybox\nNAME " + name + "\n" + extra + "START_WITH [\"/loop.sh\"]\n"));
    }
    return dirs;
  }
};

TEST_F(ConcurrencyTest, DifferentProjectsStartAndStopTogether) {
  const auto first = Projects("first", 3, "");
  const auto second = Projects("second", 3, "");
  for (const auto& up : AtOnce(first, {"up"})) {
    ASSERT_EQ(up.exit_code, 0) << up.out << up.err;
  }

  // The first three stop while three others start.
  std::vector<std::future<std::vector<process::Completed>>> both;
  both.push_back(std::async(std::launch::async, [&] { return AtOnce(first, {"down"}); }));
  both.push_back(std::async(std::launch::async, [&] { return AtOnce(second, {"up"}); }));
  for (const auto& down : both[0].get()) {
    EXPECT_EQ(down.out, "Container stopped\n") << down.err;
  }
  std::set<std::string> addresses;
  for (const auto& up : both[1].get()) {
    ASSERT_EQ(up.exit_code, 0) << up.out << up.err;
    const auto at = up.out.find("IP: ");
    ASSERT_NE(at, std::string::npos) << up.out;
    addresses.insert(up.out.substr(at));
  }
  EXPECT_EQ(addresses.size(), second.size()) << "every container has its own address";

  auto ps = Vesk(second[0], {"ps"});
  for (const char* name : {"second0", "second1", "second2"}) {
    EXPECT_NE(ps.out.find(name), std::string::npos) << ps.out;
  }
  EXPECT_EQ(ps.out.find("first"), std::string::npos) << ps.out;

  for (const auto& down : AtOnce(second, {"down"})) {
    EXPECT_EQ(down.out, "Container stopped\n") << down.err;
  }
  ExpectNothingLeft();
}

TEST_F(ConcurrencyTest, ANamedProjectRunsOnce) {
  const std::string dir =
      Project("same", "USE_IMAGE busybox\nNAME same\nSTART_WITH [\"/loop.sh\"]\n");
  const auto ups = AtOnce(std::vector<std::string>(5, dir), {"up"});
  int started = 0;
  for (const auto& up : ups) {
    if (up.exit_code == 0) {
      ++started;
      EXPECT_NE(up.out.find(" started\nName: same\n"), std::string::npos) << up.out;
    } else {
      // Every loser built its root and then lost the name.
      EXPECT_EQ(up.err, "name: name \"same\" already exists\n");
    }
  }
  EXPECT_EQ(started, 1);
  EXPECT_EQ(
      Cmd({"find", "/var/lib/vesk/containers", "-mindepth", "1", "-maxdepth", "1"}).find('\n') + 1,
      Cmd({"find", "/var/lib/vesk/containers", "-mindepth", "1", "-maxdepth", "1"}).size())
      << "only the winner keeps a root";

  // Two stops of the one container at once: the stop that comes second finds nothing to do or
  // no container, never half-removed state.
  const auto downs = AtOnce({dir, dir}, {"down"});
  int stopped = 0;
  for (const auto& down : downs) {
    if (down.exit_code == 0) {
      ++stopped;
      EXPECT_EQ(down.out, "Container stopped\n");
    } else {
      EXPECT_EQ(down.err, "no containers started from this directory\n");
    }
  }
  EXPECT_GE(stopped, 1);
  ExpectNothingLeft();
}

TEST_F(ConcurrencyTest, OneHostPortForManyProjects) {
  const auto dirs = Projects("port", 4, "OPEN_PORT 8090:80\n");
  const auto ups = AtOnce(dirs, {"up"});
  std::vector<std::string> refusals;
  std::vector<std::string> started_dirs;
  for (std::size_t i = 0; i < ups.size(); ++i) {
    if (ups[i].exit_code == 0) {
      started_dirs.push_back(dirs[i]);
    } else {
      refusals.push_back(ups[i].err);
    }
  }
  // Exactly one start gets the port. Starts that checked it at the same moment (only recorded
  // containers count) find it taken when they listen on it; a later one is refused at the
  // check, naming the container that did start.
  ASSERT_EQ(started_dirs.size(), 1u);
  const std::string ids = Cmd({"ls", "/var/run/vesk/containers"});
  for (const auto& why : refusals) {
    const std::string prefix = "host port 8090 is already used by container ";
    if (why ==
        "network setup: failed to forward port 8090:80: listen on 0.0.0.0:8090: address "
        "already in use\n") {
      continue;
    }
    ASSERT_TRUE(why.starts_with(prefix)) << why;
    EXPECT_NE(ids.find(why.substr(prefix.size())), std::string::npos) << why << ids;
  }
  const std::string rules = Cmd({"iptables", "-t", "nat", "-S", "VESK"});
  EXPECT_EQ(static_cast<std::size_t>(std::count(rules.begin(), rules.end(), '\n')),
            1 + started_dirs.size())
      << rules;

  for (const auto& down : AtOnce(started_dirs, {"down"})) {
    EXPECT_EQ(down.out, "Container stopped\n") << down.err;
  }
  ExpectNothingLeft();
}

}  // namespace
}  // namespace vesk
