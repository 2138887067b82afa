/*
 * Decodes, counts, encodes and classifies UTF-8 characters. Every reader of text here goes through
 * DecodeRune, so an invalid byte is one one-byte error character everywhere. IsPrint
 * binary-searches the ranges of kPrintable.
 */
#include "util/utf8.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace vesk::utf8 {
namespace {

struct Range {
  char32_t lo, hi;
};

// The ranges must be sorted by lo and must not overlap, or IsPrint's search gives wrong answers.
constexpr Range kPrintable[] = {
#include "util/unicode_print.inc"
};

}  // namespace

// s must be non-empty. For "é" (bytes C3 A9), r starts as 0x03 and becomes (0x03 << 6) | 0x29 =
// 0xE9, with width 2.
Decoded DecodeRune(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  constexpr Decoded kInvalid{kRuneError, 1};
  std::size_t need;
  char32_t r;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    r = b0 & 0x1Fu;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    r = b0 & 0x0Fu;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    r = b0 & 0x07u;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return kInvalid;
  }
  // A truncated sequence is invalid as a whole, but only its first byte is consumed, so the bytes
  // after it are decoded afresh.
  if (s.size() < need + 1) return kInvalid;
  for (std::size_t i = 1; i <= need; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (i == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return kInvalid;
    r = (r << 6) | (b & 0x3Fu);
  }
  return {r, need + 1};
}

std::size_t RuneCount(std::string_view s) {
  std::size_t n = 0;
  while (!s.empty()) {
    s.remove_prefix(DecodeRune(s).width);
    ++n;
  }
  return n;
}

void AppendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    // U+00E9 gives 0xC0 | 0x03 and 0x80 | 0x29, which are the bytes C3 A9.
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

bool IsPrint(char32_t r) {
  const auto* end = std::end(kPrintable);
  const auto* it = std::upper_bound(std::begin(kPrintable), end, r,
                                    [](char32_t v, const Range& g) { return v < g.lo; });
  // upper_bound finds the first range that starts above r. r is printable only if the range just
  // before it reaches r.
  return it != std::begin(kPrintable) && r <= (it - 1)->hi;
}

bool IsSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view s) {
  auto space = [](Decoded d) {
    // An invalid byte counts as text, so trimming from either side stops at it.
    return d.width > 1 || d.rune != kRuneError ? IsSpace(d.rune) : false;
  };
  while (!s.empty()) {
    const Decoded d = DecodeRune(s);
    if (!space(d)) break;
    s.remove_prefix(d.width);
  }
  // Walk forwards remembering where the last non-space character ended.
  std::size_t end = 0;
  for (std::size_t i = 0; i < s.size();) {
    const Decoded d = DecodeRune(s.substr(i));
    i += d.width;
    if (!space(d)) end = i;
  }
  return s.substr(0, end);
}

std::string_view TrimASCIISpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const auto first = s.find_first_not_of(kSpace);
  // An empty string, or one made only of ASCII space, trims to empty.
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

}  // namespace vesk::utf8
