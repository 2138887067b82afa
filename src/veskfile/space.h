// White space as Go's unicode.IsSpace sees it, so that a VeskFile edited on any platform (with
// no-break spaces or other Unicode blanks around an argument) trims the same way everywhere.
#pragma once

#include <string_view>

namespace vesk::veskfile {

bool isSpace(char32_t r);

/// `s` without leading and trailing white space; invalid UTF-8 is never white space.
std::string_view trimSpace(std::string_view s);

}  // namespace vesk::veskfile
