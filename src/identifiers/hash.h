// Container and anonymous-volume identifiers: "<unix seconds>-<random uint32>", digits and one
// dash, at least 12 characters.
#pragma once

#include <string>

namespace vesk::identifiers {

std::string Hash();

}  // namespace vesk::identifiers
