// A Unix stream connection to the daemon. Errors read as Go's net package words them
// ("dial unix /path: connect: ...", "read unix @->/path: read: ..."), the texts users and the
// daemon's documentation already know.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "util/error.h"
#include "util/fd.h"

namespace vesk::client {

class Conn {
 public:
  /// Gives up with "i/o timeout" when the connection is not made within `timeout`.
  static Result<Conn> Dial(const std::string& path, std::chrono::milliseconds timeout);

  /// Writes all of `data`, however many writes that takes.
  Status Write(std::string_view data);
  /// Writes what the connection takes now, without waiting: the number of bytes, 0 when full.
  Result<std::size_t> WriteSome(std::string_view data);
  /// The next bytes of the stream; empty once the peer has closed it.
  Result<std::string> Read();
  /// For waiting on the connection together with other descriptors.
  int fd() const { return fd_.get(); }

 private:
  Conn(Fd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  Error OpError(std::string_view op, int errnum) const;

  Fd fd_;
  std::string path_;
};

}  // namespace vesk::client
