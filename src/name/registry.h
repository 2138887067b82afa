// The container name registry: /var/run/vesk/names/registry.json, one entry per running
// container name. Every change is a whole-file update under this module's process-wide lock.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace vesk::name {

inline constexpr const char* kRegistryFile = "/var/run/vesk/names/registry.json";

struct NameEntry {
  std::string Name;
  std::string Container;  // the container's ID
  std::string Created;    // RFC 3339
};

struct NameRegistry {
  std::optional<std::vector<NameEntry>> Names;  // nullopt is written as null
};

std::string EncodeRegistry(const NameRegistry& r);
Result<NameRegistry> DecodeRegistry(std::string_view text);

/// The ID registered for a name; "container named %q not found" when there is none.
Result<std::string> GetContainerIDByName(const std::string& name);
/// Claims a name for a container; "name %q already exists" when taken.
Status RegisterName(const std::string& name, const std::string& containerID);
/// Drops every entry of the container; finding none is no error.
Status UnregisterName(const std::string& containerID);

}  // namespace vesk::name
