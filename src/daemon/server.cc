/*
 * Runs the control server: one listening socket, and one detached thread per accepted connection.
 * The constructor moves the routes into a shared const object. Each connection thread copies that
 * pointer, so the routes stay alive while detached threads still run. Start must succeed before
 * Serve, because Serve accepts on the listener that Start stores. Stop flips the shared stopping_
 * flag and shuts the listener down.
 */
#include "daemon/server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "daemon/health.h"
#include "daemon/socket.h"
#include "global/socket.h"

namespace vesk::daemon {

// routes_ is built from options_.routes after options_ has been moved in. This works only because
// options_ is declared before routes_.
Server::Server(ServerOptions options)
    : options_(std::move(options)),
      routes_(std::make_shared<const Routes>(std::move(options_.routes))),
      log_(options_.log != nullptr ? options_.log : &stdout_) {}

Server::~Server() {
  Stop();
}

Status Server::Start() {
  log_->Write("Vesk daemon starting...\n");
  const std::string path =
      options_.socket_path.empty() ? global::RuntimeSocket() : options_.socket_path;
  auto listener = sockCreate(path);
  if (!listener) {
    log_->Print("Socket error: {}\n", listener.error().message());
    return Fail(listener.error());
  }
  if (auto restricted = restrictSocket(path, *log_); !restricted) {
    log_->Print("Socket permissions: {}\n", restricted.error().message());
    return Fail(restricted.error());
  }
  listener_ = std::move(*listener);
  log_->Write("Daemon ready\n");
  if (options_.heartbeat) {
    // Without the health lines the daemon still serves; only that thread is missing.
    try {
      std::thread(options_.heartbeat).detach();
    } catch (const std::system_error& e) {
      log_->Print("Warning: cannot start the heartbeat: {}\n", e.what());
    }
  }
  return {};
}

void Server::Serve() {
  while (!stopping_.load()) {
    // SOCK_CLOEXEC keeps connection descriptors out of the processes that handlers start.
    const int conn = accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) {
      // Out of descriptors or memory: pause briefly instead of spinning on the same failure.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      // Any other accept error is simply retried. After Stop shuts the listener down, the loop
      // sees stopping_ and ends.
      continue;
    }
    // Out of threads (a limit, memory): this one connection is closed unanswered, the next one
    // is tried again.
    try {
      std::thread([fd = Fd(conn), routes = routes_, timeout = options_.read_timeout]() mutable {
        router(std::move(fd), *routes, timeout);
      }).detach();
    } catch (const std::system_error& e) {
      log_->Print("Warning: connection refused: cannot start its thread: {}\n", e.what());
    }
  }
}

void Server::Stop() {
  // exchange makes Stop run once, whether it is called directly, from the destructor, or both.
  if (stopping_.exchange(true)) return;
  if (listener_.valid()) shutdown(listener_.get(), SHUT_RDWR);
}

Status startServer() {
  ServerOptions options;
  options.heartbeat = startHeartbeat;
  // For example, "10" gives a 10 s read deadline. An unparsable, zero or negative value keeps
  // 30000 ms.
  if (const char* env = std::getenv("VESK_READ_TIMEOUT"); env != nullptr && *env != '\0') {
    char* end = nullptr;
    const long seconds = std::strtol(env, &end, 10);
    if (*end == '\0' && seconds > 0) options.read_timeout = std::chrono::seconds(seconds);
  }
  Server server(std::move(options));
  if (auto started = server.Start(); !started) return started;
  server.Serve();
  return {};
}

}  // namespace vesk::daemon
