// Several -f files as one: each later file overrides the one before, as the common tools merge
// them. Mappings merge key by key; a command, an entrypoint or a health check's test is replaced
// whole; a service's volumes are merged by their mount point (the later file's wins); other lists
// are joined without repeating an entry. The keys that take a list or a map (environment,
// labels, build args, depends_on, networks) are read as maps first, so either form merges with
// the other.
#pragma once

#include "compose/yaml.h"

namespace vesk::compose {

/// `over` laid onto `base`; both are whole files.
Node Merge(Node base, const Node& over);

/// A list of "KEY=VALUE" (or bare "KEY", a null value) as a mapping; a mapping is returned as is.
Node ListToMap(const Node& node, char separator = '=');

}  // namespace vesk::compose
