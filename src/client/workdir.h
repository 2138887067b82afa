// The working directory as Go's os.Getwd reports it: $PWD when it names the current directory,
// so a user who entered a project through a symlink is known by the path they typed.
#pragma once

#include <string>

#include "util/error.h"

namespace vesk::client {

Result<std::string> WorkingDirectory();

}  // namespace vesk::client
