// `vesk compose [-f FILE]... [-p NAME] COMMAND`: a compose project read on the client's side
// (compose/project.h), with the caller's environment for its variables. `config` needs no
// daemon; every other command checks the whole project first, so that a file the system cannot
// run as written is refused before anything of it starts.
#pragma once

#include <string>
#include <vector>

#include "client/call.h"
#include "util/error.h"

namespace vesk::client {

/// `args` are the words after "compose".
Status runCompose(const std::vector<std::string>& args, Console& console);

}  // namespace vesk::client
