// A minimal client for tests that speak the control protocol by hand.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "util/fd.h"

namespace vesk::testing {

inline Fd Connect(const std::string& path) {
  Fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return Fd();
  return fd;
}

/// Sends the request in one write and reads the reply until the peer closes.
inline std::string Exchange(const std::string& path, const std::string& request) {
  Fd fd = Connect(path);
  if (!fd.valid()) return "<connect failed>";
  if (send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) < 0) return "<send failed>";
  std::string reply;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd.get(), buf, sizeof buf)) > 0)
    reply.append(buf, static_cast<size_t>(n));
  return reply;
}

}  // namespace vesk::testing
