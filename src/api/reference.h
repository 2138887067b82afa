// Registry references: "host/repository:tag", parsed and checked before any of it reaches a URL.
#pragma once

#include <string>
#include <string_view>

#include "util/error.h"

namespace vesk::api {

struct Reference {
  std::string registry;    // host, with port when given
  std::string repository;  // path below the host
  std::string tag;

  std::string String() const { return registry + "/" + repository + ":" + tag; }
};

/// Parses "host/repo/path:tag". Fails for text a registry would not accept (capitals, spaces,
/// control characters, empty path elements).
Result<Reference> ParseReference(std::string_view text);

/// The reference of an image name: the registry prefix, the name and ":1.0".
Result<Reference> ImageReference(std::string_view name);

}  // namespace vesk::api
