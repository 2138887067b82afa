/*
 * Converts between UTF-8 and UTF-16, replacing in both directions anything that cannot be decoded
 * with U+FFFD.
 */
#include "util/wide.h"

#include "util/utf8.h"

namespace vesk {

std::u16string Utf16(std::string_view utf8) {
  std::u16string out;
  out.reserve(utf8.size());
  while (!utf8.empty()) {
    const utf8::Decoded d = utf8::DecodeRune(utf8);
    utf8.remove_prefix(d.width);
    if (d.rune < 0x10000) {
      out.push_back(static_cast<char16_t>(d.rune));
    } else {
      // Above U+FFFF, a surrogate pair carries the value less 0x10000. For U+1F600, v is 0xF600,
      // which gives D83D and then DE00.
      const char32_t v = d.rune - 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (v >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
    }
  }
  return out;
}

std::string Utf8(std::u16string_view utf16) {
  std::string out;
  out.reserve(utf16.size());
  for (std::size_t i = 0; i < utf16.size(); ++i) {
    char32_t r = utf16[i];
    if (r >= 0xD800 && r < 0xDC00 && i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 &&
        utf16[i + 1] < 0xE000) {
      r = 0x10000 + ((r - 0xD800) << 10) + (utf16[i + 1] - 0xDC00);
      ++i;
    } else if (r >= 0xD800 && r < 0xE000) {
      r = utf8::kRuneError;
    }
    utf8::AppendRune(out, r);
  }
  return out;
}

}  // namespace vesk
