// Registry references: "host/repository:tag", parsed and checked before any of it reaches a URL.
#pragma once

#include <string>
#include <string_view>

#include "util/error.h"

namespace vesk::api {

struct Reference {
  std::string registry;    // host, with port when given
  std::string repository;  // path below the host
  std::string tag;         // or a digest "sha256:<hex>", which names the manifest's bytes

  std::string String() const {
    return registry + "/" + repository + (tag.starts_with("sha256:") ? "@" : ":") + tag;
  }
};

/// Parses "host/repo/path:tag". Fails for text a registry would not accept (capitals, spaces,
/// control characters, empty path elements).
Result<Reference> ParseReference(std::string_view text);

/// A reference as the common container tools read it: "[host[:port]/]path[:tag][@sha256:hex]".
/// The first element is a host only when it holds "." or ":" or is "localhost"; without one the
/// default registry is meant, where a one-element path lives under "library/". Without tag or
/// digest the tag is "latest"; with both, the digest wins.
Result<Reference> ParseImportReference(std::string_view text);

/// The reference of an image name: the registry prefix, the name and ":1.0".
Result<Reference> ImageReference(std::string_view name);

}  // namespace vesk::api
