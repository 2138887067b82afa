// Runs the built vesk binary the way a user's shell would, so exit statuses, standard output and
// standard error are checked exactly as a user sees them.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vesk::client::testing {

struct ChildOptions {
  std::string program{};                     // empty: the built vesk
  std::vector<std::string> args{};           // after the program name
  std::map<std::string, std::string> env{};  // added to (or replacing) this process's environment
  std::string cwd{};                         // empty: this process's
  bool remove_cwd = false;                   // remove cwd once inside it, before exec
  std::optional<int> stdout_fd{};            // e.g. a terminal; standard output is not captured
  std::optional<int> stderr_fd{};            // likewise for standard error
  std::optional<unsigned> uid{};             // run as this user (and group of the same number)
};

struct ChildResult {
  std::string out;
  std::string err;
  int exit_code = -1;  // -1 when the child did not exit normally
};

ChildResult RunVesk(const ChildOptions& options);

}  // namespace vesk::client::testing
