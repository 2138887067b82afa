// UTF-8 decoding with the strictness of Go's unicode/utf8: surrogates, overlong forms and values
// above U+10FFFF are invalid and decode as one-byte errors. The quoting, JSON and column-width
// helpers all share this so that they agree on what a character is.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vesk::utf8 {

inline constexpr char32_t kRuneError = 0xFFFD;

struct Decoded {
  char32_t rune;
  std::size_t width;  // bytes consumed; 1 with kRuneError for an invalid byte
};

/// Decodes the first character of a non-empty string.
Decoded DecodeRune(std::string_view s);
/// Number of characters, counting each invalid byte as one.
std::size_t RuneCount(std::string_view s);
/// Appends the UTF-8 encoding of a valid code point.
void AppendRune(std::string& out, char32_t r);
/// True when the code point is printable as Go's strconv.IsPrint defines it.
bool IsPrint(char32_t r);
/// White space as Go's unicode.IsSpace defines it (ASCII blanks, U+0085, U+00A0 and the
/// Unicode space separators).
bool IsSpace(char32_t r);
/// s without leading and trailing white space; an invalid byte is never white space.
std::string_view TrimSpace(std::string_view s);
/// Without leading and trailing ASCII white space (space, \t, \n, \v, \f, \r) only: for texts
/// of the system's own protocols and files, where nothing else counts as space.
std::string_view TrimASCIISpace(std::string_view s);

}  // namespace vesk::utf8
