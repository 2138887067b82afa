// Lexical path handling with the rules of Go's path.Clean and filepath.Abs.
#pragma once

#include <string>
#include <string_view>

#include "util/error.h"

namespace vesk::path {

/// Shortest equivalent path: "//" collapsed, "." dropped, ".." eats the element before it (never
/// rising above "/"), no trailing slash; "" becomes ".".
std::string Clean(std::string_view p);
/// The cleaned absolute form of p, relative paths taken from the current directory.
Result<std::string> Abs(std::string_view p);
/// a + "/" + b, cleaned.
std::string Join(std::string_view a, std::string_view b);

}  // namespace vesk::path
