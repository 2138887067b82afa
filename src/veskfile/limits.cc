// LIMIT_MEMORY, LIMIT_CPUS and LIMIT_PIDS: what a container may use of the host.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

#include "util/quote.h"
#include "veskfile/file.h"
#include "veskfile/rules.h"

namespace vesk::veskfile {
namespace {

// Digits only: no sign, no space, no exponent, so "1e9" or "-1" never pass as a number.
std::optional<std::int64_t> Whole(std::string_view text) {
  if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != text.npos)
    return std::nullopt;
  std::int64_t v = 0;
  std::from_chars(text.data(), text.data() + text.size(), v);
  return v;
}

constexpr std::int64_t kMinMemory = std::int64_t{1} << 20;
// More than any host has; beyond it, a typo rather than a limit.
constexpr double kMaxCpus = 4096;

}  // namespace

Result<std::int64_t> ParseMemory(std::string_view text) {
  const auto refuse = [text] {
    return Fail(Errorf(
        "memory limit {} is not allowed (bytes, or a whole number with k, m or g, at least 1m)",
        Quote(text)));
  };
  std::string_view digits = text;
  int shift = 0;
  if (!digits.empty()) {
    switch (digits.back()) {
      case 'k':
      case 'K':
        shift = 10;
        break;
      case 'm':
      case 'M':
        shift = 20;
        break;
      case 'g':
      case 'G':
        shift = 30;
        break;
      default:
        break;
    }
    if (shift != 0) digits.remove_suffix(1);
  }
  const auto n = Whole(digits);
  if (!n || *n > (std::numeric_limits<std::int64_t>::max() >> shift)) return refuse();
  const std::int64_t bytes = *n << shift;
  if (bytes < kMinMemory) return refuse();
  return bytes;
}

Result<double> parseCpus(std::string_view text) {
  // A plain decimal: digits with at most one point and at most three places, as a quota is
  // written in thousandths of a core at best.
  const auto point = text.find('.');
  const std::string_view whole = text.substr(0, point);
  const std::string_view frac = point == text.npos ? std::string_view() : text.substr(point + 1);
  const bool form = !text.empty() && whole.find_first_not_of("0123456789") == whole.npos &&
                    frac.find_first_not_of("0123456789") == frac.npos && frac.size() <= 3 &&
                    whole.size() <= 5 && !(whole.empty() && frac.empty()) &&
                    (point == text.npos || !frac.empty());
  double cpus = 0;
  if (form) std::from_chars(text.data(), text.data() + text.size(), cpus);
  if (!form || cpus <= 0 || cpus > kMaxCpus)
    return Fail(Errorf("cpu limit {} is not allowed (a number of cores above 0, such as 0.5 or 2)",
                       Quote(text)));
  return cpus;
}

Result<std::int64_t> parsePids(std::string_view text) {
  const auto n = Whole(text);
  if (!n || *n < 1)
    return Fail(
        Errorf("pids limit {} is not allowed (a whole number of tasks, at least 1)", Quote(text)));
  return *n;
}

}  // namespace vesk::veskfile
