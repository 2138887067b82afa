// One round trip to the daemon: send the request, show its reply, report its error.
#pragma once

#include <optional>

#include "client/request.h"
#include "util/error.h"
#include "util/stream.h"

namespace vesk::client {

/// Where the command's output and diagnostics go.
struct Console {
  Stream& out;
  Stream& err;
  /// Output is a terminal: show reply lines as they arrive instead of once the reply is done.
  bool live = false;
  /// Diagnostics reach a person at a terminal: a few hints are added for them.
  bool hints = false;
  /// Set when the client is to end with the status of a command it ran (exec -it).
  std::optional<int> exit_status{};
};

/// The daemon has already said what went wrong; a failure with this error prints nothing more.
const Error& ErrRemote();

/// Why the daemon could not be reached, with what to do about it.
Error DialFailure(const std::string& socket, const Error& cause);

/// Fails with the text of the reply's error line, if it has one, once its output is shown.
Status call(const Request& request, Console& console);

/// An interactive EXEC: the terminal (when standard input is one) is put in raw mode, and its
/// input and window size are passed on until the command ends. The command's exit status is left
/// in console.exit_status; a command that failed makes the call fail with ErrRemote().
Status callInteractive(const Request& request, Console& console);

}  // namespace vesk::client
