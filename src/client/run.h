// The client's whole job for one command line, apart from choosing the exit status.
#pragma once

#include <string>
#include <vector>

#include "client/call.h"
#include "util/error.h"

namespace vesk::client {

/// `args` exclude the program name.
Status run(const std::vector<std::string>& args, Console& console);

}  // namespace vesk::client
