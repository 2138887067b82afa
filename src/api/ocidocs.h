// The documents that describe a store image to the outside: its configuration with the layer
// list of what leaves the machine, and its OCI image manifest. Both are compact JSON whose
// bytes depend only on their inputs, so that the same image always has the same digests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/treelayer.h"

namespace vesk::api {

inline constexpr const char* kOciManifestType = "application/vnd.oci.image.manifest.v1+json";
inline constexpr const char* kOciConfigType = "application/vnd.oci.image.config.v1+json";
inline constexpr const char* kOciLayerType = "application/vnd.oci.image.layer.v1.tar";

/// The image configuration: the kept one (Env, Cmd, Entrypoint, WorkingDir, User, ExposedPorts,
/// Labels, Healthcheck, StopSignal and the rest, as they came) with its rootfs set to the layers
/// and its history, which named the layers of another build, left out. Without a kept one:
/// linux/amd64 with fallback_entrypoint (the tree's own start script) when not empty.
Result<std::string> ImageConfigFor(const std::optional<std::string>& kept,
                                   const std::vector<LayerBlob>& layers,
                                   const std::string& fallback_entrypoint);

/// The OCI image manifest of a configuration and its uncompressed layers.
std::string OciManifest(const LayerBlob& config, const std::vector<LayerBlob>& layers);

/// "sha256:<hex>" of text.
std::string DigestOf(std::string_view text);

}  // namespace vesk::api
