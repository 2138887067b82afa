/*
 * Builds a double-quoted, escaped copy of a byte string. Quote decodes the string one character at
 * a time and writes each invalid byte as a \x escape itself. Every decoded character goes to
 * AppendEscaped, which picks the escape that fits it.
 */
#include "util/quote.h"

#include <fmt/format.h>

#include "util/utf8.h"

namespace vesk {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendEscaped(std::string& out, char32_t r) {
  if (r == '"' || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  if (utf8::IsPrint(r)) {
    utf8::AppendRune(out, r);
    return;
  }
  switch (r) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  if (r < ' ' || r == 0x7F) {
    out += "\\x";
    out += kHex[r >> 4];
    out += kHex[r & 0xF];
  } else if (r < 0x10000) {
    out += fmt::format("\\u{:04x}", static_cast<unsigned>(r));
  } else {
    out += fmt::format("\\U{:08x}", static_cast<unsigned>(r));
  }
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  while (!s.empty()) {
    const auto [r, width] = utf8::DecodeRune(s);
    // Width 1 tells an invalid byte apart from a real U+FFFD in the input, which decodes with
    // width 3 and is kept as it is.
    if (width == 1 && r == utf8::kRuneError) {
      const auto b = static_cast<unsigned char>(s[0]);
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    } else {
      AppendEscaped(out, r);
    }
    s.remove_prefix(width);
  }
  out += '"';
  return out;
}

}  // namespace vesk
