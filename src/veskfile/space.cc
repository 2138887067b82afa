#include "veskfile/space.h"

#include <algorithm>
#include <cstddef>

#include "util/utf8.h"

namespace vesk::veskfile {
namespace {

bool isContinuation(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// Width of the last character, or 0 when the string does not end in a valid encoded space.
std::size_t trailingSpaceWidth(std::string_view s) {
  const std::size_t end = s.size();
  std::size_t start = end - 1;
  const std::size_t limit = end >= 4 ? end - 4 : 0;
  // An invalid tail decodes as one error byte, which is never a space.
  while (start > limit && isContinuation(s[start]))
    --start;
  const utf8::Decoded d = utf8::DecodeRune(s.substr(start));
  if (start + d.width != end || d.rune == utf8::kRuneError) return 0;
  return isSpace(d.rune) ? d.width : 0;
}

}  // namespace

bool isSpace(char32_t r) {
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

std::string_view trimSpace(std::string_view s) {
  while (!s.empty()) {
    const utf8::Decoded d = utf8::DecodeRune(s);
    if (d.rune == utf8::kRuneError || !isSpace(d.rune)) break;
    s.remove_prefix(d.width);
  }
  while (!s.empty()) {
    const std::size_t width = trailingSpaceWidth(s);
    if (width == 0) break;
    s.remove_suffix(width);
  }
  return s;
}

}  // namespace vesk::veskfile
