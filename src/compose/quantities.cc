/*
 * Parsers for the scalar forms found in compose files: integers, numbers, booleans, byte sizes and
 * durations in nanoseconds. Each parser must consume the whole text or it fails. FormatDuration
 * prints nanoseconds back in the hours-minutes-seconds form, and SplitWords splits a shell-like
 * command line into words.
 */
#include "compose/quantities.h"

#include <cctype>
#include <charconv>
#include <cmath>

#include "util/quote.h"

namespace vesk::compose {

Result<std::int64_t> ParseInteger(std::string_view text) {
  std::int64_t v = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, v);
  // from_chars accepts a leading "-" but not "+" or surrounding spaces. Overflow gives
  // result_out_of_range, which fails here.
  if (text.empty() || ec != std::errc() || ptr != end) {
    return Fail(Errorf("{} is not an integer", Quote(text)));
  }
  return v;
}

Result<double> ParseNumber(std::string_view text) {
  double v = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, v);
  // from_chars reads "inf" and "nan", so isfinite rejects them. Exponents such as "1e3" are
  // accepted.
  if (text.empty() || ec != std::errc() || ptr != end || !std::isfinite(v)) {
    return Fail(Errorf("{} is not a number", Quote(text)));
  }
  return v;
}

Result<bool> ParseBool(std::string_view text) {
  // Only these three spellings of each value are accepted, so "yes" or "1" fail.
  if (text == "true" || text == "True" || text == "TRUE") return true;
  if (text == "false" || text == "False" || text == "FALSE") return false;
  return Fail(Errorf("{} is not a boolean", Quote(text)));
}

// Leading digits and dots form the number and the rest is the unit, compared in lower case. A
// final "b" is dropped when something precedes it, then a final "i", so "512Mi", "512mb", "512MiB"
// and "512m" all reach unit "m". "1.5g" gives 1.5 × 1073741824 = 1610612736.
Result<std::int64_t> ParseBytes(std::string_view text) {
  std::size_t n = 0;
  while (n < text.size() &&
         (std::isdigit(static_cast<unsigned char>(text[n])) != 0 || text[n] == '.')) {
    ++n;
  }
  auto number = ParseNumber(text.substr(0, n));
  // A text with no leading number, such as "kb", fails here.
  if (!number || *number < 0) return Fail(Errorf("{} is not a size", Quote(text)));
  std::string unit;
  for (char c : text.substr(n))
    unit += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (!unit.empty() && unit.back() == 'b' && unit.size() > 1) unit.pop_back();
  if (!unit.empty() && unit.back() == 'i') unit.pop_back();
  double scale = 1;
  if (unit.empty() || unit == "b") {
    scale = 1;
  } else if (unit == "k") {
    scale = 1024.0;
  } else if (unit == "m") {
    scale = 1024.0 * 1024;
  } else if (unit == "g") {
    scale = 1024.0 * 1024 * 1024;
  } else if (unit == "t") {
    scale = 1024.0 * 1024 * 1024 * 1024;
  } else {
    return Fail(Errorf("{} is not a size", Quote(text)));
  }
  // The product is truncated toward zero.
  return static_cast<std::int64_t>(*number * scale);
}

// Sums number-unit pairs in nanoseconds: "1m30s" gives 60e9 + 30e9 = 90e9. A bare "0" is accepted.
// Any other number without a unit leaves scale at 0 and fails, and a sign fails because "+" and
// "-" are not part of the number.
Result<std::int64_t> ParseDuration(std::string_view text) {
  const std::string_view whole = text;
  if (text == "0") return 0;
  if (text.empty()) return Fail(Errorf("{} is not a duration", Quote(whole)));
  double total = 0;
  while (!text.empty()) {
    std::size_t n = 0;
    while (n < text.size() &&
           (std::isdigit(static_cast<unsigned char>(text[n])) != 0 || text[n] == '.')) {
      ++n;
    }
    auto number = ParseNumber(text.substr(0, n));
    if (!number) return Fail(Errorf("{} is not a duration", Quote(whole)));
    text.remove_prefix(n);
    std::size_t u = 0;
    while (u < text.size() && std::isalpha(static_cast<unsigned char>(text[u])) != 0)
      ++u;
    const std::string_view unit = text.substr(0, u);
    text.remove_prefix(u);
    double scale = 0;
    if (unit == "ns") scale = 1;
    if (unit == "us" || unit == "µs") scale = 1e3;
    if (unit == "ms") scale = 1e6;
    if (unit == "s") scale = 1e9;
    if (unit == "m") scale = 60e9;
    if (unit == "h") scale = 3600e9;
    if (scale == 0) return Fail(Errorf("{} is not a duration", Quote(whole)));
    total += *number * scale;
  }
  // Rounds to the nearest nanosecond: "1.5ms" gives 1500000.
  return static_cast<std::int64_t>(std::llround(total));
}

namespace {

// "1.5" from 1500000000 and 1e9: the fraction without trailing zeros.
std::string Fraction(std::int64_t v, std::int64_t unit) {
  // The unit must be a power of ten. The remainder is written one digit per decimal place of the
  // unit, then trailing zeros are cut: 500000000 over 1e9 gives "500000000", which becomes "5".
  std::string out = std::to_string(v / unit);
  std::int64_t rest = v % unit;
  if (rest == 0) return out;
  std::string digits;
  for (std::int64_t d = unit / 10; d > 0; d /= 10) {
    digits += static_cast<char>('0' + rest / d);
    rest %= d;
  }
  while (!digits.empty() && digits.back() == '0')
    digits.pop_back();
  return out + "." + digits;
}

}  // namespace

// Below 1µs prints whole nanoseconds, below 1ms fractional µs, and below 1s fractional ms.
// Anything longer splits into hours, minutes and seconds: 3723500000000 gives "1h2m3.5s", and
// exactly one hour gives "1h0m0s".
std::string FormatDuration(std::int64_t ns) {
  if (ns == 0) return "0s";
  const bool negative = ns < 0;
  const std::int64_t v = negative ? -ns : ns;
  std::string out;
  if (v < 1000) {
    out = std::to_string(v) + "ns";
  } else if (v < 1000000) {
    out = Fraction(v, 1000) + "µs";
  } else if (v < 1000000000) {
    out = Fraction(v, 1000000) + "ms";
  } else {
    const std::int64_t hours = v / 3600000000000;
    const std::int64_t minutes = v / 60000000000 % 60;
    const std::string seconds = Fraction(v % 60000000000, 1000000000) + "s";
    if (hours > 0) {
      out = fmt::format("{}h{}m{}", hours, minutes, seconds);
    } else if (minutes > 0) {
      out = fmt::format("{}m{}", minutes, seconds);
    } else {
      out = seconds;
    }
  }
  return negative ? "-" + out : out;
}

Result<std::vector<std::string>> SplitWords(std::string_view line) {
  std::vector<std::string> words;
  std::string word;
  bool inWord = false;
  char quote = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quote == '\'') {
      if (c == '\'') {
        quote = 0;
      } else {
        word += c;
      }
      continue;
    }
    if (c == '\\' && i + 1 < line.size() &&
        (quote == 0 || line[i + 1] == '"' || line[i + 1] == '\\' || line[i + 1] == '$')) {
      word += line[++i];
      inWord = true;
      continue;
    }
    if (quote == '"') {
      if (c == '"') {
        quote = 0;
      } else {
        word += c;
      }
      continue;
    }
    if (c == '"' || c == '\'') {
      quote = c;
      // Setting inWord at the opening quote makes an empty pair "" produce an empty word.
      inWord = true;
      continue;
    }
    // Only space, tab and newline separate words, and a run of them produces no empty words.
    if (c == ' ' || c == '\t' || c == '\n') {
      if (inWord) words.push_back(std::move(word));
      word.clear();
      inWord = false;
      continue;
    }
    word += c;
    inWord = true;
  }
  // A quote still open at the end fails the whole line.
  if (quote != 0) return Fail(Errorf("unterminated quote in {}", Quote(line)));
  if (inWord) words.push_back(std::move(word));
  return words;
}

}  // namespace vesk::compose
