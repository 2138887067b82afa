// The control request: one JSON object per connection, decoded into daemonAction.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace vesk::daemon {

struct daemonAction {
  std::string Op;
  std::string TTY;  // accepted and ignored by every operation
  std::string Path;
  std::string Hash;
  std::string Type;
  std::string Name;
  std::vector<std::string> Cmd;
  std::string Ref;       // IMAGE_IMPORT: registry reference
  bool Replace = false;  // IMAGE_IMPORT: replace an existing image
};

/// Decodes a request text; unknown keys are ignored, a wrong type fails the whole request.
Result<daemonAction> DecodeAction(std::string_view text);

}  // namespace vesk::daemon
