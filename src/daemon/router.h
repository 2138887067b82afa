// Serving one control connection: the two plain-text probes, then one JSON request routed to
// its handler, whose output streams straight into the connection. A failure ends the reply with
// one "VESK 1 <message>" line.
//
// The router waits at most the read deadline for the first bytes, does one read of at most
// kRequestBuffer bytes, answers the probes `ping` and `status`, otherwise runs RuntimeCleanup
// (Routes::before_request), decodes the JSON into daemonAction and calls the handler of its
// operation from DefaultRoutes(). Requests may carry keys later clients add (`follow`, `tail`,
// `previous` for LOGS, `interactive` for EXEC); older daemons ignore them. A handler that keeps
// the connection (a followed log watches the client leave; an interactive exec reads keys and
// window sizes) gets it through Stream::PeerFd(). An interactive exec answers with the line
// "VESK TTY 1" and then frames in both directions (util/frame.h); before that line, errors are
// the usual error line. Handlers receive a Stream and never see sockets: this module is the only
// one that knows the protocol. The requesting user comes from the connection (SO_PEERCRED) into
// daemonAction::peer, never from the request's text; handlers that open host paths act as him.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "daemon/action.h"
#include "util/error.h"
#include "util/fd.h"
#include "util/stream.h"

namespace vesk::daemon {

/// Largest request: one read of this many bytes is the whole request.
inline constexpr std::size_t kRequestBuffer = 65536;
/// How long a connection may stay silent before it is dropped.
inline constexpr std::chrono::milliseconds kDefaultReadTimeout{30000};

using Handler = std::function<Status(Stream& out, const daemonAction& action)>;

struct Route {
  Handler handler;
  /// Written by the router after a successful handler ("Container stopped\n" for DOWN).
  std::string_view success_line;
};

struct Routes {
  std::map<std::string, Route, std::less<>> ops;
  /// Runs before every request that is not a probe, before it is decoded.
  std::function<void()> before_request;
};

/// The operations this daemon serves.
Routes DefaultRoutes();

/// Writes "VESK 1 <message>\n".
void report(Stream& out, const Error& err);

/// Serves one connection and closes it. A peer silent for read_timeout is dropped without reply.
void router(Fd conn, const Routes& routes, std::chrono::milliseconds read_timeout);

/// The reply to one request text, for callers that already hold the bytes; peer is who asked
/// (root for the daemon's own callers).
void Serve(std::string_view request, Stream& out, const Routes& routes,
           const system::Peer& peer = {});

}  // namespace vesk::daemon
