// The value forms the common tools read the same way everywhere: sizes ("256M", 1024-based as
// they count memory), durations (Go's "1m30s" form both ways), CPU counts, booleans, integers,
// and a command written as one line split into words as a shell would (quotes, backslashes).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace vesk::compose {

Result<std::int64_t> ParseBytes(std::string_view text);
/// Nanoseconds.
Result<std::int64_t> ParseDuration(std::string_view text);
/// Nanoseconds as Go's time.Duration prints them: "30s", "1m30s", "1h0m0s", "500ms", "1.5s".
std::string FormatDuration(std::int64_t ns);
Result<double> ParseNumber(std::string_view text);
Result<std::int64_t> ParseInteger(std::string_view text);
Result<bool> ParseBool(std::string_view text);
Result<std::vector<std::string>> SplitWords(std::string_view line);

}  // namespace vesk::compose
