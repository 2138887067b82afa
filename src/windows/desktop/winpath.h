// Windows path text handled the way Go's path/filepath does on Windows, so that the portable code
// builds the same folder and file names on every build host.
#pragma once

#include <string>
#include <string_view>

namespace vesk::desktop::winpath {

/// The drive ("C:") or share ("\\host\share") a path begins with; empty when none.
std::string_view VolumeName(std::string_view p);
/// "/" as "\", repeated separators collapsed, "." dropped, ".." resolved; the volume kept.
std::string Clean(std::string_view p);
/// The non-empty parts joined with "\" and cleaned.
std::string Join(std::string_view a, std::string_view b);
/// Everything but the last element, cleaned; a volume's root stays itself.
std::string Dir(std::string_view p);
/// The name names a file by its path (it holds a separator or a drive) rather than a program to
/// look up on the search path.
bool IsPathName(std::string_view name);

}  // namespace vesk::desktop::winpath
