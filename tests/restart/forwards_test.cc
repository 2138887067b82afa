// Port forwards across a daemon killed in the middle of starts: the next daemon keeps none of the
// old ones, so each published port reaches its own container, whatever address it got now.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "restart/fixture.h"

namespace vesk {
namespace {

using testing::FetchPage;

class ForwardsTest : public testing::ProjectTest {};

TEST_F(ForwardsTest, KilledDuringStartsThenEachPortReachesItsOwnContainer) {
  constexpr int kProjects = 4;
  std::vector<std::string> dirs;
  for (int i = 0; i < kProjects; ++i) {
    const std::string name = "site" + std::to_string(i);
    const std::string dir = Project(
        name, fmt::format("USE_IMAGE busybox\nNAME {}\nOPEN_PORT {}:80\nCOPY {}/www\n"
                          "START_WITH [\"httpd\", \"-f\", \"-p\", \"80\", \"-h\", \"/app\"]\n",
                          name, 8300 + i, projects_.Join(name)));
    ASSERT_TRUE(files::MkdirAll(dir + "/www"));
    ASSERT_TRUE(files::Write(dir + "/www/index.html", fmt::format("page {}\n", i)));
    dirs.push_back(dir);
  }

  ASSERT_TRUE(daemon_.Start());
  std::vector<std::future<process::Completed>> starting;
  for (const auto& d : dirs) {
    starting.push_back(std::async(std::launch::async, [d] {
      return testing::RunProgram("env", {"-C", d, testing::kVesk, "up"});
    }));
  }
  for (int i = 0; i < 1000 && Forwards() < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  daemon_.Kill();
  for (const auto& c : Containers())
    KillInit(c);
  KillOrphans();
  for (auto& s : starting)
    (void)s.get();
  KillOrphans();

  // Started again one by one in the other order, the projects get other addresses.
  ASSERT_TRUE(daemon_.Start());
  for (int i = kProjects - 1; i >= 0; --i)
    Up(dirs[static_cast<std::size_t>(i)]);
  for (int i = 0; i < kProjects; ++i) {
    EXPECT_EQ(FetchPage(fmt::format("http://127.0.0.1:{}/", 8300 + i)), fmt::format("page {}\n", i))
        << testing::Cmd({"iptables", "-t", "nat", "-S", "VESK"});
  }
  EXPECT_EQ(Forwards(), kProjects) << testing::Cmd({"iptables", "-t", "nat", "-S", "VESK"});
}

}  // namespace
}  // namespace vesk
