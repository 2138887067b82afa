/*
 * Serves a single Unix-socket connection on a background thread, so client tests can check the
 * bytes a client sends. The constructor binds and listens, then the thread waits up to kWaitMs for
 * a client, passes the accepted descriptor to the handler and stores what it returns in request_.
 * Request or the destructor joins that thread before request_ is read.
 */
#include "fake_daemon.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>

namespace vesk::client::testing {

namespace {
// Long enough for a slow machine, short enough that a client that never comes fails the test
// instead of hanging it.
constexpr int kWaitMs = 10'000;
}  // namespace

bool FakeDaemon::AwaitReadable(int fd) {
  pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
  // poll returns 1 only when this one descriptor is ready; a timeout (0) or an error (-1) both
  // give false.
  return ::poll(&p, 1, kWaitMs) == 1;
}

std::string FakeDaemon::ReadRequest(int conn) {
  if (!AwaitReadable(conn)) return "";
  std::string buf(64 * 1024, '\0');
  const ssize_t n = ::read(conn, buf.data(), buf.size());
  // n is -1 on error and 0 when the peer has closed; both leave an empty string.
  buf.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return buf;
}

void FakeDaemon::WriteAll(int conn, std::string_view text) {
  while (!text.empty()) {
    // MSG_NOSIGNAL turns a write to a closed client into an error return instead of a SIGPIPE that
    // would end the test process.
    const ssize_t n = ::send(conn, text.data(), text.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

FakeDaemon::Handler FakeDaemon::Reply(std::string reply) {
  return [reply = std::move(reply)](int conn) {
    std::string request = ReadRequest(conn);
    WriteAll(conn, reply);
    return request;
  };
}

FakeDaemon::FakeDaemon(std::string path, Handler handler)
    : path_(std::move(path)), listener_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
  if (::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener_.get(), 4) != 0) {
    // With no listener the thread never starts, so Request returns an empty request_.
    listener_.reset();
    return;
  }
  thread_ = std::thread([this, handler = std::move(handler)] {
    if (!AwaitReadable(listener_.get())) return;
    Fd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (conn.valid()) request_ = handler(conn.get());
  });
}

FakeDaemon::~FakeDaemon() {
  if (thread_.joinable()) thread_.join();
}

std::string FakeDaemon::Request() {
  if (thread_.joinable()) thread_.join();
  return request_;
}

}  // namespace vesk::client::testing
