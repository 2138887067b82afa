// The volume registry: /var/run/vesk/volumes/registry.json, one entry per volume (named,
// anonymous or host bind) with the containers that use it. Every change is a whole-file update
// under this module's process-wide lock; the Windows inventory reads the same file.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace vesk::volume {

inline constexpr const char* kRegistryFile = "/var/run/vesk/volumes/registry.json";

struct Volume {
  std::string Name;  // empty for a host bind
  std::string Path;  // the host directory that holds the data
  std::string Created;
  std::optional<std::vector<std::string>> UsedBy;  // nullopt is written as null
};

struct Registry {
  std::optional<std::vector<Volume>> Volumes;  // nullopt is written as null
};

std::string EncodeRegistry(const Registry& r);
Result<Registry> DecodeRegistry(std::string_view text);

Result<Registry> LoadRegistry();
Result<std::vector<Volume>> ListVolumes();
/// The first entry with this (non-empty) name or this (non-empty) path; none is no error.
Result<std::optional<Volume>> FindVolume(const std::string& name, const std::string& path);
Status RegisterVolume(const std::string& name, const std::string& path);
Status UnregisterVolume(const std::string& name, const std::string& path);
Status MarkVolumeUsed(const std::string& name, const std::string& path,
                      const std::string& containerID);
Status MarkVolumeUnused(const std::string& name, const std::string& path,
                        const std::string& containerID);

}  // namespace vesk::volume
