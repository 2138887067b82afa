// What `veskd --help`, `veskd help [COMMAND]`, `veskd COMMAND -h` and `veskd --version` print:
// answered before anything else happens, so they need neither root nor a running daemon.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vesk::daemon::cli {

/// The text to print when the arguments (without the program name) ask for help or the
/// version; nothing when they name a command to run.
std::optional<std::string> HelpOrVersion(const std::vector<std::string>& args);

}  // namespace vesk::daemon::cli
