// Double-quoted, escaped text exactly as Go's strconv.Quote writes it (the "%q" of messages),
// including its notion of a printable character: a table generated from Unicode 15 by
// scripts/gen-unicode-print (unicode_print.inc).
#pragma once

#include <string>
#include <string_view>

namespace vesk {

std::string Quote(std::string_view s);

}  // namespace vesk
