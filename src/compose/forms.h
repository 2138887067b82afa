// The short forms of a service's entries, read into their long form: a port line
// "[ADDRESS:][PUBLISHED[-END]:]TARGET[-END][/PROTOCOL]" (a range gives one entry per port) and a
// volume line "SOURCE:TARGET[:MODE]" (a SOURCE that starts with ".", "/" or "~" is a host path,
// any other a named volume; a lone TARGET an anonymous volume).
#pragma once

#include <string_view>
#include <vector>

#include "compose/model.h"
#include "util/error.h"

namespace vesk::compose {

Result<std::vector<Port>> ParseShortPort(std::string_view text);
Result<Mount> ParseShortMount(std::string_view text);

}  // namespace vesk::compose
