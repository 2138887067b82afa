#include "client/conn.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>

#include "util/io.h"

namespace vesk::client {

namespace {

using Clock = std::chrono::steady_clock;

Error DialError(const std::string& path, const Error& cause) {
  return Wrap(cause, fmt::format("dial unix {}", path));
}

// Always a path in the file system, as the daemon creates it: an abstract name ("@…") would carry
// no owner or mode, so the socket's access rule could not hold for it.
Result<socklen_t> Address(const std::string& path, sockaddr_un& addr) {
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return Fail(Error(ErrnoText(EINVAL)));
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
}

// Waits for a connect in progress; its result is the socket's pending error.
Status AwaitConnect(int fd, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return Fail(Error("i/o timeout"));
    pollfd p{.fd = fd, .events = POLLOUT, .revents = 0};
    const int n = ::poll(&p, 1, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(SysError("poll", "", errno));
    if (n == 0) continue;
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
      return Fail(SysError("getsockopt", "", errno));
    }
    if (err != 0) return Fail(SysError("connect", "", err));
    return {};
  }
}

}  // namespace

Result<Conn> Conn::Dial(const std::string& path, std::chrono::milliseconds timeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  sockaddr_un addr{};
  Result<socklen_t> len = Address(path, addr);
  if (!len) return Fail(DialError(path, len.error()));

  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return Fail(DialError(path, SysError("socket", "", errno)));
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), *len) != 0) {
    // EAGAIN (a full listen queue) fails at once, as it does for Go clients.
    if (errno != EINPROGRESS && errno != EINTR) {
      return Fail(DialError(path, SysError("connect", "", errno)));
    }
    if (Status st = AwaitConnect(fd.get(), deadline); !st) {
      return Fail(DialError(path, st.error()));
    }
  }
  // Only the connect is time-limited; the reply may take as long as the daemon's work does.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return Fail(DialError(path, SysError("fcntl", "", errno)));
  }
  return Conn(std::move(fd), path);
}

Error Conn::OpError(std::string_view op, int errnum) const {
  // An unbound client socket's own address reads "@" in Go's error texts.
  return Wrap(SysError(op, "", errnum), fmt::format("{} unix @->{}", op, path_));
}

Status Conn::Write(std::string_view data) {
  if (const int err = io::SendAll(fd_.get(), data); err != 0) return Fail(OpError("write", err));
  return {};
}

Result<std::size_t> Conn::WriteSome(std::string_view data) {
  for (;;) {
    const ssize_t n = ::send(fd_.get(), data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EAGAIN) return std::size_t{0};
    if (errno != EINTR) return Fail(OpError("write", errno));
  }
}

Result<std::string> Conn::Read() {
  std::string buf(64 * 1024, '\0');
  const ssize_t n = io::Read(fd_.get(), buf.data(), buf.size());
  if (n < 0) return Fail(OpError("read", errno));
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

}  // namespace vesk::client
