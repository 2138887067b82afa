// The 30-second start timer of a container's supervision: on its own task it races readiness for
// the container's `started` state (compare-and-swap only) and, when it wins, runs the kill action.
// It owns nothing but its task, which Stop ends; the action runs at most once. The action signals
// through the supervision's pidfd, and the timer is stopped before the process is reaped, so it
// can never signal a recycled pid.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace vesk::container {

/// Values of a container's `started`.
inline constexpr int kStarting = 0;
inline constexpr int kRunning = 1;
inline constexpr int kTimedOut = 2;

class StartTimer {
 public:
  /// After `limit`, swaps started from starting to timed out and, if that won, calls on_expiry.
  StartTimer(std::chrono::milliseconds limit, std::atomic<int>& started,
             std::function<void()> on_expiry);
  StartTimer(const StartTimer&) = delete;
  StartTimer& operator=(const StartTimer&) = delete;
  ~StartTimer() { Stop(); }

  /// Ends the timer's task; once it returns, on_expiry is not running and never will.
  void Stop();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
  std::thread thread_;
};

}  // namespace vesk::container
