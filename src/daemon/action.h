// The control request: one JSON object per connection, decoded into daemonAction.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "system/peer.h"
#include "util/error.h"

namespace vesk::daemon {

struct daemonAction {
  std::string Op;
  std::string TTY;  // accepted and ignored by every operation
  std::string Path;
  std::string Hash;
  std::string Type;
  std::string Name;
  std::vector<std::string> Cmd;
  // Additions of later clients; a request without them is served exactly as before.
  bool Follow = false;       // LOGS: go on with new lines until the container ends; STATS: a
                             // fresh table every second until the client leaves
  std::int64_t Tail = -1;    // LOGS: only the last lines; negative: all
  bool Previous = false;     // LOGS: the retained logs of the last ended container
  bool Interactive = false;  // EXEC: a terminal session (see util/frame.h)
  std::string Ref;           // IMAGE_IMPORT: registry reference
  bool Replace = false;      // IMAGE_IMPORT: replace an existing image
  bool All = false;          // PS: ended containers too, with their status
  bool Quiet = false;        // PS: the IDs alone
  bool Wait = false;         // UP: answer once the health check passes
  std::int64_t Time = -1;    // DOWN, RESTART: seconds between the stop signal and the kill;
                             // negative: the default grace period
  std::string File;          // KUBE_GENERATE: a compose file of the project
  std::string Out;           // KUBE_GENERATE: the directory the documents are written to
  std::string Service;       // COMPOSE_UP: the service file (compose/translate.h)
  std::vector<std::string> BuildArgs;  // BUILD: "KEY=VALUE" for the Dockerfile's ARGs
  std::string Target;                  // BUILD: the stage to build; empty: the last
  bool NoCache = false;                // BUILD: every step done again
  bool Prune = false;                  // BUILD: empty the step cache instead
  bool NoBuild = false;                // UP: the VeskFile's BUILD is not built first
  bool Rootfs = false;                 // IMAGE_IMPORT: path is a plain root tarball, cmd its
                                       // image's command
  // Not read from the request: the router fills it from the connection's credentials.
  system::Peer peer;  // who asked; host paths of the request are opened as this user
};

/// Decodes a request text; unknown keys are ignored, a wrong type fails the whole request.
Result<daemonAction> DecodeAction(std::string_view text);

}  // namespace vesk::daemon
