/*
 * Wraps read, pread, write, pwrite and send so that an interrupted call is retried. The three
 * writers share WriteLoop and differ only in the lambda that makes one attempt.
 */
#include "util/io.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace vesk::io {

ssize_t Read(int fd, void* buf, std::size_t size) {
  ssize_t n;
  do {
    n = ::read(fd, buf, size);
  } while (n < 0 && errno == EINTR);
  return n;
}

ssize_t PRead(int fd, void* buf, std::size_t size, off_t offset) {
  ssize_t n;
  do {
    n = ::pread(fd, buf, size, offset);
  } while (n < 0 && errno == EINTR);
  return n;
}

int ReadAll(int fd, std::string& out) {
  // A 64 KiB buffer on the stack for each call, reused on every pass of the loop.
  char buf[65536];
  for (;;) {
    const ssize_t n = Read(fd, buf, sizeof buf);
    // errno is returned straight after the failed Read, before any other call can change it.
    if (n < 0) return errno;
    if (n == 0) return 0;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

namespace {

// Calls write_some(data) until all is written; it returns what write(2) would.
template <typename WriteSome>
int WriteLoop(std::string_view data, WriteSome write_some) {
  while (!data.empty()) {
    const ssize_t n = write_some(data);
    // An interrupted attempt is retried with the same remaining data.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;  // no progress and no reason: never loop on it
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

}  // namespace

int WriteAll(int fd, std::string_view data) {
  return WriteLoop(data, [fd](std::string_view d) { return ::write(fd, d.data(), d.size()); });
}

int PWriteAll(int fd, std::string_view data, off_t offset) {
  return WriteLoop(data, [fd, &offset](std::string_view d) {
    const ssize_t n = ::pwrite(fd, d.data(), d.size(), offset);
    // offset is captured by reference and moved on by the bytes written, so after a short write
    // the next attempt continues exactly where the last one stopped.
    if (n > 0) offset += n;
    return n;
  });
}

int SendAll(int fd, std::string_view data) {
  return WriteLoop(
      data, [fd](std::string_view d) { return ::send(fd, d.data(), d.size(), MSG_NOSIGNAL); });
}

}  // namespace vesk::io
