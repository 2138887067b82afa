// A container's two log files under /var/run/vesk/containers/<ID>/logs: output.log (the
// container's standard output and error, written by the container's output writer and bounded in
// size, see log_writer.h; readers take it with its older part through log_reader.h) and
// daemon.log (one timestamped line per supervision event, written here).
#pragma once

#include <string>
#include <string_view>

#include "util/error.h"
#include "util/fd.h"

namespace vesk::resources {

inline constexpr const char* kInfo = "INFO";
inline constexpr const char* kWarn = "WARN";
inline constexpr const char* kError = "ERROR";

class Manager {
 public:
  /// Creates the log directory and both files, and opens daemon.log for appending.
  static Result<Manager> NewManager(const std::string& containerID);

  /// Writes "YYYY/MM/DD hh:mm:ss [LEVEL] message\n"; a write failure is ignored.
  void Daemon(std::string_view level, std::string_view message);
  template <typename... Args>
  void Daemon(std::string_view level, fmt::format_string<Args...> format, Args&&... args) {
    Daemon(level, std::string_view(fmt::format(format, std::forward<Args>(args)...)));
  }

  Status Close();

 private:
  explicit Manager(Fd daemon) : daemon_(std::move(daemon)) {}
  Fd daemon_;
};

/// The log directory of a container.
std::string LogDir(const std::string& containerID);

}  // namespace vesk::resources
