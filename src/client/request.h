// The control request the client sends: one JSON object per connection.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vesk::client {

struct Request {
  // Initialised so a designated initialiser may leave fields out.
  std::string op{};
  std::string path{};
  std::string hash{};
  std::string name{};
  std::string type{};
  std::vector<std::string> cmd{};
  // Additions a daemon that does not know them ignores; each is sent only when set.
  bool follow = false;       // LOGS: go on with new lines until the container ends
  std::int64_t tail = -1;    // LOGS: only the last lines (-1: all)
  bool previous = false;     // LOGS: the last ended container's retained logs
  bool interactive = false;  // EXEC: a terminal; the connection then carries frames
  std::string ref{};         // IMAGE_IMPORT, IMAGE_PUSH: the registry reference
  bool replace = false;      // IMAGE_IMPORT: an existing image of the name is replaced
  bool all = false;          // PS: ended containers too, with a STATUS column
  bool quiet = false;        // PS: the IDs alone
  bool wait = false;         // UP: answer once the health check passes
  std::int64_t time = -1;    // DOWN, RESTART: seconds from the stop signal to the kill (-1: the
                             // daemon's default)
  std::string file{};        // KUBE_GENERATE: a compose file of the project
  std::string out{};         // KUBE_GENERATE: where the documents are written
  std::string service{};     // COMPOSE_UP: the service file
  std::vector<std::string> build_args{};  // BUILD: "KEY=VALUE"
  std::string target{};                   // BUILD: the stage to build
  bool no_cache = false;                  // BUILD: no step taken from the cache
  bool prune = false;                     // BUILD: empty the step cache
  bool no_build = false;                  // UP: the VeskFile's BUILD is not built first
  bool rootfs = false;                    // IMAGE_IMPORT: path is a plain root tarball
  // Not sent: what the client itself sends after the request.
  std::string context{};     // BUILD: the context directory
  std::string dockerfile{};  // BUILD: the Dockerfile's path
};

/// Compact JSON with the daemon's keys in record order; empty fields other than op are left out,
/// so the bytes match what the daemon's own Go-style encoder would produce.
std::string Encode(const Request& request);

}  // namespace vesk::client
