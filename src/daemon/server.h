// The control server: the socket, and one task per accepted connection, without limit.
// Serve accepts for ever and runs `router` on a detached thread per connection, so a slow handler
// (an image pull) never delays another connection. A connection whose thread cannot be created is
// closed unanswered with a warning line; a heartbeat that cannot start leaves a warning line and
// the server serves without it. VESK_READ_TIMEOUT (seconds) changes startServer's read deadline.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "daemon/router.h"
#include "util/error.h"
#include "util/fd.h"
#include "util/stream.h"

namespace vesk::daemon {

struct ServerOptions {
  std::string socket_path;  // resolved with RuntimeSocket() when empty
  std::chrono::milliseconds read_timeout = kDefaultReadTimeout;
  Routes routes = DefaultRoutes();
  /// Started in the background once the server is ready (the health lines).
  std::function<void()> heartbeat;
  /// Where start-up lines and warnings go; standard output when null.
  Stream* log = nullptr;
};

class Server {
 public:
  explicit Server(ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  /// Creates and restricts the socket and starts the heartbeat; start-up lines go to the log.
  Status Start();
  /// Accepts connections until Stop(); each one is served on its own thread.
  void Serve();
  /// Ends Serve(); connections already accepted finish on their own.
  void Stop();

 private:
  ServerOptions options_;
  std::shared_ptr<const Routes> routes_;
  FdStream stdout_{1};
  Stream* log_;
  Fd listener_;
  std::atomic<bool> stopping_{false};
};

/// Runs the control server with the default settings; returns only on a start-up failure.
Status startServer();

}  // namespace vesk::daemon
