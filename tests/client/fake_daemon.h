// A stand-in for veskd: a Unix socket listening in a test's directory that serves one connection
// on its own thread, so the client under test talks to it exactly as to the real daemon.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "util/fd.h"

namespace vesk::client::testing {

class FakeDaemon {
 public:
  /// Serves the connection and returns the request bytes it read (if it read any).
  using Handler = std::function<std::string(int conn)>;

  /// Listens at once, so a client started after construction always finds the socket.
  FakeDaemon(std::string path, Handler handler);
  ~FakeDaemon();
  FakeDaemon(const FakeDaemon&) = delete;
  FakeDaemon& operator=(const FakeDaemon&) = delete;

  /// Waits for the connection to be served; the request, or "" when no client came.
  std::string Request();

  /// Reads the request, writes `reply` and closes: the daemon's usual exchange.
  static Handler Reply(std::string reply);

  /// One read of whatever the client has sent, waiting at most a few seconds for it.
  static std::string ReadRequest(int conn);
  /// True when `conn` has something to read within a few seconds.
  static bool AwaitReadable(int fd);
  static void WriteAll(int conn, std::string_view text);

 private:
  std::string path_;
  Fd listener_;
  std::string request_;
  std::thread thread_;
};

}  // namespace vesk::client::testing
