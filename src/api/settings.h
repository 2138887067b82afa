// Where images come from: the registry repository prefix and an extra CA bundle for its TLS,
// both read from the daemon's environment on every use so that tests and operators can point
// the daemon at another registry without rebuilding it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vesk::api {

/// Used when VESK_REGISTRY is unset or empty: host, "/", namespace path, "/".
inline constexpr const char* kDefaultRegistry = "registry.vesk.dev/vesk/";

/// Where references without a host go (the common tools' default registry).
inline constexpr const char* kDefaultImportRegistry = "registry-1.docker.io";
/// VESK_DEFAULT_REGISTRY or kDefaultImportRegistry: a host, with port when given.
std::string DefaultRegistryHost();

/// VESK_REGISTRY or the default; always ends with "/".
std::string RegistryPrefix();
/// The registry host (with port) of the prefix.
std::string RegistryHost();
/// VESK_PUSH_CHUNK_BYTES or 32 MiB: a pushed blob larger than this goes up in chunks of it.
std::int64_t PushChunkBytes();

/// VESK_REGISTRY_CA: a CA bundle trusted for the registry in addition to the system's.
std::optional<std::string> RegistryCA();

}  // namespace vesk::api
