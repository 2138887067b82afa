/*
 * Runs the start timer on its own thread, which waits on cv_ until limit passes or Stop sets
 * stopped_; only on a timeout does it try the swap from kStarting to kTimedOut and, if that wins,
 * call on_expiry.
 */
#include "container/start_timer.h"

namespace vesk::container {

StartTimer::StartTimer(std::chrono::milliseconds limit, std::atomic<int>& started,
                       std::function<void()> on_expiry) {
  thread_ = std::thread([this, limit, &started, expiry = std::move(on_expiry)] {
    std::unique_lock lock(mu_);
    if (cv_.wait_for(lock, limit, [this] { return stopped_; })) return;
    int expected = kStarting;
    if (started.compare_exchange_strong(expected, kTimedOut) && expiry) expiry();
  });
}

void StartTimer::Stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

}  // namespace vesk::container
