// The start timer races readiness for `started` by compare-and-swap; the kill runs only when the
// timer wins, and never after Stop returned.
#include "container/start_timer.h"

#include <gtest/gtest.h>

namespace vesk::container {
namespace {

using std::chrono::milliseconds;

TEST(StartTimerTest, KillsOnlyWhenItWinsTheRace) {
  struct Case {
    const char* name;
    int started_before;  // the state readiness left before the limit
    bool stop_first;     // Stop called before the limit
    int want_started;
    int want_kills;
  };
  const Case cases[] = {
      {"no readiness within the limit", kStarting, false, kTimedOut, 1},
      {"readiness won first", kRunning, false, kRunning, 0},
      {"stopped before the limit", kStarting, true, kStarting, 0},
  };
  for (const auto& tc : cases) {
    std::atomic<int> started{tc.started_before};
    std::atomic<int> kills{0};
    {
      StartTimer timer(tc.stop_first ? milliseconds(60000) : milliseconds(20), started,
                       [&kills] { ++kills; });
      if (tc.stop_first) {
        timer.Stop();
      } else {
        // Wait for the timer's verdict without a clock of our own.
        while (started.load() == kStarting && kills.load() == 0 && tc.started_before == kStarting) {
          std::this_thread::yield();
        }
      }
    }
    EXPECT_EQ(started.load(), tc.want_started) << tc.name;
    EXPECT_EQ(kills.load(), tc.want_kills) << tc.name;
  }
}

TEST(StartTimerTest, StopWaitsForARunningKill) {
  std::atomic<int> started{kStarting};
  std::atomic<bool> in_kill{false}, kill_done{false};
  StartTimer timer(milliseconds(1), started, [&] {
    in_kill = true;
    std::this_thread::sleep_for(milliseconds(50));
    kill_done = true;
  });
  while (!in_kill.load())
    std::this_thread::yield();
  timer.Stop();
  EXPECT_TRUE(kill_done.load()) << "Stop returned while the kill was still running";
}

}  // namespace
}  // namespace vesk::container
