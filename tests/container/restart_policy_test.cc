/*
 * Checks the restart policy: which exits a policy string restarts, the growing delay between
 * restarts, the record keys for the policy, and the table of pending restarts that stop and down
 * commands cancel. The pending functions take no object, so they act on state shared by every test
 * here, and each test uses IDs of its own. The last test runs a start and a stop on two threads to
 * show the order between a cancel and a start reaching its record.
 */
#include "container/restart_policy.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "container/record.h"

namespace vesk::container {
namespace {

using std::chrono::milliseconds;

// The restarts value is the count already made: on-failure:2 restarts after one and refuses after
// two, plain on-failure has no limit, text that is empty or unknown means no restart, and always
// and unless-stopped restart even a clean exit.
TEST(RestartPolicyTest, WhichEndsAreStartedAgain) {
  struct Case {
    const char* text;
    bool failed;
    std::int64_t restarts;
    bool again;
  };
  const Case cases[] = {
      {"", true, 0, false},
      {"no", true, 0, false},
      {"bogus", true, 0, false},
      {"on-failure", false, 0, false},
      {"on-failure", true, 1000, true},
      {"on-failure:2", true, 1, true},
      {"on-failure:2", true, 2, false},
      {"on-failure:0", true, 0, false},  // never written by the parser; read as no policy
      {"always", false, 50, true},
      {"unless-stopped", false, 0, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RestartPolicy::Of(c.text).Restarts(c.failed, c.restarts), c.again)
        << c.text << " failed " << c.failed << " after " << c.restarts;
  }
  EXPECT_TRUE(RestartPolicy::Of("always").SurvivesDaemon());
  EXPECT_TRUE(RestartPolicy::Of("unless-stopped").SurvivesDaemon());
  EXPECT_FALSE(RestartPolicy::Of("on-failure").SurvivesDaemon());
}

// Next takes how long the last run lasted: the delay starts at 100 ms and doubles each call up to
// 30000. A run of 10000 ms or more drops it back to 100, so the short run that follows gives 200.
TEST(RestartPolicyTest, DelayDoublesUpToItsCapAndResetsAfterASteadyRun) {
  RestartBackoff b;
  std::vector<long> seen;
  for (int i = 0; i < 11; ++i)
    seen.push_back(static_cast<long>(b.Next(milliseconds(500)).count()));
  EXPECT_EQ(seen,
            (std::vector<long>{100, 200, 400, 800, 1600, 3200, 6400, 12800, 25600, 30000, 30000}));
  EXPECT_EQ(b.Next(milliseconds(9999)).count(), 30000);
  EXPECT_EQ(b.Next(milliseconds(10000)).count(), 100);
  EXPECT_EQ(b.Next(milliseconds(0)).count(), 200);
}

// The restart and restarts keys are written after pid, and only when they are set.
TEST(RestartPolicyTest, RecordKeysFollowThePidOnlyWhenSet) {
  Container c;
  c.ID = "1-2";
  c.Pid = 7;
  c.Restart = "on-failure:3";
  c.Restarts = 2;
  const std::string text = EncodeRecord(c);
  EXPECT_EQ(text,
            "{\n  \"id\": \"1-2\",\n  \"pid\": 7,\n  \"restart\": \"on-failure:3\",\n  "
            "\"restarts\": 2\n}");
  auto back = DecodeRecord(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Restart, "on-failure:3");
  EXPECT_EQ(back->Restarts, 2);
}

// CancelPending takes a project path, an ID prefix and a name, as the 222 call shows, and returns
// whether it cancelled anything. A cancelled entry reads zero restarts, and TakeStopRequested
// returns true once per mark.
TEST(RestartPolicyTest, ADownCancelsOnlyTheWaitsItNames) {
  AddPending({"111-aaa", "web", "/p/web", 1});
  AddPending({"222-bbb", "", "/p/other", 3});
  EXPECT_EQ(PendingRestarts("222-bbb"), 3);
  EXPECT_FALSE(CancelPending("/p/none", "", ""));
  EXPECT_TRUE(CancelPending("", "", "web"));
  EXPECT_EQ(PendingRestarts("111-aaa"), 0);
  EXPECT_FALSE(PendingGoesOn("111-aaa", false));
  EXPECT_TRUE(PendingGoesOn("222-bbb", false));
  EXPECT_TRUE(CancelPending("", "222", ""));
  EXPECT_FALSE(PendingGoesOn("222-bbb", true));
  MarkStopRequested("333-ccc");
  EXPECT_TRUE(TakeStopRequested("333-ccc"));
  EXPECT_FALSE(TakeStopRequested("333-ccc"));
}

// A start that a stop cancels gives up before its record, and the stop returns only then; one
// that got to its record first is no longer cancelled, and the stop finds its record instead.
TEST(RestartPolicyTest, AStopWaitsForTheStartItCancelled) {
  // With stopFirst, the stop cancels before the start publishes, and StopPending must block until
  // PublishPending has refused, about 100 ms later. Otherwise the start publishes first and runs
  // its callback, and the stop finds nothing to cancel.
  for (const bool stopFirst : {true, false}) {
    SCOPED_TRACE(stopFirst ? "stop first" : "record first");
    AddPending({"444-ddd", "db", "/p/db", 1});
    std::atomic<bool> recorded = false, settled = false;
    std::thread start([&] {
      if (stopFirst) {
        // Seen cancelled, the start takes a while to come to its record.
        while (PendingRestarts("444-ddd") != 0)
          std::this_thread::sleep_for(milliseconds(1));
        std::this_thread::sleep_for(milliseconds(100));
      }
      EXPECT_EQ(PublishPending("444-ddd", [&] { recorded = true; }), !stopFirst);
      settled = true;
    });
    if (!stopFirst) {
      while (!settled)
        std::this_thread::sleep_for(milliseconds(1));
    }
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(StopPending("/p/db", "", ""), stopFirst);
    if (stopFirst) {
      EXPECT_GE(std::chrono::steady_clock::now() - began, milliseconds(100));
    }
    start.join();
    EXPECT_EQ(recorded, !stopFirst);
  }
  // A start no policy made has nothing to cancel.
  bool ran = false;
  // An empty ID names no pending entry, so PublishPending runs the callback and returns true.
  EXPECT_TRUE(PublishPending("", [&] { ran = true; }));
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace vesk::container
