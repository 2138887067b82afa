// The lexical checks every layer entry passes before anything is written: entry names and link
// targets must stay inside the image directory as written. They do not see links already on
// disk; beneath.h resolves every write so that such links cannot lead out either.
#pragma once

#include <string>
#include <string_view>

#include "util/error.h"

namespace vesk::api {

/// The path an entry named `name` takes inside destination; fails when the name is empty,
/// absolute or climbs out ("archive path %q escapes the image").
Result<std::string> safeArchivePath(std::string_view destination, std::string_view name);

/// Refuses absolute link targets and relative ones that leave destination from the link's
/// directory ("symlink %q points outside the image").
Status safeLink(std::string_view destination, std::string_view linkPath,
                std::string_view linkTarget);

/// The entry name with backslashes turned into "/" and cleaned, relative to the image root
/// ("." for the root itself). Fails like safeArchivePath.
Result<std::string> archiveRelPath(std::string_view name);

/// The image-relative form of a path safeArchivePath answered.
std::string relativeTo(std::string_view destination, std::string_view path);

}  // namespace vesk::api
