// The version of this build, set once in the top-level CMakeLists.txt.
#pragma once

#include <string_view>

namespace vesk {

std::string_view Version();

}  // namespace vesk
