// The one epoll thread of every relay: listeners, the connections they accepted, their pipes.
// Internal to the relay module; relay.h says what it does for the rest of the daemon.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "relay/relay.h"
#include "util/fd.h"

namespace vesk::relay {

class Loop {
 public:
  /// The process's loop, its thread started on first use.
  static Loop& Get();
  /// The loop when it runs already, else null.
  static Loop* IfStarted();

  /// Serves an open listening socket for the container `id`; its connections go to `to`.
  void Add(const std::string& id, Fd listener, const sockaddr_in& to);
  void Release(const std::string& id);
  Counts Held();

 private:
  struct Pipe {
    Fd r, w;
    std::size_t filled = 0;  // bytes in the pipe
    bool eof = false;        // the reading side has ended
    bool shut = false;       // and the writing side was told so
  };
  struct Listener {
    std::string id;
    Fd fd;
    sockaddr_in to{};
    int connections = 0;
    bool paused = false;
  };
  struct Conn {
    std::uint64_t listener = 0;
    Fd client, upstream;
    std::uint32_t clientEvents = 0, upstreamEvents = 0;
    bool connecting = true;
    Pipe up;    // client to upstream
    Pipe down;  // upstream to client
  };

  Loop();
  void Run();
  void OnListener(std::uint64_t token);
  void OnConn(std::uint64_t token, bool upstreamSide, std::uint32_t events);
  // Moves what it can from one socket through the pipe to the other; false on a reset.
  bool Pump(int from, int to, Pipe& p);
  void Watch(Conn& c, std::uint64_t token);
  void Close(std::uint64_t token);

  std::mutex mu_;
  Fd epoll_;
  std::size_t pipeSize_ = 65536;
  std::uint64_t next_ = 1;
  std::map<std::uint64_t, Listener> listeners_;
  std::map<std::uint64_t, std::unique_ptr<Conn>> conns_;
};

}  // namespace vesk::relay
