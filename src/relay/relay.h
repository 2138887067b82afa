// The listeners of published TCP ports. For each such port of a running container the daemon
// holds a listening socket on the port's host address and port, for the container's whole life:
// the port shows as veskd's in `ss -ltnp`, no host program can take it meanwhile, and a relay
// that forwards only ports with a listener (WSL2's localhost relay) forwards it. The DNAT rules
// catch connections from other hosts and from the host itself before they reach the socket; a
// connection that does reach it (not caught by the rules) is relayed to the container's address
// and port.
//
// One epoll thread serves every listener and connection, started with the first listener. Each
// direction of a connection moves through a pipe with splice, so at most one pipe's worth of
// bytes (64 KiB) waits per direction and a slow reader slows its writer (back-pressure). The end
// of one side's data is passed on as a half-close (shutdown of writing), and a connection is
// closed once both directions have ended, or at once on a reset (the daemon ignores SIGPIPE, which
// a splice into a reset socket would raise). A listener holding kMaxConnections connections, or
// one whose accept found no descriptor, accepts no more until a connection ends; the kernel's
// backlog waits meanwhile.
// Release of a container (container::Leftovers) closes its listeners and their connections. Each
// connection takes six descriptors: the daemon runs with its soft limit of open files raised to
// the hard one (util/limits.h).
#pragma once

#include <string>

#include "util/error.h"

namespace vesk::relay {

inline constexpr int kMaxConnections = 4096;

/// Where a listener's connections go.
struct Target {
  std::string address;  // the host address listened on, "0.0.0.0" for every address
  int port = 0;         // the host port
  std::string toIP;     // the container's address
  int toPort = 0;       // the container's port
};

/// Opens the listener of one published port for the container `id`. Fails with the reason the
/// address and port cannot be listened on ("listen on %s:%d: %v").
[[nodiscard]] Status Hold(const std::string& id, const Target& target);

/// Closes every listener of the container and every connection they accepted. Nothing held is no
/// failure.
void Release(const std::string& id);

struct Counts {
  int listeners = 0;
  int connections = 0;
};
/// What is held now, over every container.
Counts Held();

}  // namespace vesk::relay
