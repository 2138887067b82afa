/*
 * Tests WithSpinner, which runs a work function while writing spinner frames to a Stream and then
 * a final done or failure line. SharedStream records writes under a mutex and lets the work
 * function block until a given number of writes has arrived. StepTicker grants ticks only when the
 * test releases them, so the number of frames is exact. The last test uses the default clock
 * instead and checks only the order of the frames.
 */
#include "ui/spinner.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>

namespace vesk::ui {
namespace {

// A stream the spinner task and the test thread share; waits for a number of writes.
class SharedStream final : public Stream {
 public:
  // Notifies after the lock is released, so a woken waiter does not immediately block on the mutex
  // again.
  void Write(std::string_view text) override {
    {
      std::lock_guard lock(mu_);
      text_.append(text);
      ++writes_;
    }
    cv_.notify_all();
  }
  void AwaitWrites(int n) {
    std::unique_lock lock(mu_);
    // The predicate form also covers writes that happened before the wait began, as well as
    // spurious wakeups.
    cv_.wait(lock, [&] { return writes_ >= n; });
  }
  std::string str() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
  int writes_ = 0;
};

// Ticks only when the test releases them.
class StepTicker final : public Ticker {
 public:
  // Each call consumes one released tick. Stop is checked first, so Wait returns false once
  // stopped even if ticks remain.
  bool Wait() override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return stopped_ || released_ > 0; });
    if (stopped_) return false;
    --released_;
    return true;
  }
  void Stop() override {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
    }
    cv_.notify_all();
  }
  void Release(int n) {
    {
      std::lock_guard lock(mu_);
      released_ += n;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int released_ = 0;
  bool stopped_ = false;
};

// Each frame returns the cursor to the start of the line and erases it with ESC [K before
// redrawing the text and the sign.
std::string Frame(char c) {
  return std::string("\r\33[KDownloading image alpine ") + c;
}

TEST(SpinnerTest, FramesCycleThroughFourSignsThenTheFailureLine) {
  SharedStream out;
  StepTicker ticker;
  Status result = WithSpinner(
      out, "Downloading image alpine",
      [&]() -> Status {
        // Five ticks give five frames: the four signs, then '|' again. Waiting for all five writes
        // before returning keeps the failure line from arriving before the last frame.
        ticker.Release(5);
        out.AwaitWrites(5);
        return Fail(Error("manifest unknown"));
      },
      ticker);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "manifest unknown");
  EXPECT_EQ(out.str(), Frame('|') + Frame('/') + Frame('-') + Frame('\\') + Frame('|') +
                           "\r\33[KDownloading image alpine failed: manifest unknown\n");
}

TEST(SpinnerTest, WorkEndingBeforeTheFirstTickWritesOnlyTheFinalLine) {
  SharedStream out;
  StepTicker ticker;
  // No tick is ever released, so no frame can be written and only the final line appears.
  EXPECT_TRUE(WithSpinner(
      out, "Downloading image alpine", [] { return Status{}; }, ticker));
  EXPECT_EQ(out.str(), "\r\33[KDownloading image alpine done\n");

  SharedStream clocked;
  // Without a ticker argument the real clock drives the spinner. Work that returns at once still
  // produces no frame.
  EXPECT_TRUE(WithSpinner(clocked, "Downloading image alpine", [] { return Status{}; }));
  EXPECT_EQ(clocked.str(), "\r\33[KDownloading image alpine done\n");
}

// With the real clock: frames keep coming while the work runs, and none follows the final line.
TEST(SpinnerTest, ClockDrivenFramesStopBeforeTheFinalLine) {
  SharedStream out;
  EXPECT_TRUE(WithSpinner(out, "Downloading image alpine", [&] {
    // Blocks the work until the clock has produced at least three frames.
    out.AwaitWrites(3);
    return Status{};
  }));
  std::string text = out.str();
  const std::string done = "\r\33[KDownloading image alpine done\n";
  ASSERT_TRUE(text.ends_with(done)) << text;
  text.resize(text.size() - done.size());
  const char frames[] = {'|', '/', '-', '\\'};
  std::size_t i = 0;
  // Strips frames from the front in cycle order. Any other text, or a sign out of order, fails the
  // assert, and i counts the frames removed.
  for (; !text.empty(); ++i) {
    const std::string frame = Frame(frames[i % 4]);
    ASSERT_TRUE(text.starts_with(frame)) << text;
    text.erase(0, frame.size());
  }
  EXPECT_GE(i, 3u);
}

}  // namespace
}  // namespace vesk::ui
