// The configuration a build gives its image, in the image configuration format of the common
// tools ({"architecture","os","config":{Env, Cmd, ...}}). It is kept in the store's one place for
// image configurations (api/configstore.h), where an import keeps its own: `vesk up` applies it
// as an imported image's, a push or a save carries it, and a later build FROM any image of the
// store starts from the configuration kept for it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/error.h"

namespace vesk::build {

inline constexpr const char* kBuildDir = "/var/lib/vesk/build";

struct Healthcheck {
  std::vector<std::string> test;  // ["NONE"], ["CMD", ...] or ["CMD-SHELL", "..."]
  std::int64_t interval = 0;      // nanoseconds; 0: the default
  std::int64_t timeout = 0;
  std::int64_t start_period = 0;
  std::int64_t start_interval = 0;
  int retries = 0;
};

struct Config {
  std::vector<std::string> env;  // "NAME=value", in the order they were first set
  std::vector<std::string> cmd;
  std::vector<std::string> entrypoint;
  std::vector<std::string> shell;  // empty: /bin/sh -c
  std::string working_dir;
  std::string user;
  std::string stop_signal;
  std::vector<std::string> exposed_ports;                   // "80/tcp", sorted
  std::vector<std::string> volumes;                         // sorted
  std::vector<std::pair<std::string, std::string>> labels;  // sorted by name
  std::optional<Healthcheck> healthcheck;

  std::optional<std::string> Env(std::string_view name) const;
  void SetEnv(const std::string& name, const std::string& value);
  void SetLabel(const std::string& name, const std::string& value);
  void AddPort(const std::string& port);
  void AddVolume(const std::string& path);
};

/// With tree, the inode of the store directory it belongs to is kept in it: a configuration left
/// from a deleted image never passes for the one of a new image of the same name.
/// key is the cache key of the build's last step, for telling an image that is up to date.
std::string EncodeConfig(const Config& config, std::optional<std::uint64_t> tree = {},
                         std::string_view key = {});
Result<Config> DecodeConfig(std::string_view text);

/// The configuration kept for an image of the store, by a build or an import; empty for one
/// that has none.
Config LoadConfig(std::string_view image);
/// The key of the last step the image of the store was built with, if a build made it.
std::optional<std::string> BuiltKey(std::string_view image);

/// A Go duration ("30s", "1m30s", "500ms") in nanoseconds.
Result<std::int64_t> ParseDuration(std::string_view text);

}  // namespace vesk::build
