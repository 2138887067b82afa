// UTF-8 inside, UTF-16 at the edge of the Win32 API. Invalid input becomes U+FFFD either way.
#pragma once

#include <string>
#include <string_view>

namespace vesk::desktop {

std::u16string Utf16(std::string_view utf8);
std::string Utf8(std::u16string_view utf16);

}  // namespace vesk::desktop
