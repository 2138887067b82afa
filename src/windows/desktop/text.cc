/*
 * UTF-8 helpers that decode rune by rune. A byte that fails to decode (kRuneError of width 1) is
 * never treated as space and is copied through unchanged.
 */
#include "desktop/text.h"

#include "util/utf8.h"

namespace vesk::desktop {
namespace {

using utf8::IsSpace;

// Length of the white space at the start of s.
std::size_t LeadingSpace(std::string_view s) {
  std::size_t n = 0;
  while (n < s.size()) {
    const auto d = utf8::DecodeRune(s.substr(n));
    if (!IsSpace(d.rune) || (d.rune == utf8::kRuneError && d.width == 1)) break;
    n += d.width;
  }
  return n;
}

}  // namespace

std::string TrimSpace(std::string_view s) {
  return std::string(utf8::TrimSpace(s));
}

// Splits on runs of white space, so "  a\tb  " gives {"a", "b"}; empty or all-space input gives no
// fields.
std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < s.size()) {
    i += LeadingSpace(s.substr(i));
    if (i >= s.size()) break;
    std::size_t j = i;
    while (j < s.size()) {
      const auto d = utf8::DecodeRune(s.substr(j));
      if (IsSpace(d.rune) && !(d.rune == utf8::kRuneError && d.width == 1)) break;
      j += d.width;
    }
    out.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// Works byte by byte, so multi-byte UTF-8 sequences pass through unchanged.
std::string LowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string ToLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const auto d = utf8::DecodeRune(s);
    if (d.rune == utf8::kRuneError && d.width == 1) {
      out += s[0];
    } else {
      char32_t r = d.rune;
      if (r >= 'A' && r <= 'Z') {
        r += 0x20;
      } else if (r >= 0x410 && r <= 0x42F) {
        r += 0x20;
      } else if (r >= 0x400 && r <= 0x40F) {
        r += 0x50;
      }
      utf8::AppendRune(out, r);
    }
    s.remove_prefix(d.width);
  }
  return out;
}

}  // namespace vesk::desktop
