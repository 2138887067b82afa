// Double-quoted, escaped text exactly as Go's strconv.Quote writes it (the "%q" of messages).
#pragma once

#include <string>
#include <string_view>

namespace vesk {

std::string Quote(std::string_view s);

}  // namespace vesk
