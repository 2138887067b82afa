// The console spinner: a one-line animation written into a request's stream while a long piece
// of work (an image pull) runs on the calling thread. The spinner's task is the stream's only
// other writer, and it has stopped before the final line is written.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>

#include "util/error.h"
#include "util/stream.h"

namespace vesk::ui {

inline constexpr std::chrono::milliseconds kSpinnerTick{120};

/// Runs work while a spinner animates "message |" on out, then writes "message done" or
/// "message failed: <error>" and returns the work's result.
Status WithSpinner(Stream& out, std::string_view message, const std::function<Status()>& work);

/// Paces the spinner: Wait blocks until the next tick and answers false once Stop was called.
/// Tests substitute a ticker they step by hand.
class Ticker {
 public:
  virtual ~Ticker() = default;
  virtual bool Wait() = 0;
  virtual void Stop() = 0;
};

/// WithSpinner paced by the given ticker instead of the 120 ms clock.
Status WithSpinner(Stream& out, std::string_view message, const std::function<Status()>& work,
                   Ticker& ticker);

}  // namespace vesk::ui
