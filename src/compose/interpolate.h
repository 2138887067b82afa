// Variables in a compose file's values: "${VAR}", "$VAR", "${VAR:-default}" (unset or empty),
// "${VAR-default}" (unset), "${VAR:?message}" / "${VAR?message}" (a required value),
// "${VAR:+other}" / "${VAR+other}" and "$$" for a dollar sign. Values come from the caller's
// environment first and from the project's ".env" file after it. Keys are never interpolated.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "compose/yaml.h"
#include "util/error.h"

namespace vesk::compose {

/// A variable's value, or nothing when it is not set at all.
using Lookup = std::function<std::optional<std::string>(const std::string&)>;

/// One value with its variables replaced.
Result<std::string> Interpolate(std::string_view text, const Lookup& lookup);

/// Every scalar of the tree, in place; an error names the value's path ("services.web.image").
Status InterpolateTree(Node& node, const Lookup& lookup, const std::string& path = "");

/// The lines of a ".env" file: NAME=VALUE, blank lines and "#" comments skipped, an optional
/// "export " in front, a value in single quotes kept as written, in double quotes with \n, \t, \"
/// and \\ read as escapes, unquoted values trimmed and cut at " #".
Result<std::map<std::string, std::string>> ParseEnvFile(std::string_view text,
                                                        std::string_view source);

}  // namespace vesk::compose
