// Turns a command line (without the program name) into the one request it stands for.
#pragma once

#include <string>
#include <vector>

#include "client/request.h"
#include "util/error.h"
#include "util/stream.h"

namespace vesk::client {

/// `diag` receives what the flag sets print for bad flags, `help` a command's help: asked for
/// with -h, -help or --help, it fails with flags::ErrHelp() once the help is written.
Result<Request> parse(const std::vector<std::string>& args, Stream& diag, Stream& help);
/// Help goes to `diag` as well.
Result<Request> parse(const std::vector<std::string>& args, Stream& diag);

/// `args` are the words after "image".
Result<Request> parseImage(const std::vector<std::string>& args, Stream& diag);

/// `args` are the words after "volume".
Result<Request> parseVolume(const std::vector<std::string>& args, Stream& diag);

}  // namespace vesk::client
