// The start script of an imported image. The container init runs /container_init.sh or
// /entrypoint.sh with the project's command; a standard image has neither, so the import writes
// an /entrypoint.sh that does what the image's configuration asks for.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace vesk::api {

/// An image's Healthcheck as its configuration words it (durations in nanoseconds, 0: not set).
struct ImageHealthcheck {
  std::vector<std::string> test{};  // ["CMD", ...], ["CMD-SHELL", "..."] or ["NONE"]
  std::int64_t interval = 0, timeout = 0, start_period = 0;
  int retries = 0;

  bool operator==(const ImageHealthcheck&) const = default;
};

/// What of an image configuration a start needs.
struct ImageConfig {
  std::string os{};
  std::string architecture{};
  std::vector<std::string> env{};  // "NAME=value"
  std::string working_dir{};
  std::vector<std::string> entrypoint{};
  std::vector<std::string> cmd{};
  // What the daemon applies where the VeskFile says nothing (image_defaults.h).
  std::string user{};         // name, uid, uid:gid or name:group; empty: root
  std::string stop_signal{};  // "SIGQUIT", "QUIT" or a number; empty: SIGTERM
  std::optional<ImageHealthcheck> healthcheck{};
};

/// Reads the configuration JSON of an image (its "config" object; null lists are empty).
Result<ImageConfig> ParseImageConfig(std::string_view text);

/// A /bin/sh script that sets the image's Env for names the project leaves unset (PATH counts
/// as unset while it is the daemon's default), changes to WorkingDir when the project chose no
/// directory, and runs Entrypoint followed by the project's command, or by Cmd when the project
/// gives none. Every value is single-quoted: no configuration text reaches the shell as code.
std::string StartScript(const ImageConfig& config);

/// text as one single-quoted shell word.
std::string ShellQuote(std::string_view text);

}  // namespace vesk::api
