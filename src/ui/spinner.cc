/*
 * Animates a one-line spinner on a separate thread while work runs on the caller's, paced by a
 * Ticker whose Stop ends the animation before the result line is written.
 */
#include "ui/spinner.h"

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace vesk::ui {
namespace {

constexpr char kFrames[] = {'|', '/', '-', '\\'};

// Ticks on a steady schedule from its creation, so a slow frame write does not drift the
// animation; Stop wakes a waiting tick at once.
class ClockTicker final : public Ticker {
 public:
  explicit ClockTicker(std::chrono::milliseconds period)
      : period_(period), next_(std::chrono::steady_clock::now() + period) {}

  bool Wait() override {
    std::unique_lock lock(mu_);
    // wait_until answers the predicate, so false means the deadline passed unstopped; next_
    // advances from the old deadline, so a late wake returns at once to catch up.
    if (!cv_.wait_until(lock, next_, [this] { return stopped_; })) {
      next_ += period_;
      return true;
    }
    return false;
  }

  void Stop() override {
    {
      // Setting the flag under the mutex keeps a Wait between its check and its sleep from missing
      // the notification.
      std::lock_guard lock(mu_);
      stopped_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::chrono::milliseconds period_;
  std::chrono::steady_clock::time_point next_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
};

}  // namespace

Status WithSpinner(Stream& out, std::string_view message, const std::function<Status()>& work,
                   Ticker& ticker) {
  const std::string label(message);
  std::thread spinner([&out, &ticker, &label] {
    for (std::size_t i = 0; ticker.Wait(); ++i) {
      // "\r" and ESC[K go back to the line's start and erase it before each frame.
      out.Print("\r\33[K{} {}", label, kFrames[i % std::size(kFrames)]);
    }
  });
  Status result = work();
  // Stop must come before join, or the thread keeps ticking and join never returns.
  ticker.Stop();
  spinner.join();
  if (result) {
    out.Print("\r\33[K{} done\n", label);
  } else {
    out.Print("\r\33[K{} failed: {}\n", label, result.error().message());
  }
  return result;
}

Status WithSpinner(Stream& out, std::string_view message, const std::function<Status()>& work) {
  ClockTicker ticker(kSpinnerTick);
  return WithSpinner(out, message, work, ticker);
}

}  // namespace vesk::ui
