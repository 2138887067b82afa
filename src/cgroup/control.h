// The module's own reads and writes of control files (private to src/cgroup).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace vesk::cgroup {

/// One write of value into an existing control file (a control file takes one write; nothing is
/// created where a controller's file is missing): "write <path>: <cause>".
Status WriteControl(const std::string& path, std::string_view value);

/// The file's first line as a number; none when missing, unreadable or "max".
std::optional<std::uint64_t> ReadNumber(const std::string& path);

/// The value after "key " (or "key=" in io.stat style) on the first line starting with key.
std::optional<std::uint64_t> ReadKey(const std::string& path, std::string_view key);

}  // namespace vesk::cgroup
