// One round trip to the daemon: send the request, show its reply, report its error.
#pragma once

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
};

/// The daemon has already said what went wrong; a failure with this error prints nothing more.
const Error& ErrRemote();

/// Fails with the text of the reply's error line, if it has one, once its output is shown.
Status call(const Request& request, Console& console);

}  // namespace vesk::client
