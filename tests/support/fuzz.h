// A small random-input driver for parsers of outside input. Inputs come from a generator seeded
// with a constant, so a failure reproduces: the seed, the iteration and the input are printed.
// Each run is bounded by a time budget and an iteration cap; an input that keeps its parser busy
// for seconds (a hang) aborts the test with that input shown.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "util/quote.h"

namespace vesk::testing {

class FuzzGen {
 public:
  explicit FuzzGen(std::uint64_t seed) : rng_(seed) {}

  /// A number in [0, n); n must not be 0.
  std::size_t Below(std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_);
  }
  bool Chance(int percent) { return Below(100) < static_cast<std::size_t>(percent); }

  template <typename T>
  const T& Pick(std::span<const T> items) {
    return items[Below(items.size())];
  }
  template <typename T>
  const T& Pick(const std::vector<T>& items) {
    return items[Below(items.size())];
  }
  std::string Pick(std::initializer_list<std::string_view> items) {
    return std::string(items.begin()[Below(items.size())]);
  }

  /// Up to max bytes: any byte, or, half the time, mostly bytes of `alphabet`.
  std::string Bytes(std::size_t max, std::string_view alphabet = {}) {
    std::string s(Below(max + 1), '\0');
    const bool biased = !alphabet.empty() && Chance(50);
    for (char& c : s)
      c = biased && Chance(80) ? alphabet[Below(alphabet.size())] : static_cast<char>(Below(256));
    return s;
  }

  /// One change of text: a byte replaced, a token of `tokens` or a random byte inserted, a run
  /// erased, a run repeated, the text cut short, or a run copied from elsewhere in it.
  void Mutate(std::string& text, std::span<const std::string_view> tokens = {}) {
    if (text.empty()) {
      text = Bytes(8);
      return;
    }
    const std::size_t at = Below(text.size());
    const std::size_t run = std::min(text.size() - at, Below(16) + 1);
    switch (Below(7)) {
      case 0:
        text[at] = static_cast<char>(Below(256));
        break;
      case 1:
        text[at] = static_cast<char>(text[at] ^ (1 << Below(8)));
        break;
      case 2:
        text.insert(at, tokens.empty() ? Bytes(4) : std::string(Pick(tokens)));
        break;
      case 3:
        text.erase(at, run);
        break;
      case 4:
        text.insert(at, text.substr(at, run));
        break;
      case 5:
        text.resize(at);
        break;
      default: {
        const std::size_t from = Below(text.size());
        text.insert(at, text.substr(from, Below(32) + 1));
        break;
      }
    }
  }

  /// A copy of one of the samples with one to four changes, or unchanged now and then.
  std::string Mutated(std::span<const std::string> samples,
                      std::span<const std::string_view> tokens = {}) {
    std::string text = Pick(samples);
    if (Chance(5)) return text;
    for (std::size_t n = Below(4) + 1; n > 0; --n)
      Mutate(text, tokens);
    return text;
  }

  std::mt19937_64& engine() { return rng_; }

 private:
  std::mt19937_64 rng_;
};

inline std::string FuzzExcerpt(std::string_view input) {
  constexpr std::size_t kShown = 600;
  if (input.size() <= kShown) return Quote(input);
  return Quote(input.substr(0, kShown)) + "... (" + std::to_string(input.size()) + " bytes)";
}

struct FuzzLimits {
  std::chrono::milliseconds budget{1500};
  int maxIterations = 200000;
  std::chrono::seconds hang{20};  // one input taking this long counts as a hang
};

/// Runs `check` on inputs made by `make(gen)` until the budget is spent. `check` returns an empty
/// text when the input kept the parser's promises, else what went wrong; the first violation
/// fails the test. VESK_FUZZ_SECONDS lengthens the budget for a longer local search.
template <typename Make, typename Check>
void Fuzz(std::uint64_t seed, Make make, Check check, FuzzLimits limits = {}) {
  if (const char* s = std::getenv("VESK_FUZZ_SECONDS"); s != nullptr && std::atoi(s) > 0) {
    limits.budget = std::chrono::seconds(std::atoi(s));
    limits.maxIterations = 1 << 30;
  }
  FuzzGen gen(seed);
  std::mutex mu;
  std::condition_variable wake;
  std::string current;
  int iteration = -1;
  bool done = false;
  // The watchdog: when one input has been in the parser for a whole hang limit (it looks between
  // one and two limits after the input started), it is shown and the run ends here, rather than
  // at the suite's time-out with nothing to go on.
  std::thread watchdog([&] {
    std::unique_lock lock(mu);
    int seen = -1;
    while (!wake.wait_for(lock, limits.hang, [&] { return done; })) {
      if (iteration == seen) {
        std::fprintf(stderr, "fuzz: seed %llu, iteration %d: no result after %lld s\ninput: %s\n",
                     static_cast<unsigned long long>(seed), iteration,
                     static_cast<long long>(limits.hang.count()), FuzzExcerpt(current).c_str());
        std::abort();
      }
      seen = iteration;
    }
  });
  const auto deadline = std::chrono::steady_clock::now() + limits.budget;
  int i = 0;
  std::string failure;
  for (; i < limits.maxIterations && std::chrono::steady_clock::now() < deadline; ++i) {
    std::string input = make(gen);
    {
      std::lock_guard lock(mu);
      current = input;
      iteration = i;
    }
    failure = check(input);
    if (!failure.empty()) {
      failure = "seed " + std::to_string(seed) + ", iteration " + std::to_string(i) + ": " +
                failure + "\ninput: " + FuzzExcerpt(input);
      break;
    }
  }
  {
    std::lock_guard lock(mu);
    done = true;
  }
  wake.notify_one();
  watchdog.join();
  if (!failure.empty()) {
    ADD_FAILURE() << failure;
    return;
  }
  std::printf("fuzz seed %llu: %d inputs\n", static_cast<unsigned long long>(seed), i);
}

}  // namespace vesk::testing
