#include "util/stream.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace vesk {

void FdStream::Write(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == ENOTSOCK) {
      const ssize_t w = ::write(fd_, text.data(), text.size());
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return;
      text.remove_prefix(static_cast<std::size_t>(w));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace vesk
