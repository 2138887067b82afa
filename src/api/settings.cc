/*
 * Reads the registry settings from the environment at each call and uses the header's defaults
 * when a variable is unset or empty. RegistryHost is derived from RegistryPrefix.
 */
#include "api/settings.h"

#include <cstdlib>

namespace vesk::api {

std::string RegistryPrefix() {
  const char* env = std::getenv("VESK_REGISTRY");
  std::string prefix = env != nullptr && *env != '\0' ? env : kDefaultRegistry;
  if (!prefix.ends_with('/')) prefix += '/';
  return prefix;
}

std::string RegistryHost() {
  const std::string prefix = RegistryPrefix();
  // Keeps everything before the first "/", so "localhost:5000/team/" gives "localhost:5000".
  return prefix.substr(0, prefix.find('/'));
}

std::string DefaultRegistryHost() {
  const char* env = std::getenv("VESK_DEFAULT_REGISTRY");
  return env != nullptr && *env != '\0' ? env : kDefaultImportRegistry;
}

std::int64_t PushChunkBytes() {
  constexpr std::int64_t kDefault = 32 * 1024 * 1024;
  const char* env = std::getenv("VESK_PUSH_CHUNK_BYTES");
  if (env == nullptr || *env == '\0') return kDefault;
  char* end = nullptr;
  const long long n = std::strtoll(env, &end, 10);
  // Trailing text or a non-positive number falls back to the default, so both "8M" and "0" give 32
  // MiB.
  return *end == '\0' && n > 0 ? n : kDefault;
}

std::optional<std::string> RegistryCA() {
  const char* env = std::getenv("VESK_REGISTRY_CA");
  if (env == nullptr || *env == '\0') return std::nullopt;
  return std::string(env);
}

}  // namespace vesk::api
