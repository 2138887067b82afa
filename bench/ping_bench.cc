// The "ping" round trip through the control server against the same exchange with a bare
// Unix-socket echo server: connect, send, read until close.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "daemon/server.h"
#include "util/fd.h"

namespace {

using vesk::Fd;

sockaddr_un Address(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Copies at most sizeof sun_path - 1 bytes, so the zeroed struct keeps a terminating null; a
  // longer path is cut short.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  return addr;
}

// Each iteration opens a new connection, so the time includes connect, send, and reading until the
// peer closes; anything other than exactly 4 bytes back is an error.
void RoundTrip(benchmark::State& state, const std::string& path) {
  const sockaddr_un addr = Address(path);
  char buf[64];
  for (auto _ : state) {
    Fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      state.SkipWithError("connect failed");
      return;
    }
    (void)!send(fd.get(), "ping", 4, MSG_NOSIGNAL);
    std::size_t got = 0;
    ssize_t n;
    while ((n = read(fd.get(), buf, sizeof buf)) > 0)
      got += static_cast<std::size_t>(n);
    if (got != 4) state.SkipWithError("short reply");
  }
}

std::string TempSocket(const char* name) {
  // The process id keeps concurrent runs apart, e.g. "/tmp/vesk-bench-echo-1234.sock".
  return fmt::format("/tmp/vesk-bench-{}-{}.sock", name, getpid());
}

void BM_BareUnixEcho(benchmark::State& state) {
  const std::string path = TempSocket("echo");
  // Removes a socket file left by an earlier run, since bind fails on an existing path.
  unlink(path.c_str());
  Fd listener(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_un addr = Address(path);
  if (bind(listener.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listener.get(), SOMAXCONN) != 0) {
    state.SkipWithError("listen failed");
    return;
  }
  std::thread server([&] {
    for (;;) {
      Fd conn(accept(listener.get(), nullptr, nullptr));
      // A failed accept, caused by the shutdown below, is how the server thread ends.
      if (!conn.valid()) return;
      char buf[64];
      const ssize_t n = read(conn.get(), buf, sizeof buf);
      if (n > 0) (void)!send(conn.get(), "pong", 4, MSG_NOSIGNAL);
    }
  });
  RoundTrip(state, path);
  // Shutting down the listener makes the blocked accept fail, so join can return.
  shutdown(listener.get(), SHUT_RDWR);
  server.join();
  unlink(path.c_str());
}
BENCHMARK(BM_BareUnixEcho)->UseRealTime();

void BM_DaemonPing(benchmark::State& state) {
  vesk::StringStream log;
  vesk::daemon::ServerOptions opts;
  opts.socket_path = TempSocket("veskd");
  opts.log = &log;
  vesk::daemon::Server server(std::move(opts));
  if (!server.Start()) {
    state.SkipWithError("server start failed (needs root for the socket owner)");
    return;
  }
  std::thread loop([&] { server.Serve(); });
  // This gives the same path as opts.socket_path, because the process id has not changed.
  RoundTrip(state, TempSocket("veskd"));
  server.Stop();
  loop.join();
  unlink(TempSocket("veskd").c_str());
}
BENCHMARK(BM_DaemonPing)->UseRealTime();

}  // namespace
