// What `vesk --help`, `vesk help [COMMAND]`, `vesk COMMAND -h` and `vesk --version` print. Help
// never contacts the daemon, so it works before the daemon runs.
#pragma once

#include <string>
#include <string_view>

#include "util/flags.h"

namespace vesk::client {

/// The overview of every command.
std::string GeneralHelp();

/// One command's help: its synopsis, what it does and its flags. `command` is the command word,
/// or "image pull" and the like for the two groups; unknown words give the overview.
std::string CommandHelp(std::string_view command, const flags::FlagSet& fs);

/// "vesk version X.Y.Z".
std::string VersionText();

/// True for the words that ask for help: -h, -help, --help.
bool IsHelpFlag(std::string_view arg);

}  // namespace vesk::client
