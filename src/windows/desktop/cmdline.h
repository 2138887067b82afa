// Command lines for CreateProcessW: each argument quoted so that the child's CommandLineToArgvW
// gives it back unchanged (spaces, quotes and backslashes included).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vesk::desktop {

/// One argument, quoted only when it must be.
std::string QuoteArg(std::string_view arg);
/// The program and its arguments, each quoted, joined with spaces.
std::string CommandLine(std::string_view program, const std::vector<std::string>& args);

}  // namespace vesk::desktop
