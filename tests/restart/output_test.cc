// A container's output stays bounded while no daemon runs: the writer of its log lives with the
// container, not with the daemon, and the next daemon reads what it kept.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "restart/fixture.h"

namespace vesk {
namespace {

class OutputWithoutDaemonTest : public testing::ProjectTest {};

// A missing file counts as size 0, so an absent rotated log fails the check that it is non-empty.
std::uintmax_t SizeOf(const std::string& file) {
  std::error_code ec;
  const auto n = std::filesystem::file_size(file, ec);
  return ec ? 0 : n;
}

TEST_F(OutputWithoutDaemonTest, TheCapHoldsWhileTheDaemonIsStopped) {
  constexpr std::uintmax_t kCap = 65536;
  // Set only around Start, so the daemon takes the 64 KiB cap and nothing the test runs later
  // inherits it.
  setenv("VESK_LOG_MAX_BYTES", std::to_string(kCap).c_str(), 1);
  ASSERT_TRUE(daemon_.Start());
  unsetenv("VESK_LOG_MAX_BYTES");
  testing::TempDir sig;
  // The command waits for /sig/go, so all its output is written after StopDaemon, with no daemon
  // running.
  const std::string dir = Project(
      "chatty", "USE_IMAGE busybox\nNAME chatty\nVOLUME " + sig.path() +
                    ":/sig\nSTART_WITH [\"sh\", \"-c\", \"while [ ! -e /sig/go ]; do sleep 0.05; "
                    "done; seq 1 300000; touch /sig/done; exec /loop.sh\"]\n");
  const auto c = Up(dir);
  ASSERT_FALSE(c.ID.empty());
  const std::string logs = std::string(container::kStateDir) + "/" + c.ID + "/logs";

  StopDaemon();
  // About 2.1 MB, written while no daemon runs.
  ASSERT_TRUE(files::Write(sig.path() + "/go", ""));
  for (int i = 0; i < 400 && !files::Exists(sig.path() + "/done"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(files::Exists(sig.path() + "/done"));
  for (int i = 0;
       i < 200 && !files::Read(logs + "/output.log").value_or("").ends_with("\n300000\n"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The current log and one rotated file each stay within the cap, and rotation must have
  // happened.
  EXPECT_LE(SizeOf(logs + "/output.log"), kCap);
  EXPECT_LE(SizeOf(logs + "/output.log.1"), kCap);
  EXPECT_GT(SizeOf(logs + "/output.log.1"), 0u);

  ASSERT_TRUE(daemon_.Start());
  EXPECT_EQ(Vesk(dir, {"logs", "-tail", "2"}).out, "299999\n300000\n");
  const std::string kept = Vesk(dir, {"logs"}).out;
  // The daemon serves exactly the two kept files, and that text is a tail of the full 1 to 300000
  // sequence.
  EXPECT_EQ(kept.size(), SizeOf(logs + "/output.log") + SizeOf(logs + "/output.log.1"));
  std::string all;
  for (int i = 1; i <= 300000; ++i)
    all += std::to_string(i) + "\n";
  EXPECT_TRUE(all.ends_with(kept));
  EXPECT_EQ(Vesk(dir, {"down"}).out, "Container stopped\n");
}

}  // namespace
}  // namespace vesk
