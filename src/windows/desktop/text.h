// Small text helpers with the rules of Go's strings package that the desktop code relies on.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vesk::desktop {

/// Without leading and trailing white space (ASCII white space and the Unicode spaces).
std::string TrimSpace(std::string_view s);
/// The white-space separated fields.
std::vector<std::string> Fields(std::string_view s);
/// ASCII letters lower-cased, everything else as is.
std::string LowerASCII(std::string_view s);
/// Letters of the Latin and Cyrillic alphabets lower-cased, everything else as is.
std::string ToLower(std::string_view s);

}  // namespace vesk::desktop
