// The client's whole job for one command line, apart from choosing the exit status: parse it
// (parse.h; a word the command does not take is refused), send the one request and show the
// reply (call.h). On a terminal, output lines are shown as they arrive (always for `logs
// -follow`, also in a pipe), and `exec -it` runs a terminal session (interactive.cc). Help and
// version need no daemon (help.h).
#pragma once

#include <string>
#include <vector>

#include "client/call.h"
#include "util/error.h"

namespace vesk::client {

/// `args` exclude the program name.
Status run(const std::vector<std::string>& args, Console& console);

}  // namespace vesk::client
