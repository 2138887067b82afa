// Serving one control connection: the two plain-text probes, then one JSON request routed to
// its handler, whose output streams straight into the connection. A failure ends the reply with
// one "VESK 1 <message>" line.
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

/// The reply to one request text, for callers that already hold the bytes.
void Serve(std::string_view request, Stream& out, const Routes& routes);

}  // namespace vesk::daemon
