// HEALTHCHECK's argument: settings as key=value words, then the command as a JSON array of
// strings (the form START_WITH takes). Each setting may be given once; what is left out keeps the
// common tools' default.
#include <charconv>
#include <cmath>
#include <string>
#include <vector>

#include "util/quote.h"
#include "util/utf8.h"
#include "veskfile/file.h"
#include "veskfile/rules.h"

namespace vesk::veskfile {
namespace {

using std::chrono::milliseconds;

// "200ms", "30s", "1.5m", "1h": a decimal number and a unit, as duration texts are written.
std::optional<milliseconds> parseDuration(std::string_view text) {
  // The number is the leading run of digits and dots. A sign is not part of it, so no duration can
  // be negative.
  std::size_t digits = 0;
  while (digits < text.size() &&
         ((text[digits] >= '0' && text[digits] <= '9') || text[digits] == '.'))
    ++digits;
  if (digits == 0) return std::nullopt;
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + digits, value);
  // from_chars must use the whole run, so "1.2.3s" is rejected rather than read as 1.2.
  if (ec != std::errc() || end != text.data() + digits) return std::nullopt;
  const std::string_view unit = text.substr(digits);
  double scale = 0;
  if (unit == "ms") {
    scale = 1;
  } else if (unit == "s") {
    scale = 1000;
  } else if (unit == "m") {
    scale = 60000;
  } else if (unit == "h") {
    scale = 3600000;
  } else {
    return std::nullopt;
  }
  const double ms = value * scale;
  // A day is far beyond any sensible check; the bound keeps the conversion in range.
  if (!std::isfinite(ms) || ms > 86400000.0) return std::nullopt;
  // The value is rounded to the millisecond: "1.5m" gives 90000 ms, while "0.4ms" rounds to 0,
  // which interval and timeout refuse.
  return milliseconds(static_cast<long long>(std::llround(ms)));
}

Status setDuration(std::string_view key, std::string_view value, milliseconds& into,
                   bool zeroAllowed) {
  auto d = parseDuration(value);
  // Zero passes only where the caller allows it, which is only for start.
  if (!d || (!zeroAllowed && d->count() == 0)) {
    return Fail(Errorf("HEALTHCHECK {}: {} is not a duration such as 30s or 200ms{}", key,
                       Quote(value), zeroAllowed ? "" : " (above zero)"));
  }
  into = *d;
  return {};
}

}  // namespace

Result<HealthCheck> ParseHealthCheck(std::string_view arg) {
  HealthCheck check;
  // The settings are everything before the first '[', and the command is everything from it on.
  const std::size_t open = arg.find('[');
  if (open == std::string_view::npos) {
    return Fail(
        Error("HEALTHCHECK expects [interval=D] [timeout=D] [retries=N] [start=D] and "
              "the command as a JSON array of strings"));
  }
  // Keys seen so far, kept as views into arg, so that a setting given twice is refused.
  std::vector<std::string_view> seen;
  std::string_view settings = arg.substr(0, open);
  while (true) {
    settings = utf8::TrimSpace(settings);
    if (settings.empty()) break;
    const std::size_t gap = settings.find_first_of(" \t");
    const std::string_view word = settings.substr(0, gap);
    // With no further blank the word was the last one, so the whole remainder is consumed.
    settings.remove_prefix(gap == std::string_view::npos ? settings.size() : gap);
    const std::size_t eq = word.find('=');
    const std::string_view key = word.substr(0, eq);
    if (eq == std::string_view::npos ||
        (key != "interval" && key != "timeout" && key != "retries" && key != "start")) {
      return Fail(
          Errorf("HEALTHCHECK setting {} is not one of interval=, timeout=, retries=, "
                 "start=",
                 Quote(word)));
    }
    for (const auto& before : seen) {
      if (before == key) return Fail(Errorf("HEALTHCHECK {} can be set only once", key));
    }
    seen.push_back(key);
    const std::string_view value = word.substr(eq + 1);
    if (key == "retries") {
      int n = 0;
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      // The whole value must be a decimal number of at least 1, so "retries=", "retries=0" and
      // "retries=3x" all fail.
      if (ec != std::errc() || end != value.data() + value.size() || n < 1 || value.empty()) {
        return Fail(
            Errorf("HEALTHCHECK retries: {} is not a whole number of at least 1", Quote(value)));
      }
      check.retries = n;
      continue;
    }
    // Here the key is one of the three durations, so anything other than interval or timeout is
    // start.
    milliseconds& into = key == "interval"  ? check.interval
                         : key == "timeout" ? check.timeout
                                            : check.start;
    if (auto set = setDuration(key, value, into, key == "start"); !set) return Fail(set.error());
  }
  // The command goes through the START_WITH parser. An empty array parses but is refused, so a
  // parsed check never has an empty cmd.
  auto cmd = parseStartWith(arg.substr(open));
  // The parser's own message is kept, wrapped in HEALTHCHECK's.
  if (!cmd) return Fail(Wrap(cmd.error(), "HEALTHCHECK command must be a JSON array of strings"));
  if (cmd->empty()) return Fail(Error("HEALTHCHECK command must not be empty"));
  check.cmd = std::move(*cmd);
  return check;
}

}  // namespace vesk::veskfile
