// UTF-8 inside, UTF-16 at the edge of the Win32 API. Invalid input becomes U+FFFD either way.
#pragma once

#include <string>
#include <string_view>

namespace vesk {

std::u16string Utf16(std::string_view utf8);
std::string Utf8(std::u16string_view utf16);

#if defined(_WIN32)
namespace win {

/// The Win32 API's wide strings, which are UTF-16 there.
inline std::wstring W(std::string_view utf8) {
  const std::u16string u = Utf16(utf8);
  return std::wstring(u.begin(), u.end());
}

inline std::string U(std::wstring_view w) {
  return Utf8(std::u16string(w.begin(), w.end()));
}

}  // namespace win
#endif

}  // namespace vesk
